/*
 * Makes test sounds as samples in pascals. parse() turns named values into a Request, looking each
 * name up in parameterTable() to see whether the kind reads it, and check() tests the result, both
 * there and again in make(). make() builds a waveform at whatever amplitude comes out, ramps
 * included, and then scales it to the RMS of the level; a click is set by its peak instead.
 * write() saves samples through libsndfile, and builtIn() joins a fixed sound from the same
 * helpers without a Request. Nothing but the constant table outlives a call.
 */
#include "job/stimulus.h"

#include <Random123/philox.h>
#include <sndfile.h>

#include <Random123/boxmuller.hpp>
#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdio>
#include <stdexcept>

namespace corti::job::stimulus {
namespace {

constexpr double kPi = M_PI;
// The highest rate and the longest stimulus: an hour at 1 MHz is 3.6e9 samples.
constexpr double kMaxFs = 1000000, kMaxDuration = 3600;

std::string shown(double v) { return Value::of(v).shown(); }

[[noreturn]] void takes(const std::string& name, const std::string& what, const std::string& got) {
  throw Refusal("corti:" + name, name + " takes " + what + ", got '" + got + "'");
}

// Rounds to the nearest sample: 0.1 ms at 48000 Hz is 4.8 and gives 5, while 0.01 ms is 0.48 and
// gives 0. Seconds must not be negative, as the result is unsigned.
std::size_t samplesOf(double seconds, double fs) {
  return static_cast<std::size_t>(std::llround(seconds * fs));
}

bool reads(const Parameter& p, const std::string& kind) {
  return p.kinds.empty() || std::find(p.kinds.begin(), p.kinds.end(), kind) != p.kinds.end();
}

// Every check of a request, with the words of the refusal.
void check(const Request& r) {
  if (std::find(std::begin(kKinds), std::end(kKinds), r.kind) == std::end(kKinds))
    throw Refusal("corti:stimulus", "no stimulus is named '" + r.kind +
                                        "': tone, noise, click, sam (amplitude-modulated tone) or harmonic");
  // The rate comes first because the limits below are worked out from it. The range tests are
  // written as a negated "is inside", so that NaN, which fails every comparison, is refused too.
  if (!(r.fs >= 1000 && r.fs <= kMaxFs)) takes("fs", "a rate in Hz from 1000 to 1000000", shown(r.fs));
  const double nyquist = r.fs / 2;
  const std::string below = " above 0 and below fs/2 (" + shown(nyquist) + " Hz)";
  // samplesOf() runs only once the range test has passed, so it never rounds NaN or a huge number.
  // It catches a positive duration that still rounds to no sample, which would leave rmsOf()
  // dividing by zero.
  if (!(r.duration > 0 && r.duration <= kMaxDuration) || samplesOf(r.duration, r.fs) == 0)
    takes("duration", "a duration in s of at least one sample, at most 3600", shown(r.duration));
  if (!(r.level >= kMinDb && r.level <= kMaxDb))
    takes("level", "a level from -100 to 200 dB SPL", shown(r.level));
  // The duration is in seconds and the ramp in ms, so half the duration is duration * 500: 0.5 s
  // allows ramps up to 250 ms.
  if (!(r.ramp >= 0 && r.ramp <= r.duration * 500))
    takes("ramp", "a ramp in ms from 0 to half the duration (" + shown(r.duration * 500) + " ms)",
          shown(r.ramp));
  if ((r.kind == "tone" || r.kind == "sam") && !(r.frequency > 0 && r.frequency < nyquist))
    takes("frequency", "a frequency in Hz" + below, shown(r.frequency));
  if (r.kind == "noise") {
    if (r.color != "white" && r.color != "pink") takes("color", "white or pink", r.color);
    // A band of 0,0 stands for no band at all and passes; any other pair must rise and stay within
    // fs/2.
    if (!(r.low == 0 && r.high == 0) && !(r.low >= 0 && r.low < r.high && r.high <= nyquist))
      takes("band", "LOW,HIGH in Hz, 0 <= LOW < HIGH <= fs/2 (" + shown(nyquist) + " Hz)",
            shown(r.low) + "," + shown(r.high));
  }
  if (r.kind == "sam") {
    if (!(r.modulation > 0 && r.modulation < nyquist))
      takes("modulation", "a modulation frequency in Hz" + below, shown(r.modulation));
    if (!(r.depth >= 0 && r.depth <= 1)) takes("depth", "a modulation depth from 0 to 1", shown(r.depth));
  }
  if (r.kind == "harmonic") {
    if (!(r.f0 > 0 && r.f0 < nyquist)) takes("f0", "a fundamental in Hz" + below, shown(r.f0));
    if (r.harmonics.empty()) takes("harmonics", "harmonic numbers from 1 up, below fs/2", "");
    for (std::size_t k = 0; k < r.harmonics.size(); ++k) {
      const int h = r.harmonics[k];
      // The product is taken in double, so a large harmonic number cannot overflow an int. At f0
      // 100 Hz and fs 48000 Hz, 239 passes (23900 Hz) and 240 is refused, as it falls on fs/2
      // itself.
      if (h < 1 || !(h * r.f0 < nyquist))
        takes(
            "harmonics",
            "harmonic numbers from 1 up, below fs/2 (" + shown(nyquist) + " Hz) at f0 " + shown(r.f0) + " Hz",
            std::to_string(h));
      // Looks only at the entries before k, so the first of two equal numbers passes and the
      // second is refused.
      if (std::find(r.harmonics.begin(), r.harmonics.begin() + static_cast<std::ptrdiff_t>(k), h) !=
          r.harmonics.begin() + static_cast<std::ptrdiff_t>(k))
        takes("harmonics", "each harmonic number once", std::to_string(h));
    }
    if (r.phase != "sine" && r.phase != "cosine" && r.phase != "schroeder")
      takes("phase", "sine, cosine or schroeder", r.phase);
  }
  if (r.kind == "click") {
    if (!(r.width > 0)) takes("width", "a pulse width in ms above 0", shown(r.width));
    if (!(r.delay >= 0 && r.delay + r.width <= r.duration * 1000))
      takes("delay", "a start in ms from 0 at which the pulse ends within the duration", shown(r.delay));
  }
}

// ---- Noise.

// Gaussian samples of unit variance, two from each counter of Philox-2x64 under the key of
// the seed, by Box and Muller.
std::vector<double> gaussian(std::size_t n, std::uint64_t seed) {
  r123::Philox2x64 philox;
  const r123::Philox2x64::key_type key = {{seed}};
  std::vector<double> x(n);
  // Counter k gives samples 2k and 2k + 1, so a sample depends on the seed and its index alone. An
  // odd n drops the second value of the last pair, and a longer run starts with the same values.
  for (std::size_t k = 0; 2 * k < n; ++k) {
    const r123::Philox2x64::ctr_type counter = {{static_cast<std::uint64_t>(k), 0}};
    const r123::Philox2x64::ctr_type bits = philox(counter, key);
    const r123::double2 pair = r123::boxmuller(bits.v[0], bits.v[1]);
    x[2 * k] = pair.x;
    if (2 * k + 1 < n) x[2 * k + 1] = pair.y;
  }
  return x;
}

// The discrete Fourier transform of x (a power of 2 long) in place, radix 2; `inverse`
// with the conjugate twiddles and without the 1/N.
void fft(std::vector<std::complex<double>>& x, bool inverse) {
  const std::size_t n = x.size();
  // Puts the samples in bit-reversed order, which the in-place passes below need. j is i with its
  // bits mirrored, counted up by carrying from the top bit down: for n = 8, i = 1, 2, 3 give j =
  // 4, 2, 6. Swapping only when i < j keeps a pair from being swapped back.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  // Each pass joins neighbouring transforms of length / 2 into one of `length`, until a single one
  // spans all of x. A length of 1 skips the loop, being its own transform.
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const double angle = (inverse ? 2 : -2) * kPi / static_cast<double>(length);
    for (std::size_t k = 0; k < length / 2; ++k) {
      // Each twiddle is taken from its own angle rather than by multiplying up the previous one,
      // so rounding errors do not pile up over a long transform.
      const std::complex<double> w = std::polar(1.0, angle * static_cast<double>(k));
      for (std::size_t start = 0; start < n; start += length) {
        const std::complex<double> a = x[start + k], b = w * x[start + k + length / 2];
        x[start + k] = a + b;
        x[start + k + length / 2] = a - b;
      }
    }
  }
}

// Noise of n samples: white Gaussian, or shaped in the frequency domain (pink: power falling
// as 1/f; a band: nothing outside it) over the next power of 2 and cut to n.
std::vector<double> noiseOf(const Request& r, std::size_t n) {
  const bool band = !(r.low == 0 && r.high == 0);
  if (r.color == "white" && !band) return gaussian(n, r.seed);
  std::size_t size = 1;
  while (size < n) size <<= 1;
  const std::vector<double> white = gaussian(size, r.seed);
  std::vector<std::complex<double>> spectrum(white.begin(), white.end());
  fft(spectrum, false);
  for (std::size_t k = 0; k < size; ++k) {
    // With 24000 samples at 48000 Hz the size is 32768 and a bin is about 1.46 Hz wide; bins 1 and
    // 32767 both stand for that frequency. Giving both the same gain keeps the spectrum symmetric,
    // so that the inverse transform is real but for rounding.
    const std::size_t bin = std::min(k, size - k);  // the negative frequencies mirror the positive
    const double f = static_cast<double>(bin) * r.fs / static_cast<double>(size);
    double gain = 1;
    if (band && (f < r.low || f > r.high)) gain = 0;
    // Power falling as 1/f means amplitude falling as 1/sqrt(f). Bin 0 is set to 0, since f = 0
    // would divide by zero. A gain already zeroed by the band stays 0.
    if (r.color == "pink") gain = bin == 0 ? 0 : gain / std::sqrt(f);
    spectrum[k] *= gain;
  }
  // The result is `size` times too large, as fft() leaves out the 1/N. That does no harm, because
  // make() scales the noise by its measured RMS.
  fft(spectrum, true);
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = spectrum[i].real();
  return x;
}

// ---- The waveforms, at an amplitude of 1 unless said.

// The sum over the harmonics of amplitude * cos or sin of 2 pi h f0 t + phase.
double harmonicSum(const std::vector<int>& harmonics, const std::vector<double>& amplitude,
                   const std::vector<double>& phase, bool sine, double f0, double fs, std::size_t i) {
  // `amplitude` and `phase` must be at least as long as `harmonics`, which sets the number of
  // terms.
  double sum = 0;
  for (std::size_t k = 0; k < harmonics.size(); ++k) {
    const double arg = 2 * kPi * f0 * static_cast<double>(harmonics[k]) * static_cast<double>(i) / fs;
    sum += amplitude[k] * (sine ? std::sin(arg + phase[k]) : std::cos(arg + phase[k]));
  }
  return sum;
}

// x[i] = peak * ramp weight * wave(i) for i in [0, n).
template <class Wave>
std::vector<double> ramped(std::size_t n, std::size_t ramp, double peak, Wave wave) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = peak * rampWeight(i, n, ramp) * wave(i);
  return x;
}

// x must not be empty, or the mean is 0/0. make() gets at least one sample past check(), and
// builtIn() uses fixed lengths.
double rmsOf(const std::vector<double>& x) {
  double sum = 0;
  for (double v : x) sum += v * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

}  // namespace

// `from` is the distance to the nearer end, so both ramps share one formula: with a ramp of 480
// samples the weight is 0 at either end, 0.5 at 240 samples in and 1 from 480 on. The early return
// also covers a ramp of 0, which would otherwise divide by zero. i must be below n, as n - 1 - i
// is unsigned and would wrap.
double rampWeight(std::size_t i, std::size_t n, std::size_t ramp) {
  const std::size_t from = std::min(i, n - 1 - i);
  if (from >= ramp) return 1;
  return 0.5 - 0.5 * std::cos(kPi * static_cast<double>(from) / static_cast<double>(ramp));
}

// Built on the first call and shared from then on, so pointers into it stay valid. The names must
// match those parse() compares against: a new parameter needs a row here, a line there and a field
// in Request.
const std::vector<Parameter>& parameterTable() {
  static const std::vector<Parameter> table = {
      {"frequency",
       "Hz",
       Kind::number,
       "HZ",
       "the tone's frequency, or sam's carrier (default: 1000)",
       {"tone", "sam"}},
      {"level",
       "dB SPL",
       Kind::number,
       "DB",
       "the level in dB SPL, the RMS of the whole stimulus with its ramps, from -100 to 200 (default: 60); a "
       "click's is peak-equivalent: its peak "
       "is a tone's at that level",
       {}},
      {"duration", "s", Kind::number, "S", "the length in seconds (default: 0.5)", {}},
      {"ramp",
       "ms",
       Kind::number,
       "MS",
       "raised-cosine ramps at either end, in ms (default: 10)",
       {"tone", "noise", "sam", "harmonic"}},
      {"fs", "Hz", Kind::number, "HZ", "the sampling rate in Hz, from 1000 to 1000000 (default: 48000)", {}},
      {"seed",
       "",
       Kind::whole,
       "N",
       "the noise's seed: the same seed, the same noise everywhere (default: 0)",
       {"noise"}},
      {"color", "", Kind::text, "COLOR", "white (default) or pink (power falling as 1/f)", {"noise"}},
      {"band",
       "Hz",
       Kind::numbers,
       "LOW,HIGH",
       "the noise's band in Hz (default: all of it up to fs/2)",
       {"noise"}},
      {"modulation", "Hz", Kind::number, "HZ", "the modulation frequency in Hz (default: 100)", {"sam"}},
      {"depth", "", Kind::number, "M", "the modulation depth, from 0 to 1 (default: 1)", {"sam"}},
      {"f0", "Hz", Kind::number, "HZ", "the fundamental in Hz (default: 100)", {"harmonic"}},
      {"harmonics",
       "",
       Kind::numbers,
       "N,...",
       "the harmonic numbers, each once (default: 1 to 10)",
       {"harmonic"}},
      {"phase",
       "",
       Kind::text,
       "PHASE",
       "sine (default), cosine or schroeder (cosines at pi n (n - 1) / N, the n-th of N components: a flat "
       "envelope)",
       {"harmonic"}},
      {"width",
       "ms",
       Kind::number,
       "MS",
       "the click's rectangular pulse in ms, at least one sample (default: 0.1)",
       {"click"}},
      {"delay", "ms", Kind::number, "MS", "the pulse's start in ms (default: 0)", {"click"}},
  };
  return table;
}

Request parse(const std::string& kind, const Given& given) {
  Request r;
  r.kind = kind;
  // check() throws at its first test here. Without this an unknown kind could be blamed on a
  // parameter, since reads() finds it in none of the lists.
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) check(r);
  for (const auto& [name, value] : given) {
    const Parameter* p = nullptr;
    for (const Parameter& q : parameterTable())
      if (name == q.name) p = &q;
    if (!p) throw Refusal("corti:stimulus", "no stimulus parameter is named '" + name + "'");
    if (!reads(*p, kind)) throw Refusal("corti:" + name, "stimulus " + kind + " takes no " + name);
    if (name == "frequency") r.frequency = number(name, value);
    if (name == "level") r.level = number(name, value);
    if (name == "duration") r.duration = number(name, value);
    if (name == "ramp") r.ramp = number(name, value);
    if (name == "fs") r.fs = number(name, value);
    if (name == "seed") r.seed = static_cast<std::uint64_t>(wholeNumber(name, value, 0, INT_MAX));
    if (name == "color") r.color = wordOf(name, value, "white or pink");
    if (name == "band") {
      const std::vector<Value> items = numbersOf(name, value, "LOW,HIGH in Hz");
      if (items.size() != 2) takes(name, "two frequencies, LOW,HIGH in Hz", value.shown());
      r.low = number(name, items[0]);
      r.high = number(name, items[1]);
    }
    if (name == "modulation") r.modulation = number(name, value);
    if (name == "depth") r.depth = number(name, value);
    if (name == "f0") r.f0 = number(name, value);
    if (name == "harmonics") {
      // The numbers given replace the default 1 to 10 rather than adding to them.
      r.harmonics.clear();
      for (const Value& item : numbersOf(name, value, "harmonic numbers"))
        r.harmonics.push_back(wholeNumber(name, item, 1, INT_MAX));
    }
    if (name == "phase") r.phase = wordOf(name, value, "sine, cosine or schroeder");
    if (name == "width") r.width = number(name, value);
    if (name == "delay") r.delay = number(name, value);
  }
  // The ranges wait until all values are in, because they depend on one another: the ramp on the
  // duration, the frequencies on fs. The order in which parameters are given therefore does not
  // matter.
  check(r);
  return r;
}

std::vector<double> make(const Request& r) {
  // A Request can be filled in without parse(), so its values are tested again before they set
  // array sizes.
  check(r);
  const std::size_t n = samplesOf(r.duration, r.fs);
  const std::size_t ramp = samplesOf(r.ramp / 1000, r.fs);
  const double rms = pascalsAt(r.level);
  const double fs = r.fs;
  if (r.kind == "click") {
    // A rectangular pulse of the peak of a tone at the level.
    std::vector<double> x(n);
    // A delay may pass check() and still round to n: 499.99 ms of a 500 ms sound at 48000 Hz is
    // sample 23999.52, rounded to 24000. Holding the start to n - 1 and the width to at least 1
    // means that no click comes out empty.
    const std::size_t start = std::min(n - 1, samplesOf(r.delay / 1000, fs));
    const std::size_t width = std::max<std::size_t>(1, samplesOf(r.width / 1000, fs));
    // A sine's peak is sqrt(2) times its RMS: at 60 dB SPL, 0.02 Pa, the pulse is about 0.0283 Pa
    // high. The loop's end is cut at n, as start and width are rounded separately.
    for (std::size_t i = start; i < std::min(n, start + width); ++i) x[i] = std::sqrt(2.0) * rms;
    return x;
  }
  // The waveform with its ramps, then scaled so that the RMS of the whole, ramps included,
  // is the level's: the level a chain calibrated in pascals measures.
  std::vector<double> x;
  if (r.kind == "tone") {
    const double f = r.frequency;
    x = ramped(n, ramp, 1.0,
               [&](std::size_t i) { return std::sin(2 * kPi * f * static_cast<double>(i) / fs); });
  } else if (r.kind == "sam") {
    x = ramped(n, ramp, 1.0, [&](std::size_t i) {
      const double t = static_cast<double>(i) / fs;
      return (1 + r.depth * std::sin(2 * kPi * r.modulation * t)) * std::sin(2 * kPi * r.frequency * t);
    });
  } else if (r.kind == "harmonic") {
    const std::size_t count = r.harmonics.size();
    const std::vector<double> amplitude(count, 1.0);
    std::vector<double> phase(count, 0.0);
    if (r.phase == "schroeder")
      for (std::size_t k = 0; k < count; ++k)
        phase[k] = kPi * static_cast<double>(k + 1) * static_cast<double>(k) / static_cast<double>(count);
    // Schroeder phases are offsets to cosines, so every phase setting but "sine" sums cosines.
    const bool sine = r.phase == "sine";
    x = ramped(n, ramp, 1.0,
               [&](std::size_t i) { return harmonicSum(r.harmonics, amplitude, phase, sine, r.f0, fs, i); });
  } else {
    const std::vector<double> noise = noiseOf(r, n);
    x = ramped(n, ramp, 1.0, [&](std::size_t i) { return noise[i]; });
  }
  // A silent sample is +0, never -0 (a ramp's end on a falling wave), as a file keeps it.
  const double measured = rmsOf(x);
  // The waveform can be all zeros, as with a noise band too narrow to hold a bin, or a tone of one
  // sample, which is sin(0). It then stays silent instead of turning into NaN.
  const double scale = measured > 0 ? rms / measured : 0;
  for (double& v : x) v = v * scale + 0.0;
  return x;
}

void write(const std::string& file, const std::vector<double>& samples, double fs) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(fs));
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE;
  // libsndfile keeps the rate as an int, so 44100.5 would be stored as another rate and shift
  // every frequency. The test comes before sf_open(), so a refusal leaves no file behind and an
  // existing one untouched.
  if (static_cast<double>(info.samplerate) != fs)
    throw std::runtime_error("cannot write " + file + ": a WAV file's rate is a whole number of Hz, not " +
                             shown(fs));
  SNDFILE* sf = sf_open(file.c_str(), SFM_WRITE, &info);
  if (!sf) throw std::runtime_error("cannot write " + file + ": " + sf_strerror(nullptr));
  const sf_count_t n = static_cast<sf_count_t>(samples.size());
  const sf_count_t written = sf_write_double(sf, samples.data(), n);
  // The message is copied before sf_close(), after which the handle can no longer be asked.
  // Closing comes first in the test below, so that a short write still closes the file.
  const std::string error = sf_strerror(sf);
  if (sf_close(sf) != 0 || written != n) throw std::runtime_error("cannot write " + file + ": " + error);
}

io::Sound builtIn() {
  constexpr double fs = 16000;
  // Lengths in samples at 16 kHz: 800 is 50 ms and the ramp of 160 is 10 ms. The whole comes to
  // 11200 samples, or 0.7 s.
  const std::size_t lead = 800, vowel = 4800, gap = 1600, tone = 2400, tail = 1600, ramp = 160;
  std::vector<double> x;
  // The RMS is measured with the ramps already on. A part must not be silent, as its RMS is
  // divided by; silence() adds the pauses instead.
  auto append = [&](std::vector<double> part) {
    // Each sound at an RMS of 1.
    const double rms = rmsOf(part);
    for (double& v : part) v /= rms;
    x.insert(x.end(), part.begin(), part.end());
  };
  auto silence = [&](std::size_t n) { x.insert(x.end(), n, 0.0); };

  // The vowel's harmonics, shaped by the formants' resonances: centre, bandwidth.
  const double formants[3][2] = {{730, 90}, {1090, 110}, {2440, 170}};
  std::vector<int> harmonics;
  std::vector<double> amplitude;
  for (int h = 1; 125.0 * h <= 4000; ++h) {
    const double f = 125.0 * h;
    double gain = 1;
    for (const auto& [centre, bandwidth] : formants) {
      // Each formant is a second-order resonance, and their gains multiply. One leaves frequencies
      // far below its centre at about 1, peaks near centre / bandwidth (730 / 90, about 8.1) and
      // falls off above. Harmonic 6, at 750 Hz, gets about 7.2 from the first formant.
      const double detune = 1 - (f / centre) * (f / centre);
      gain /= std::sqrt(detune * detune +
                        (f * bandwidth / (centre * centre)) * (f * bandwidth / (centre * centre)));
    }
    harmonics.push_back(h);
    amplitude.push_back(gain);
  }
  const std::vector<double> cosine(harmonics.size(), 0.0);
  silence(lead);
  append(ramped(vowel, ramp, 1.0,
                [&](std::size_t i) { return harmonicSum(harmonics, amplitude, cosine, false, 125, fs, i); }));
  silence(gap);
  append(ramped(tone, ramp, 1.0,
                [&](std::size_t i) { return std::sin(2 * kPi * 1000 * static_cast<double>(i) / fs); }));
  silence(tail);
  return {x, fs, 1, "built-in vowel /a/ and 1 kHz tone burst"};
}

}  // namespace corti::job::stimulus
