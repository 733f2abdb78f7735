// The picture's costs that do not grow with the sound's length or that ride on the engine's
// threads. BM_neurogram_png: a drawn 1000 by 600 neurogram written as PNG, the pictures'
// writer (libpng, one filter, a fast level) against cairo's own encoder of the same surface,
// per pixel. BM_column_reducer: the reducer's sums, below.
#include <benchmark/benchmark.h>
#include <hwy/targets.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/signals.h"
#include "io/canvas.h"
#include "io/neurogram.h"

namespace {

void BM_neurogram_png(benchmark::State& state) {
  const std::string dir = "/tmp/corti_picture_bench_" + std::to_string(getpid());
  const std::string drawn = dir + ".drawn.png", out = dir + ".out.png";
  const std::size_t n = 44100, nc = 64;
  std::vector<double> v(n * nc);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>((i * 7919) % 1000) / 1000.0;
  std::vector<double> fc(nc);
  for (std::size_t c = 0; c < nc; ++c) fc[c] = 100.0 * static_cast<double>(c + 1);
  corti::io::writeNeurogram(
      drawn, corti::io::Neurogram{{n, nc, v.data()}, fc, 44100, "a title", "a scale", false, 10});
  cairo_surface_t* surface = cairo_image_surface_create_from_png(drawn.c_str());
  const double pixels =
      cairo_image_surface_get_width(surface) * 1.0 * cairo_image_surface_get_height(surface);
  corti::bench::compare(state, pixels,
                        {{"libpng", [&] { corti::io::drawing::writePng(surface, out); }},
                         {"cairo", [&] { cairo_surface_write_to_png(surface, out.c_str()); }}});
  cairo_surface_destroy(surface);
  unlink(drawn.c_str());
  unlink(out.c_str());
}
BENCHMARK(BM_neurogram_png)->Unit(benchmark::kMillisecond)->Iterations(10);

// The reducer as the engine's threads use it, on every target the machine runs: 10 s at
// 44.1 kHz, 64 channels, in the engine's blocks of 4000 samples and in shares of 8 channels
// (its shares on 5 or more threads, on AVX-512) or of 16 (on fewer), per sample and channel.
void reduce(const std::vector<double>& v, std::size_t n, std::size_t nc, std::size_t block,
            std::size_t share) {
  corti::io::ColumnReducer r(n, nc, false, 10);
  for (std::size_t f = 0; f < n; f += block) {
    const std::size_t m = std::min(block, n - f);
    for (std::size_t c = 0; c < nc; c += share) r.addChannels(v.data() + c * m, f, m, c, share);
    r.advance(m);
  }
  benchmark::DoNotOptimize(r.values());
}

const bool registered = [] {
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets())
    for (const std::size_t share : {std::size_t{8}, std::size_t{16}}) {
      const std::string name =
          std::string("BM_column_reducer/") + hwy::TargetName(target) + "/share:" + std::to_string(share);
      benchmark::RegisterBenchmark(name.c_str(),
                                   [=](benchmark::State& state) {
                                     const std::size_t n = 441000, nc = 64, block = 4000;
                                     std::vector<double> v(block * nc);
                                     for (std::size_t i = 0; i < v.size(); ++i)
                                       v[i] = static_cast<double>((i * 7919) % 1000) / 1000.0;
                                     hwy::SetSupportedTargetsForTest(target);
                                     corti::bench::compare(
                                         state, static_cast<double>(n * nc),
                                         {{"reducer", [&] { reduce(v, n, nc, block, share); }}});
                                     hwy::SetSupportedTargetsForTest(0);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(10);
    }
  return true;
}();

}  // namespace
