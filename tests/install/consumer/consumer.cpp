// Uses an installed corti as another project would: a kernel on the worked call
// "haircell_start" of tests/data/worked_calls.txt (checked bit for bit) and the chain on a
// tone, whose last output it prints in hex so that each way of linking can be compared.
#include <corti/chain.h>
#include <corti/haircell.h>
#include <corti/scratch.h>
#include <corti/version.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The inputs and the output of one worked call, in order.
std::vector<std::vector<double>> workedCall(const char* path, const std::string& name) {
  std::ifstream file(path);
  std::string line;
  std::vector<std::vector<double>> values;
  bool in = false;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "call") {
      std::string called;
      words >> called;
      if (in) break;
      in = called == name;
    } else if (in && (word == "in" || word == "out")) {
      long rows = 0, cols = 0;
      words >> rows >> cols;
      std::vector<double> v(static_cast<std::size_t>(rows * cols));
      for (double& x : v) words >> x;
      values.push_back(v);
    }
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer WORKED_CALLS\n");
    return 2;
  }
  const auto call = workedCall(argv[1], "haircell_start");
  if (call.size() != 3) {
    std::fprintf(stderr, "consumer: no worked call haircell_start in %s\n", argv[1]);
    return 1;
  }
  const std::vector<double>& signal = call[0];
  std::vector<double> out(signal.size());
  {
    corti::ScratchScope scope;
    corti::haircell::trans(signal.data(), call[1][0], static_cast<int>(signal.size()), 1, out.data());
  }
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] != call[2][i]) {
      std::fprintf(stderr, "consumer: haircell sample %zu is %a, not %a\n", i, out[i], call[2][i]);
      return 1;
    }

  // 50 ms of a 1 kHz tone at 16 kHz through 8 channels of the whole chain, at 60 dB SPL.
  const double fs = 16000;
  std::vector<double> tone(800);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(2 * M_PI * 1000 * double(i) / fs);
  corti::chain::Settings settings;
  settings.nChannels = 8;
  settings.fHigh = corti::chain::defaultHigh(fs);
  const double gain = corti::chain::levelGain(std::sqrt(0.5), 60);
  const corti::chain::Result result =
      corti::chain::run(tone, fs, settings, gain, {corti::chain::Output::softclip});
  const std::vector<double>& y = result.outputs.at(corti::chain::Output::softclip);
  double sum = 0;
  for (double v : y) sum += v;
  if (y.size() != tone.size() * 8 || !(sum > 0)) {
    std::fprintf(stderr, "consumer: the chain gave %zu values summing to %g\n", y.size(), sum);
    return 1;
  }
  std::printf("corti %s: haircell as worked; chain softclip sum %a\n", CORTI_VERSION, sum);
  return 0;
}
