// Calibrated stimuli: tones, noise (white, pink, band-limited), clicks, sinusoidally
// amplitude-modulated tones and harmonic complexes, as sound pressure in pascals (an RMS of
// 20e-6 is 0 dB SPL, job::kPascalReference), with raised-cosine ramps. What corti stimulus
// writes, what Python's corti.stimulus gives and what the validation runs, sample for
// sample: every front end passes its words to make().
//
// On the job floor beside the calibration it shares: the pressure scale is the settings'
// (the chain takes these samples with calibration=pascal), and the file goes out through io.
// Noise comes from Random123's Philox counter generator keyed by the seed: sample i of a
// seed is the same whatever the length, the machine or the front end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/sound.h"
#include "job/settings.h"

namespace corti::job::stimulus {

// The kinds, in the order the command's help lists them.
inline constexpr const char* kKinds[] = {"tone", "noise", "click", "sam", "harmonic"};

// Everything a stimulus is made from; each kind reads its own (see parameterTable()).
struct Request {
  std::string kind = "tone";
  double frequency = 1000;      // Hz: the tone's, and the carrier of sam
  double level = 60;            // dB SPL: the RMS of the whole, ramps included (a click's peak-equivalent)
  double duration = 0.5;        // s
  double ramp = 10;             // ms, raised-cosine at either end (not for click)
  double fs = 48000;            // Hz
  std::uint64_t seed = 0;       // noise
  std::string color = "white";  // noise: white or pink
  double low = 0, high = 0;     // noise: the band in Hz; 0, 0: the whole band to fs/2
  double modulation = 100;      // sam: modulation frequency, Hz
  double depth = 1;             // sam: modulation depth, 0 to 1
  double f0 = 100;              // harmonic: the fundamental, Hz
  std::vector<int> harmonics = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::string phase = "sine";  // harmonic: sine, cosine or schroeder
  double width = 0.1;          // click: the pulse's width, ms (at least one sample)
  double delay = 0;            // click: the pulse's start, ms
};

// One parameter: its Python keyword (the command's option is optionName(name)), unit,
// kind of value, how the help shows the value, its help, and the kinds that read it.
struct Parameter {
  const char* name;
  const char* unit;
  Kind kind;
  const char* value;
  const char* help;
  std::vector<std::string> kinds;  // empty: every kind
};
const std::vector<Parameter>& parameterTable();

// The request of `kind` with the parameters given, each checked; a parameter the kind does
// not read, or a kind not among kKinds, is refused. Throws Refusal ("corti:stimulus" for
// the kind, "corti:NAME" for a parameter).
Request parse(const std::string& kind, const Given& given);

// The samples, in pascals. Throws Refusal for a request parse() would refuse.
std::vector<double> make(const Request& request);

// Written as a WAV file of doubles (so that no pressure clips) at request.fs, mono.
void write(const std::string& file, const std::vector<double>& samples, double fs);

// The stimulus of `corti chain` without a sound: 50 ms of silence, 300 ms of a vowel like
// /a/ (a harmonic complex on 125 Hz in cosine phase, its harmonics up to 4 kHz shaped by
// formants at 730, 1090 and 2440 Hz), 100 ms of silence, a 150 ms tone at 1 kHz, 100 ms of
// silence, at 16 kHz; both sounds with 10 ms ramps and an RMS of 1 each (the chain scales
// the whole to its level).
io::Sound builtIn();

// The raised-cosine ramps' weight of sample i of n, ramps of `ramp` samples at either end.
double rampWeight(std::size_t i, std::size_t n, std::size_t ramp);

}  // namespace corti::job::stimulus
