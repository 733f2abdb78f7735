// The vector sin and cos (simd/sincos-inl.h) on every target the machine runs, against the
// library's sincos of each element: 100,000 arguments of the gammachirp's sections' offsets'
// sizes (|d| up to 1.2 at 44.1 kHz), in the form the target picks (vector_ns, per element)
// by the library's calls lane by lane, as the vector forms make them where they have no form
// (library_ns; library_x, how many times the vector form is faster) and in a plain loop of
// std::sin and std::cos, which the compiler makes one call of sincos (bare).
#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/signals.h"
#include "simd/sincos.h"

namespace {

const bool registered = [] {
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    const std::string name = std::string("sincos/") + hwy::TargetName(target);
    benchmark::RegisterBenchmark(
        name.c_str(),
        [=](benchmark::State& state) {
          std::vector<double> x(100000), s(x.size()), c(x.size());
          std::uint64_t u = 0x9e3779b97f4a7c15u;
          for (double& v : x) {
            u = u * 6364136223846793005u + 1442695040888963407u;
            v = (static_cast<double>(u >> 11) * 0x1p-53 * 2 - 1) * 1.2;
          }
          hwy::SetSupportedTargetsForTest(target);
          const corti::sincos::Form form = corti::sincos::form();
          state.SetLabel("form " + std::to_string(static_cast<int>(form)));
          corti::bench::compare(
              state, static_cast<double>(x.size()),
              {{"vector", [&] { corti::sincos::sincosWith(form, x.data(), s.data(), c.data(), x.size()); }},
               {"library",
                [&] {
                  corti::sincos::sincosWith(corti::sincos::Form::library, x.data(), s.data(), c.data(),
                                            x.size());
                }},
               {"bare", [&] {
                  for (std::size_t k = 0; k < x.size(); ++k) corti::sincos::library(x[k], s[k], c[k]);
                }}});
          hwy::SetSupportedTargetsForTest(0);
          benchmark::DoNotOptimize(s.data());
          benchmark::DoNotOptimize(c.data());
        })
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(20);
  }
  return true;
}();

}  // namespace
