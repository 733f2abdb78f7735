// Uses an installed corti through <corti/chain.h> alone: the chain on the tone of
// consumer/consumer.cpp, streamed through an Engine in uneven blocks and run whole, which
// must give the same bits; prints the softclip output's sum in hex as that consumer does.
#include <corti/chain.h>
#include <corti/version.h>

#include <cmath>
#include <cstdio>
#include <vector>

// The project asks for no standard: corti::chain's usage requirement must have given C++17.
static_assert(__cplusplus >= 201703L, "corti::chain did not ask for C++17");

int main() {
  const double fs = 16000;
  std::vector<double> tone(800);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(2 * M_PI * 1000 * double(i) / fs);
  corti::chain::Settings settings;
  settings.nChannels = 8;
  settings.fHigh = corti::chain::defaultHigh(fs);
  const double gain = corti::chain::levelGain(std::sqrt(0.5), 60);
  const corti::chain::Output softclip = corti::chain::Output::softclip;

  const corti::chain::Result whole = corti::chain::run(tone, fs, settings, gain, {softclip});
  const std::vector<double>& y = whole.outputs.at(softclip);

  corti::chain::Engine engine(fs, settings, gain, {softclip}, 300);
  std::vector<double> streamed(y.size());
  const auto sink = [&](const corti::chain::Block& b) {
    for (int ch = 0; ch < b.nChannels; ++ch)
      for (int i = 0; i < b.nSamples; ++i)
        streamed[static_cast<std::size_t>(ch) * tone.size() + static_cast<std::size_t>(b.first + i)] =
            b.data[static_cast<std::size_t>(ch) * static_cast<std::size_t>(b.nSamples) + i];
  };
  engine.process(tone.data(), 123, sink);
  engine.process(tone.data() + 123, tone.size() - 123, sink);
  if (streamed != y) {
    std::fprintf(stderr, "chain_consumer: the engine's blocks differ from run()\n");
    return 1;
  }
  double sum = 0;
  for (double v : y) sum += v;
  std::printf("corti %s: chain softclip sum %a\n", CORTI_VERSION, sum);
  return 0;
}
