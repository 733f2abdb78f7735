// corti demo: the hair-cell model on a built-in tone burst.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host.h"
#include "io/matfile.h"
#include "io/outputs.h"
#include "tools/corti/commands.h"
#include "tools/corti/host_matrix.h"
#include "tools/corti/options.h"

namespace corti::cli {
namespace {

// A 1 kHz tone burst: 50 ms of silence, 100 ms of tone with 5 ms raised-cosine ramps,
// 100 ms of silence, at 16 kHz. Its amplitude of 50 drives the hair cell well above rest.
constexpr double kRate = 16000;

std::vector<double> toneBurst() {
  const double pi = 4 * std::atan(1.0);
  const int lead = 800, tone = 1600, tail = 1600, ramp = 80;
  std::vector<double> x(lead + tone + tail, 0.0);
  for (int i = 0; i < tone; ++i) {
    double gain = 1;
    if (i < ramp) gain = 0.5 - 0.5 * std::cos(pi * i / ramp);
    if (tone - 1 - i < ramp) gain = 0.5 - 0.5 * std::cos(pi * (tone - 1 - i) / ramp);
    x[lead + i] = 50 * gain * std::sin(2 * pi * 1000 * i / kRate);
  }
  return x;
}

}  // namespace

int demo(const std::vector<std::string>& args) {
  std::string dir = "corti-out", folder;
  Parser parser("demo",
                "usage: corti demo [-o DIR] [--plugins DIR]\n"
                "Runs haircell on a built-in 1 kHz tone burst (16 kHz, 250 ms) and writes\n"
                "DIR/demo.mat holding x (the burst), fs and y (the cleft contents).\n");
  parser.option("-o", dir);
  parser.option("--plugins", folder);
  std::vector<std::string> arguments;
  if (!parser.parse(args, arguments)) return 0;
  if (!arguments.empty()) throw UsageError("demo: unexpected argument '" + arguments.front() + "'");
  if (dir.empty()) throw UsageError("demo: -o needs a folder");
  const auto start = std::chrono::steady_clock::now();
  const std::vector<double> burst = toneBurst();
  const auto x = host::makeReal(burst.size(), 1, burst);
  const auto fs = host::makeReal(1, 1, {kRate});
  const auto haircell = host::Plugin::open(pluginFolder(folder), "haircell");
  auto result = haircell.call(1, {x.get(), fs.get()});
  const mxArray* y = result.outputs.at(0).get();

  const std::string file = (std::filesystem::path(dir) / "demo.mat").string();
  files::Outputs outputs({file}, true);
  matfile::writeNew(outputs.temporary(0),
                    {{"x", matrixView(x.get())}, {"fs", matrixView(fs.get())}, {"y", matrixView(y)}});
  outputs.commit();

  const double* c = mxGetPr(y);
  double peak = 0;
  for (std::size_t i = 0; i < burst.size(); ++i) peak = std::max(peak, c[i]);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "haircell: %zu samples at %g Hz, cleft contents %.6g at rest, %.6g at peak; "
      "wrote %s in %.1f ms\n",
      burst.size(), kRate, c[0], peak, file.c_str(), ms);
  return 0;
}

}  // namespace corti::cli
