// The signal the kernel benchmarks share, and the side-by-side timing of a kernel's forms.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace corti::bench {

constexpr int nSamples = 1000000, nChannels = 32;

// nSamples-by-nChannels, column-major: offset + scale * sin(0.01 k) at storage index k.
inline std::vector<double> sineMatrix(double offset, double scale) {
  std::vector<double> in(static_cast<std::size_t>(nSamples) * nChannels);
  for (std::size_t k = 0; k < in.size(); ++k)
    in[k] = offset + scale * std::sin(0.01 * static_cast<double>(k));
  return in;
}

// Seconds one call of f takes.
inline double seconds(const std::function<void()>& f) {
  const auto began = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Ways of doing one job over `elements` elements, timed one after the other in every
// iteration, the first of them the one measured against the others. Reports the fastest
// run of each in ns per element (NAME_ns) and, for every other form, the ratio of its time
// to the first's (NAME_x: above 1 means the first is that many times faster; for a copy,
// below 1 means the first takes 1 / x times the copy's time).
struct Form {
  std::string name;
  std::function<void()> run;
};
inline void compare(benchmark::State& state, double elements, const std::vector<Form>& forms) {
  std::vector<double> best(forms.size(), std::numeric_limits<double>::infinity());
  for (auto _ : state)
    for (std::size_t f = 0; f < forms.size(); ++f) best[f] = std::min(best[f], seconds(forms[f].run));
  for (std::size_t f = 0; f < forms.size(); ++f) {
    state.counters[forms[f].name + "_ns"] = best[f] / elements * 1e9;
    if (f > 0) state.counters[forms[f].name + "_x"] = best[f] / best[0];
  }
}

// A plain copy of n doubles from a buffer of its own into out: what memory itself allows.
inline Form plainCopy(std::vector<double>& out) {
  auto from = std::make_shared<std::vector<double>>(out.size(), 0.5);
  return {"copy", [from, &out] { std::memcpy(out.data(), from->data(), out.size() * sizeof(double)); }};
}

}  // namespace corti::bench
