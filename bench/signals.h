// The signal the kernel benchmarks share, and the side-by-side timing of a kernel's forms.
#pragma once

#include <benchmark/benchmark.h>
#include <hwy/highway.h>
#include <hwy/targets.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "simd/lanes.h"

namespace corti::bench {

constexpr int nSamples = 1000000, nChannels = 32;

// n-by-channels (nSamples-by-nChannels unless given), column-major: offset + scale *
// sin(0.01 k) at storage index k.
inline std::vector<double> sineMatrix(double offset, double scale, int n = nSamples,
                                      int channels = nChannels) {
  std::vector<double> in(static_cast<std::size_t>(n) * static_cast<std::size_t>(channels));
  for (std::size_t k = 0; k < in.size(); ++k)
    in[k] = offset + scale * std::sin(0.01 * static_cast<double>(k));
  return in;
}

// The chain benchmarks' sound: a harmonic complex on 150 Hz in noise, with energy in every
// channel.
inline std::vector<double> harmonicSound(double fs, double seconds) {
  const double pi = 4 * std::atan(1.0);
  std::vector<double> x(static_cast<std::size_t>(fs * seconds));
  unsigned state = 12345;
  for (std::size_t i = 0; i < x.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    double v = (static_cast<double>(state) / 4294967296.0 - 0.5) * 0.5;
    for (int h = 1; h <= 40; ++h) v += std::sin(2 * pi * 150 * h * static_cast<double>(i) / fs) / h;
    x[i] = v;
  }
  return x;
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

// The chain engine's use of a kernel: blocks of kBlock samples of kBlockChannels channels,
// which stay in the core's cache, kBlocks of them one after the other on the same buffers.
constexpr int kBlock = 4000, kBlockChannels = 16, kBlocks = 64;

// One use of a kernel's vector form with a given number of groups per bundle (0: the one
// the kernel picks), over `elements` elements; its other forms (the scalar one, the forms a
// bundle's count is measured against) without a count.
struct Use {
  double elements;
  std::function<void(int groups)> vector;
  std::vector<Form> others;
};

// The lanes of a vector of doubles on an x86 target.
inline std::size_t lanesOf(std::int64_t target) {
  if (target & (HWY_AVX3 | HWY_AVX3_DL)) return 8;
  if (target & HWY_AVX2) return 4;
  return target & HWY_SCALAR ? 1 : 2;
}

// Registers KERNEL/TARGET/USE for every target the kernels were compiled for that the
// machine runs and each use made by make(block), block false for a plug-in's call over the
// whole signal ("whole") and true for the engine's blocks ("blocks"): the kernel's pick of
// groups per bundle (pick) beside every count the target takes (g1 .., reported as NAME_ns and NAME_x, the
// pick's time its fraction) and the use's other forms, on that target alone.
inline void registerTargets(const std::string& kernel, std::function<Use(bool block)> make) {
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    for (const bool block : {false, true}) {
      const std::string name = kernel + "/" + hwy::TargetName(target) + (block ? "/blocks" : "/whole");
      benchmark::RegisterBenchmark(
          name.c_str(),
          [=](benchmark::State& state) {
            const Use use = make(block);
            std::vector<Form> forms{{"pick", [&] { use.vector(0); }}};
            for (int g = 1; g <= lanes::MaxGroups(lanesOf(target)); ++g)
              forms.push_back({"g" + std::to_string(g), [&use, g] { use.vector(g); }});
            forms.insert(forms.end(), use.others.begin(), use.others.end());
            hwy::SetSupportedTargetsForTest(target);
            compare(state, use.elements, forms);
            hwy::SetSupportedTargetsForTest(0);
          })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(block ? 20 : 5);
    }
  }
}

}  // namespace corti::bench
