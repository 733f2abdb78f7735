// corti/chain.h: the model chain from sound to auditory-nerve activity, as a library on
// the kernels:
//
//   gammatonedesign   the filterbank: nChannels ERB-spaced complex gammatone channels
//   phasorfilter      the sound through every channel
//   gammachirp        (optional) each channel through the gammachirp's level-dependent
//                     asymmetric compensation filter at its fc (chain/gammachirp.h), or
//   chirpcascade      the plug-ins' chirp filter in its place, when that is asked for
//   ihclowpass        (optional, chain-only) the inner hair cell's low-pass before release: a
//                     cascade of first-order low-passes, which limits phase locking
//   haircell          the Meddis hair cell: cleft contents, with its fixed constants or a
//                     published parameter set of one fibre type (Fibre)
//   halfwave          or, in the adaptation-loop model in its place (chain-only stages):
//   lowpass           half-wave rectification, a first-order low-pass and a lower limit
//   floor             (the absolute threshold), in envelope units
//   adaptstage        a chain of adaptation loops
//   deadtime          the 1 ms refractory dead time on firing probabilities
//   softclip          static compression of the firing rate
//
// The conventions that join them:
//   level      the sound is scaled to the hair cell's input units, in which an RMS of 1 is
//              10 dB SPL: level L dB SPL gives an RMS of 10^((L - 10) / 20). The filterbank
//              keeps that scale at each fc. With it the mean cleft contents for a tone at
//              the channel's fc leave rest between 20 and 25 dB SPL, reach half their
//              range at about 38, 93 % at 60 and 99 % at 80 dB SPL, and saturate above.
//   activity   the adaptation loops take the cleft contents relative to rest, c / c0, so
//              that a resting channel starts every loop in equilibrium (the loops start
//              their divisors at 1).
//   firing     firing probability per sample = h c0 activity / fs, h = 50000 per second
//              for the fixed constants (a parameter set has its own h and c0):
//              without adaptation loops that is the Meddis firing rate h c; at rest it is
//              65 spikes per second.
//   softclip   the compression takes the firing rate times the 1 ms dead time, the share of
//              the highest rate the dead time allows (1000 spikes per second).
//   envelope   the adaptation-loop model of Dau, Puschel and Kohlrausch (1996) takes the
//              filterbank's output in its own units, in which an RMS of 1 is 100 dB SPL: the
//              hair cell's input units times 10^((10 - 100) / 20). Its loops start in
//              equilibrium with the floor, and their output is in model units (MU),
//              100 (y - f^(1/2^n)) / (1 - f^(1/2^n)) for n loops and the floor f: 0 MU at the
//              floor, 100 MU for an input held at 1.
//
// Three ways in: the settings and the conventions (Settings, problem(), the gains), the
// streaming Engine, which takes a sound block by block in memory of one block, and run(),
// which takes a whole sound. FrameReducer turns an output's blocks into frame means as they
// stream out.
//
// Ownership: every call copies what it keeps (settings, gains, the list of outputs); the
// sound and the blocks handed to a sink are read during the call only. What is refused
// throws std::invalid_argument with the reason as its message (problem() gives the same
// reason without throwing); nothing else in this header throws, but for std::bad_alloc and
// what a sink throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace corti::chain {

enum class Stage {
  phasorfilter,
  chirpcascade,
  gammachirp,
  ihclowpass,
  haircell,
  halfwave,
  lowpass,
  floor,
  adaptstage,
  deadtime,
  softclip
};
const char* name(Stage stage);
// The stage of that name, or false.
bool stageNamed(const std::string& text, Stage& stage);

// What the chain can hand out, block by block: the sound as scaled ("x"), every stage's
// output under the stage's name, and the chirp's level track ("gammachirp_level", dB SPL,
// or "chirpcascade_level", dB).
enum class Output {
  x,
  phasorfilter,
  chirpcascade,
  chirpcascade_level,
  gammachirp,
  gammachirp_level,
  ihclowpass,
  haircell,
  halfwave,
  lowpass,
  floor,
  adaptstage,
  deadtime,
  softclip
};
const char* name(Output output);
bool outputNamed(const std::string& text, Output& output);
Output outputOf(Stage stage);

// The adaptation loops' time constants, in seconds.
inline const std::vector<double> kLoopTimeConstants = {0.005, 0.05, 0.129, 0.253, 0.5};
// Meddis' firing-rate constant h: spikes per second per unit of cleft contents.
inline constexpr double kFiringRate = 50000;
// The firing rate that softclip maps to tanh(1): the highest the 1 ms dead time allows.
inline constexpr double kSoftclipRate = 1000;
// The level in dB SPL of an RMS of 1 in the hair cell's input units.
inline constexpr double kUnitLevel = 10;
// The level in dB SPL of an RMS of 1 in the envelope units of the adaptation-loop model.
inline constexpr double kEnvelopeLevel = 100;
// The adaptation-loop model's lower limit in envelope units: 1e-5, the absolute threshold
// (0 dB SPL RMS).
inline constexpr double kAbsoluteThreshold = 1e-5;
// Its low-pass corner, Hz.
inline constexpr double kEnvelopeCorner = 1000;

// The filter the chirp runs: the gammachirp's compensation filter, matched to the
// filterbank's bandwidth and bounded, or the plug-ins' chirpcascade kernel as it is.
enum class ChirpFilter { gammachirp, chirpcascade };
const char* name(ChirpFilter filter);

// The outer and middle ear before the filterbank: none, or the free-field-to-eardrum and
// middle-ear transfer of ANSI S3.4-2007 (Glasberg and Moore, 2006) as a minimum-phase FIR
// (chain/ear.h): +0.0 dB at 1 kHz, +7.6 dB at 4 kHz, -10.4 dB at 8 kHz.
enum class Ear { none, ansi2007 };
const char* name(Ear ear);
// The ear of that name ("none" or "ansi2007"), false when there is none.
bool earNamed(const std::string& name, Ear& ear);

// The inner hair cell's low-pass of the auditory-nerve preset: kIhcOrder first-order
// low-passes in cascade, each with its corner at kIhcCorner Hz.
inline constexpr int kIhcOrder = 7;
inline constexpr double kIhcCorner = 7500;

// A parameter set of the Meddis hair cell for one type of auditory-nerve fibre: the
// transmitter model's constants (as in haircellparam), its firing-rate constant and the
// level of its stimulus unit. The rates g, l, r and x and the offset A are those of Meddis,
// Hewitt and Shackleton (1990), Table I; y, B and h are fitted (fibre()): B and h from the
// model's steady state, so that the fibre fires at its class's spontaneous rate at rest and
// at saturationRate for a loud tone, both after the 1 ms dead time. The chain's filterbank
// output is in the hair cell's input units (an RMS of 1 is 10 dB SPL), and is multiplied by
// stimulusGain() on the way in, so that an RMS of 1 in the set's units is unitLevel dB SPL.
struct Fibre {
  const char* name;         // "high", "medium", "low": its spontaneous rate
  double A, B;              // the permeability's offsets, in the set's stimulus units
  double g, y, l, r, x;     // release, replenishment, loss, reuptake, reprocessing, per second
  double h;                 // firing-rate constant: spikes per second per unit of cleft contents
  double unitLevel;         // dB SPL of an RMS of 1 in the set's stimulus units
  double spontaneousRate;   // the rate at rest after the dead time, spikes per second
  double saturationRate;    // the sustained rate for a loud tone after the dead time, spikes/s
  const char* spontaneous;  // the spontaneous rates of the fibre type, in words
};
// The set of a fibre type that fires at spontaneousRate at rest and at saturationRate for a
// loud tone (both after the 1 ms dead time, spikes per second), on the shared constants A,
// g, y, l, r and x: B and h solved from the transmitter model's steady state, with the mean
// permeability g / 2 of a saturating tone (k is g over each half cycle, 0 over the other).
Fibre fibre(const char* name, double spontaneousRate, double saturationRate, double unitLevel,
            const char* spontaneous);
// The sets, high spontaneous rate first (the default).
const std::vector<Fibre>& fibres();
// The set of that name, or nullptr.
const Fibre* fibreNamed(const std::string& name);

struct Settings {
  int nChannels = 64;
  double fLow = 100;    // Hz
  double fHigh = 8000;  // Hz
  Ear ear = Ear::none;  // the outer and middle ear before the filterbank
  bool chirp = false;
  ChirpFilter chirpFilter = ChirpFilter::gammachirp;  // the filter chirp runs
  // The inner hair cell's low-pass before the hair cell: ihcOrder first-order low-passes in
  // cascade, each with its corner at ihcCorner Hz; 0: none.
  int ihcOrder = 0;
  double ihcCorner = 0;
  // The hair cell's parameter set, by fibre type (fibreNamed); "": its fixed constants.
  std::string fibre;
  // The Meddis hair cell; false: the envelope stages below in its place, those that are set.
  bool haircell = true;
  bool halfwave = false;                           // half-wave rectification
  double lowpass = 0;                              // the corner in Hz of a first-order low-pass; 0: none
  double lowerLimit = 0;                           // the floor, in envelope units; 0: none
  std::vector<double> loops = kLoopTimeConstants;  // seconds; empty: no adaptation stage
  // The overshoot limiter's factor on each loop after the envelope (Muenkner, 1993; Dau,
  // Kollmeier and Kohlrausch, 1997): a loop's output above 1 is compressed below limit
  // times the loop's steady-state input range; 10 is the value commonly used. 0: none.
  double limit = 0;
  bool deadtime = true;
  bool softclip = true;
  Stage last = Stage::softclip;  // the stage to stop after, when it runs
  // The threads that run blocks of channels at once, the caller's among them; 0: one per
  // core the process may run on. Never more than the kernels' groups of channels (a vector's
  // lanes: 8 on AVX-512, 4 on AVX2), where a further thread would gain nothing; the outputs
  // are the same bits for every count.
  int threads = 1;
  // The fast mathematics mode for the stages bound by library functions (chirpcascade's
  // exp, cos and log10, softclip's tanh): vector functions a few ulps from the exact
  // mode's values, never the default. gammachirp runs its exact functions either way.
  bool fastMaths = false;
};

// The highest centre frequency at sampling rate fs when none is asked for: Settings' fHigh,
// or 0.4 fs when that is lower, so that the default filterbank fits below fs / 2.
double defaultHigh(double fs);

// The stages the settings run, in order.
std::vector<Stage> stages(const Settings& settings);

// Why the settings cannot run at sampling rate fs, or "" when they can: a rate that is
// not a positive finite number, no channel, a centre-frequency range outside
// 0 < fLow <= fHigh < fs / 2, a loop time constant not above 0, or a negative thread count;
// an inner-hair-cell low-pass of a negative order, with its corner not above 0, or without
// the hair cell; a fibre that names no parameter set;
// envelope stages with the hair cell, a low-pass corner not within (0, fs / 2), a floor not
// above 0, adaptation loops after the envelope without a floor, or deadtime or softclip
// after the envelope (they take firing from the hair cell); a limit limitProblem refuses;
// or a rate the hair cell cannot step at, or below twice the low-pass corner (rateProblem).
std::string problem(double fs, const Settings& settings);

// Why the overshoot limiter cannot run with these settings, or "" when it can or is not
// asked for: a limit below 0 or not finite, the loops after the hair cell (the limiter is
// defined on the envelope model's loops, which rest on its floor), no adaptation loops,
// or a limit at which the last loop's ceiling is not above 1: at most
// 1 / (1 - f^(1/2^(n-1))) for n loops on the floor f.
std::string limitProblem(const Settings& settings);
// The input of loop k (from 0) in equilibrium with the floor f: f^(1/2^k).
double restingInput(double floor, std::size_t loop);

// The lowest rate at which the hair cell's step is accurate, in Hz: its cleft loses
// transmitter at l + r per second (loss and reuptake, 2500 + 6580), and a step of dt with
// dt (l + r) > 1 takes more from the cleft than it holds, so that the cleft contents and the
// firing go negative (and below half this rate grow without bound).
double lowestHaircellRate();
// The same bound for the settings' hair cell: l + r of its parameter set (fibre).
double lowestHaircellRate(const Settings& settings);
// Why the inner hair cell's low-pass or the hair cell, when the settings run them, cannot
// run at fs (a corner not below fs / 2; a step not accurate), with what to do; "" when they
// can or do not run.
std::string rateProblem(double fs, const Settings& settings);

// The filterbank the settings give at rate fs, as gammatonedesign returns it: b (complex,
// nChannels), a (complex, nChannels-by-5, column-major) and fc (Hz). Settings that
// problem() refuses are not checked here; their design is whatever the formulas give.
struct Design {
  int nChannels = 0;
  std::vector<double> bRe, bIm, aRe, aIm, fc;
};
Design design(double fs, const Settings& settings);

// The loop coefficient of an adaptation loop with time constant tau seconds: exp(-1/(tau fs)).
double loopCoefficient(double tau, double fs);

// The sound's mean square, taken block by block in the order of its samples. Finite
// samples of any size give their RMS: one whose squares overflow (above about 1e154) or
// vanish (below about 1e-162) is measured on samples scaled by a power of two.
class Meter {
 public:
  void add(const double* samples, std::size_t n);
  std::size_t count() const { return count_; }
  double rms() const;  // NaN before the first sample

 private:
  double sum_ = 0, loud_ = 0, quiet_ = 0;
  std::size_t count_ = 0;
};

// The factor that scales a sound of this RMS to `level` dB SPL RMS in the hair cell's input
// units; 1 for silence, which stays silent.
double levelGain(double rms, double level);

// The factor that puts digital full scale at an absolute level: a full-scale sine
// (amplitude 1, RMS 1/sqrt(2)) at `fullScale` dB SPL, every sound by the same factor.
double fullScaleGain(double fullScale);
// The RMS level in dB SPL of a sound of this RMS under that calibration; -Inf for silence.
double fullScaleLevel(double rms, double fullScale);

// The sound scaled to an RMS of `level` dB SPL: every sample times levelGain.
std::vector<double> calibrate(const std::vector<double>& sound, double level);

// The factors between stages, by the conventions above. Each is applied as factor * value.
// The hair cell's input per unit of the filterbank's: 1 for the fixed constants,
// 10^((kUnitLevel - unitLevel) / 20) for a parameter set.
double stimulusGain(const Settings& settings);
// The settings' hair cell at rest: its cleft contents c0 and firing-rate constant h.
double restingCleft(const Settings& settings);
double firingRate(const Settings& settings);
// Activity relative to rest, from the cleft contents: 1 / c0.
double activityGain(const Settings& settings);
// Firing probability per sample per unit of `from`'s output (haircell or adaptstage):
// h / fs, times c0 after the loops.
double firingGain(Stage from, double fs, const Settings& settings);
// softclip's input per unit of the output of `before` (haircell, adaptstage or deadtime).
double softclipGain(Stage before, double fs, const Settings& settings);
// Envelope units per unit of the output of `before`: 10^((kUnitLevel - kEnvelopeLevel) / 20)
// from the filterbank's hair-cell input units, 1 from another envelope stage.
double envelopeGain(Stage before);
// The adaptation-loop model's output in MU for the last loop's output y, after n loops on
// a floor f: 100 (y - f^(1/2^n)) / (1 - f^(1/2^n)); and the divisor loop k (from 0) holds
// in equilibrium with the floor, f^(1/2^(k+1)).
struct ModelUnits {
  double rest = 1, scale = 100;  // MU = (y - rest) * scale
};
ModelUnits modelUnits(double floor, std::size_t nLoops);
double restingDivisor(double floor, std::size_t loop);

// ---- The chain as a stream: a sound pushed through in blocks of any length, every stage's
// state carried from one block to the next, so that the outputs are the same bits however
// the sound is cut, and memory is the engine's block size times the channel count,
// whatever the sound's length.

// One block of one output: nSamples rows (samples) by nChannels columns, column-major;
// valid until the sink returns.
struct Block {
  Output output;
  const double* data;
  int nSamples;
  int nChannels;
  std::int64_t first;  // the index of its first sample in the sound
  int channel = 0;     // the index of its first channel (0 but for Engine::process's `channels`)
};
using Sink = std::function<void(const Block& block)>;

// The default block: 4000 samples, not a power of two, so that the channels' columns of a
// block (the kernels step across them sample by sample) do not all fall into the same
// cache sets; at 4096 the whole chain runs three times slower.
inline constexpr int kDefaultBlock = 4000;

// The first value that is NaN or infinite in what a stage made (a chirp's level track
// counts as its stage's): the earliest sample, then the first stage in the
// chain's order, then the lowest channel (0-based). The same for every cut into blocks and
// every count of threads.
struct NonFinite {
  Stage stage = Stage::phasorfilter;
  int channel = 0;
  std::int64_t sample = 0;  // since the start or the last reset
};

class Engine {
 public:
  // A chain at sampling rate fs that multiplies every sample it is given by `gain` (see
  // levelGain) and hands out the outputs in `save`, in the chain's order, for every block
  // of at most `blockSize` samples. Throws std::invalid_argument when the settings cannot
  // run (see problem()), an output in `save` is not made by them, or blockSize < 1.
  Engine(double fs, const Settings& settings, double gain, std::vector<Output> save,
         int blockSize = kDefaultBlock);
  ~Engine();
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;

  // What the engine was made with, and the filterbank and stages the settings gave.
  double fs() const;
  const Settings& settings() const;
  const Design& design() const;
  const std::vector<Stage>& stages() const;
  const std::vector<Output>& saved() const;
  int blockSize() const;
  // Samples processed since the start or the last reset.
  std::int64_t position() const;
  // The seconds of computing each stage has taken since the engine was made, in stages()'
  // order, summed over the threads.
  std::vector<double> stageSeconds() const;

  // The next n samples of the sound; calls `sink` once per saved output for each block, in
  // the order of the blocks and, within one, of the chain, always on the calling thread
  // and before process returns. On several threads the next blocks run while a block is
  // handed out: memory is then up to four blocks' worth while they take at most 128 MiB
  // together, two while one takes at most 64 MiB. An exception of the sink
  // stops the threads and is thrown here; the stages may then have run past the blocks handed out, so reset()
  // before the engine takes more sound.
  void process(const double* sound, std::size_t n, const Sink& sink);
  // The same, and `channels` given each saved output but x, a few channels of a block at a
  // time (Block::channel the first of them), on the threads that made them as soon as they
  // are made: one channel's blocks in the order of the sound, several blocks and channels
  // at once on several threads, and every channel of a block before `sink` takes it. An
  // exception of `channels` is thrown here as one of `sink` is.
  void process(const double* sound, std::size_t n, const Sink& sink, const Sink& channels);
  // Every stage back to rest, for a new sound.
  void reset();

  // The first NaN or infinite value of any stage since the start or the last reset, or
  // false. Every stage's output is looked at block by block as it is made, saved or not,
  // by a few integer operations on each value's bits (in the copy that scales it for the
  // next stage, or in a pass over the block), which change nothing the stages compute.
  // After process throws, what the blocks that ran made.
  bool nonFinite(NonFinite& first) const;
  // Whether `output` has held a NaN or infinite value since the start or the last reset,
  // saved or not, by the same look.
  bool nonFinite(Output output) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole sound at once: every saved output as a full nSamples-by-nChannels matrix
// (column-major; one column for "x"), the bits of an Engine given the sound in any cut.
// Refuses, throwing std::invalid_argument, what the Engine refuses.
struct Result {
  Design design;
  std::size_t nSamples = 0;
  std::map<Output, std::vector<double>> outputs;
  bool nonFinite = false;  // a stage made a NaN or infinite value: the first in `first`
  NonFinite first;
};
Result run(const std::vector<double>& sound, double fs, const Settings& settings, double gain,
           const std::vector<Output>& save, int blockSize = kDefaultBlock);

// Every output the settings make, in the chain's order, "x" first.
std::vector<Output> outputs(const Settings& settings);

// ---- Per-channel means over frames of a stage's output, computed as the blocks stream out of
// the engine: the neurogram of a given time resolution, in memory of the open frames only.

// The frames of a sound of nSamples: frame k covers samples [k hop, k hop + length),
// cut at the sound's end; there are enough to cover every sample, at least one.
std::size_t frameCount(std::size_t nSamples, std::size_t length, std::size_t hop);

// Per-channel means (or RMS, for the signed waveforms) over frames, computed as the
// samples arrive. Each frame's sums take its samples in order, so any cut into blocks
// gives the same bits; it holds the sums of the frames still open.
class FrameReducer {
 public:
  using Emit = std::function<void(const double* rows, std::size_t nRows)>;  // nRows-by-cols
  // Throws std::invalid_argument for a length or a hop of 0.
  FrameReducer(std::size_t nSamples, std::size_t cols, std::size_t length, std::size_t hop, bool rms);
  // The next `rows` samples: rows-by-cols, column-major. Frames completed by them go to
  // `emit`, in order. Throws std::invalid_argument for more samples than the sound holds.
  void add(const double* block, std::size_t rows, const Emit& emit);
  // The same in two halves, for columns reduced on several threads (as the engine's
  // `channels` sink hands them out): samples first .. first + rows - 1 of columns col ..
  // col + count - 1 (rows-by-count, column-major), each column's samples given in order and
  // always with the same columns beside it; then advance() once the next `rows` samples of
  // every column are in, which emits the frames they complete. addChannels for different
  // columns may run at once, and beside advance. Either throws std::invalid_argument for
  // more samples than the sound holds, addChannels also beyond cols or for columns given
  // before with others beside them.
  void addChannels(const double* block, std::size_t first, std::size_t rows, std::size_t col,
                   std::size_t count);
  void advance(std::size_t rows, const Emit& emit);
  std::size_t frames() const { return frames_; }

 private:
  // The frames open at some samples: the sums of frames first, first + 1, ..., and the
  // sums of frames closed, kept for frames opened later.
  struct Open {
    std::size_t first = 0;
    std::deque<std::vector<double>> sums;
    std::vector<std::vector<double>> spare;
  };
  // The frames of the columns given together: those open, and the values of those closed
  // and not yet emitted (count of each, frame by frame), which only advance() takes.
  struct Part {
    std::size_t col, count;
    Open open;
    std::vector<double> values;  // of the frames closed in a call, before they join `closed`
    std::mutex mutex;            // over closed
    std::deque<double> closed;
  };
  Part& partOf(std::size_t col, std::size_t count);
  // The frames open at samples b0 .. b1 - 1 opened, the samples added to them, and those
  // complete by b1 given to done(frame, its sums), and closed.
  template <typename Done>
  void sum(Open& open, std::size_t width, const double* block, std::size_t b0, std::size_t b1,
           const Done& done) const;
  double value(double sum, std::size_t frame) const;

  std::size_t nSamples_, cols_, length_, hop_, frames_;
  bool rms_;
  std::size_t next_ = 0;  // the next sample to arrive
  Open open_;             // add()'s frames; first is also the first frame not yet emitted
  std::vector<double> rows_;
  std::unique_ptr<std::shared_mutex> mutex_;  // over parts_
  std::vector<std::unique_ptr<Part>> parts_;  // by column
};

}  // namespace corti::chain
