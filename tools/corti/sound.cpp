#include "tools/corti/sound.h"

#include <sndfile.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace corti::cli {

Sound readSound(const std::string& file) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec))
    throw std::runtime_error("cannot read sound " + file + ": it is a folder");
  SF_INFO info{};
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> sf(sf_open(file.c_str(), SFM_READ, &info), sf_close);
  if (!sf) throw std::runtime_error("cannot read sound " + file + ": " + sf_strerror(nullptr));
  if (info.frames <= 0 || info.channels <= 0)
    throw std::runtime_error("sound " + file + " holds no samples");
  if (info.frames > INT_MAX)
    throw std::runtime_error("sound " + file + " is too long: " + std::to_string(info.frames) +
                             " samples, more than " + std::to_string(INT_MAX));

  const std::size_t frames = static_cast<std::size_t>(info.frames);
  const std::size_t channels = static_cast<std::size_t>(info.channels);
  std::vector<double> interleaved(frames * channels);
  const sf_count_t got = sf_readf_double(sf.get(), interleaved.data(), info.frames);
  if (got <= 0) throw std::runtime_error("cannot read the samples of " + file + ": " + sf_strerror(sf.get()));

  Sound sound{std::vector<double>(static_cast<std::size_t>(got)), static_cast<double>(info.samplerate),
              info.channels, std::filesystem::path(file).filename().string()};
  for (std::size_t i = 0; i < sound.samples.size(); ++i) {
    double sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
    sound.samples[i] = sum / static_cast<double>(channels);
  }
  return sound;
}

Sound builtInStimulus() {
  // 50 ms of silence, 300 ms of a vowel like /a/ (125 Hz and its harmonics up to 4 kHz,
  // shaped by formants at 730, 1090 and 2440 Hz), 100 ms of silence, a 150 ms tone burst
  // at 1 kHz, 100 ms of silence. Both sounds have 10 ms raised-cosine ramps and the same
  // RMS; the chain scales the whole to its level.
  constexpr double fs = 16000;
  const double pi = 4 * std::atan(1.0);
  const int lead = 800, vowel = 4800, gap = 1600, tone = 2400, tail = 1600, ramp = 160;
  std::vector<double> x(lead + vowel + gap + tone + tail, 0.0);

  auto ramped = [&](int i, int length) {
    if (i < ramp) return 0.5 - 0.5 * std::cos(pi * i / ramp);
    if (length - 1 - i < ramp) return 0.5 - 0.5 * std::cos(pi * (length - 1 - i) / ramp);
    return 1.0;
  };
  auto fillToUnitRms = [&](int begin, int length, auto sample) {
    double sum = 0;
    for (int i = 0; i < length; ++i) {
      x[begin + i] = ramped(i, length) * sample(i);
      sum += x[begin + i] * x[begin + i];
    }
    const double rms = std::sqrt(sum / length);
    for (int i = 0; i < length; ++i) x[begin + i] /= rms;
  };

  const double formants[3][2] = {{730, 90}, {1090, 110}, {2440, 170}};  // centre, bandwidth
  std::vector<double> amplitude;
  for (double f = 125; f <= 4000; f += 125) {
    double gain = 1;
    for (const auto& [centre, bandwidth] : formants) {
      const double detune = 1 - (f / centre) * (f / centre);
      gain /= std::sqrt(detune * detune + (f * bandwidth / (centre * centre)) * (f * bandwidth / (centre * centre)));
    }
    amplitude.push_back(gain);
  }
  fillToUnitRms(lead, vowel, [&](int i) {
    double sum = 0;
    for (std::size_t h = 0; h < amplitude.size(); ++h)
      sum += amplitude[h] * std::cos(2 * pi * 125 * static_cast<double>(h + 1) * i / fs);
    return sum;
  });
  fillToUnitRms(lead + vowel + gap, tone, [&](int i) { return std::sin(2 * pi * 1000 * i / fs); });
  return {x, fs, 1, "built-in vowel /a/ and 1 kHz tone burst"};
}

}  // namespace corti::cli
