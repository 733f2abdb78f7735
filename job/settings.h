// The chain's settings as every front end gives them (the command's options, Python's and
// Octave's NAME, VALUE pairs, the batch's), in one table with one parser, and every check
// on what runs with its words: the same setting is refused with the same identifier and
// message in each of them. Times are in milliseconds, levels in dB SPL, frequencies in Hz.
//
// It needs only the chain library, so that Octave's MEX file takes it without the file
// libraries.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chain/chain.h"
#include "chain/engine.h"

namespace corti::job {

// A setting, or a sound with its settings, that cannot run: a stable identifier
// ("corti:loops", "corti:nonfinite") and the message, the same in every front end (which
// may put its own context before it: "chain: ").
class Refusal : public std::runtime_error {
 public:
  Refusal(std::string identifier, const std::string& message)
      : std::runtime_error(message), identifier_(std::move(identifier)) {}
  const std::string& identifier() const noexcept { return identifier_; }

 private:
  std::string identifier_;
};

// What a setting takes.
enum class Kind {
  flag,     // true or false (the command: an option without a value)
  number,   // a finite number
  whole,    // a whole number
  numbers,  // a list of numbers (the command: comma-separated)
  text,     // a word
  texts,    // a list of words (the command: comma-separated)
};

// Where a setting is taken: everywhere; by corti chain, Python and Octave but not by a
// batch (one run's threads and maths); or only as NAME, VALUE pairs (Python's and
// Octave's, none at present).
enum class Scope { every, chain, pairs };

// One row of the table. `name` is Python's and Octave's; the command's option is
// optionName(name): full_scale is --full-scale.
struct Setting {
  const char* name;
  const char* unit;  // "ms", "dB SPL", "Hz", "samples" or ""
  Kind kind;
  const char* value;  // how the command's help shows its value ("MS,...", "DB")
  const char* help;   // what it does, with its default and range, for every front end
  Scope scope = Scope::every;
};

// Every setting, in the order the command's help lists them.
const std::vector<Setting>& settingTable();
// "--full-scale" for "full_scale".
std::string optionName(const std::string& name);

// A value as a front end gives it: a flag, a number, numbers, a word or words, or the
// command's text of an option's value, read by the same code as the rest.
struct Value {
  enum class Form { flag, number, numbers, text, texts, commandLine };
  Form form = Form::flag;
  bool flag = false;
  double number = 0;
  std::vector<double> numbers;
  std::string text;
  std::vector<std::string> texts;

  static Value of(bool v);
  static Value of(double v);
  static Value of(std::vector<double> v);
  static Value of(std::string v);
  static Value of(const char* v) { return of(std::string(v)); }
  static Value of(std::vector<std::string> v);
  static Value commandLine(std::string text);
  // The value as the messages show it: "0.005", "1,2", "true".
  std::string shown() const;
};

// The settings given, by name, in the order given (one given twice keeps the last).
using Given = std::vector<std::pair<std::string, Value>>;

// The levels level and full_scale take, and a stimulus's, in dB SPL: from far below
// hearing to beyond the loudest sound air carries, so that every gain is a finite number.
inline constexpr double kMinDb = -100, kMaxDb = 200;

// Sound pressure in pascals: the reference of dB SPL, 20 micropascals, and the RMS in
// pascals of a sound at `db` dB SPL and back (-Inf for silence).
inline constexpr double kPascalReference = 20e-6;
double pascalsAt(double db);
double levelOfPascals(double rms);

// How the sound's samples become sound pressure.
struct Calibration {
  // false: the sound is scaled so that its RMS is at `db` dB SPL, whatever it was (each
  // sound at the same level). true: digital full scale is absolute, a full-scale sine
  // (amplitude 1) is at `db` dB SPL, so that a quieter recording stays quieter.
  bool fullScale = false;
  double db = 60;
  // The samples are sound pressure in pascals: an RMS of 20e-6 is 0 dB SPL, every sound by
  // the same factor (fullScale and db are not used).
  bool pascal = false;
};

// The model that runs when none is given, in every front end.
inline constexpr const char* kDefaultModel = "dau1996";
// The settings of the preset `name` over chain::Settings' own (see applyModel).
chain::Settings presetSettings(const std::string& name);

// The chain's settings with what the front ends share.
struct Options {
  chain::Settings settings = presetSettings(kDefaultModel);
  std::string model = kDefaultModel;
  bool highGiven = false;
  Calibration calibration;
  bool saveGiven = false;
  std::vector<std::string> save;  // as given; checked against what runs
  int block = chain::kDefaultBlock;
  bool zeroNonFinite = false;
  bool keepNonFinite = false;  // a stage's NaN or infinite values go on, said and marked
  double frameMs = 0;          // 0: every sample is saved
  double hopMs = 0;            // 0: the frame length
  bool float32 = false;
  bool compress = false;
  bool threadsGiven = false;
  double rate = 0;  // the model rate in Hz; 0: the sound's own, or the lowest of kModelRates it needs
  int spikes = 0;   // fibres per channel whose spike trains are drawn; 0: none
  int seed = 0;     // their generator's seed
};

// The settings of `given` over the defaults, every one checked; throws Refusal.
Options parse(const Given& given);

// The named presets: "dau1996" (the adaptation-loop model of Dau, Puschel and Kohlrausch,
// 1996: half-wave rectification, a 1 kHz low-pass and the absolute threshold's floor in
// place of the hair cell, then the loops, in model units; the default), "perception" (the
// same as dau1996), "meddis1990" (filterbank, the inner hair cell's low-pass, the hair
// cell with the published constants of one fibre type, the setting fibre, and dead time:
// firing in spikes per second), "nerve" (the same) and "meddis1986" (filterbank, the
// fixed-constant hair cell and dead time). False for another name.
bool applyModel(const std::string& name, chain::Settings& settings);
// Their names, as a refusal lists them ("nerve, meddis1990, ..., perception or dau1996"),
// and every one with its stages, output units and model, a few lines each (a name that
// stands for another says which).
std::string presetNames();
std::string presetList();

// What the values of an output of the chain of these settings mean, in words with their
// units; `frames`: reduced to frames (an RMS or a mean over each).
std::string units(chain::Output output, const chain::Settings& settings, bool frames = false);

// Whether an output is a signed waveform (x and the filterbank stages), whose frames are
// their RMS rather than their mean.
bool waveform(chain::Output output);

// Samples in `ms` milliseconds at fs: at least one, and at most 2^53 whatever the product
// of the two (NaN and infinity included), so that a frame or a hop of any length, and the
// few of their multiples that frames take, stay within a std::size_t.
std::size_t samplesIn(double ms, double fs);

// The outputs written, in the chain's order.
std::vector<chain::Output> savedOutputs(const Options& o);

// The settings as run at the model rate fs, in one line ("model=dau1996 channels=64
// ..."), as chain.mat keeps them; with the sound's own rate when it was resampled
// ("fs=16000 fs_sound=8000"), 0 or fs: not resampled.
std::string settingsText(const Options& o, double fs, double fsSound = 0);

// The rates a sound is resampled up to when the stages cannot run at its own and no rate is
// given: the lowest of them at which they can, above the sound's own.
inline constexpr double kModelRates[] = {16000, 22050, 32000, 44100, 48000};

// The rates of a sound's run: the sound's own and the model rate the chain runs at, which
// the outputs, frames and hops count at.
struct Rates {
  double sound = 0, model = 0;
  // The default's resampling said: "resampled from 8000 Hz to 16000 Hz: ...", or "".
  std::string warning;
  std::string why;  // and why: what the stages cannot do at the sound's own rate
  bool resampled() const { return model != sound; }
  // The samples at the model rate of a sound of n samples (resample::length).
  std::size_t samples(std::size_t n) const;
};
// The rates of a sound at fs under the options: the model rate given, or by default fs
// when every stage the settings run can run there, else the lowest of kModelRates at which
// they can, with the warning that says so, naming `sound` ("" for a sound given as
// samples). Throws Refusal "corti:fs" for an fs that is not a positive finite number.
Rates rates(const Options& o, double fs, const std::string& sound);

// The settings as they run on a sound at those rates, at the model rate: the default
// highest centre frequency for the lower of the two rates when none was given (the
// channels the sound's own band holds). Throws Refusal "corti:range" for a
// centre-frequency range outside (0, fs/2) of the model rate, "corti:rate" for a model
// rate the hair cell cannot run at (checkRate), naming `sound`.
chain::Settings settingsAt(const Options& o, const Rates& rates, const std::string& sound);

// A stream (a sound given block by block, of no length known before) runs at the sound's
// own rate: throws Refusal "corti:rate" when these rates resample it, saying why and what
// to do.
void checkStreamRate(const Rates& rates);

// The samples of v[0, n) that are NaN or infinite: how many, and the index of the first
// (0 when there are none). With `zero`, each of them is set to 0 (silence).
struct NonFiniteSamples {
  std::size_t count = 0, first = 0;
};
NonFiniteSamples nonFiniteSamples(const double* v, std::size_t n);
NonFiniteSamples zeroNonFinite(double* v, std::size_t n);

// The sound's samples against the settings, after the first look at them: throws Refusal
// "corti:empty" for none, "corti:nonfinite" for samples that are NaN or infinite (unless
// they are taken as 0), "corti:short" for fewer samples than channels. `first` is the
// index of the first that is not finite. Returns the warning for the ones taken as 0, ""
// when there are none.
std::string checkSamples(const std::string& sound, double fs, std::size_t nSamples, std::size_t nonFinite,
                         std::size_t first, const Options& o);
// The sound's samples at the model rate against the settings, when it is resampled:
// throws Refusal "corti:short" for fewer of them than channels.
void checkModelSamples(const std::string& sound, const Rates& rates, std::size_t nSamples, const Options& o);
// The same check of NaN or infinite samples alone, for a stream's block (`first` counted
// from the stream's start).
std::string checkFinite(const std::string& sound, double fs, std::size_t nonFinite, std::size_t first,
                        const Options& o);

// The settings' rate against the hair cell's step: throws Refusal "corti:rate", saying
// why and the rate to run at, when the hair cell runs and fs is below
// chain::lowestHaircellRate().
void checkRate(const chain::Settings& settings, double fs, const std::string& sound);

// What the stages made so far, after a call of the engine: throws Refusal "corti:diverged"
// when one has made a NaN or infinite value (with the stage, the channel's fc and the time
// of the first), unless keep_non_finite is given; then returns the warning that says it,
// "" when there is none.
std::string checkStages(const chain::Engine& engine, const std::string& sound, const Options& o);

// The calibration of a sound of this RMS: the factor on every sample, its level as the
// chain takes it (dB SPL RMS, -Inf when silent) and the calibration in words. Throws
// Refusal "corti:quiet" or "corti:loud" when the sound cannot be brought there.
struct Level {
  bool silent = false;
  bool fullScale = false;  // an absolute calibration: full scale or pascals
  double level = 0;
  double gain = 1;
  std::string calibration;  // "RMS scaled to 60 dB SPL", "full scale 100 dB SPL" or "pascals"
};
Level calibrate(const Calibration& c, double rms, const std::string& sound);

// The calibration and level in words: "scaled to 60 dB SPL RMS", "at 40.2 dB SPL RMS
// (full scale 100 dB SPL)", "silent (every sample is 0), so not scaled".
std::string levelText(const Level& level);

// The time of each row: t0 (s, the centre of the first frame with frames) and the step
// from one row to the next (s), with the frames' length and hop in samples (1 without).
struct Rows {
  std::size_t length = 1, hop = 1, count = 0;
  double t0 = 0, step = 0;
};
Rows rowsOf(const Options& o, double fs, std::size_t nSamples);

// The reading of numbers and lists that every option's text goes through, for the
// command's other options too: a whole argument as a double (16000, -5, 1e-3, NaN, Inf),
// or false; the items of a comma-separated list, empty ones included.
bool readNumber(const std::string& text, double& value);
std::vector<std::string> split(const std::string& list);
// `value` as a finite number, one from `low` to `high` (refused as "NAME takes TAKES, got
// 'VALUE'"), a whole one from `low` to `high` ("NAME takes a whole number[ of UNIT] from
// LOW to HIGH, got 'VALUE'"): Refusal "corti:NAME".
double number(const std::string& name, const Value& value);
double numberIn(const std::string& name, const Value& value, double low, double high,
                const std::string& takes);
int wholeNumber(const std::string& name, const Value& value, int low, int high, const std::string& unit = "");
// A word (text, or the command's text), words (a list, or text split at its commas) and
// numbers (a list, a number, or text split at its commas, each item a value of its own so
// that a refusal shows it); anything else refused as "NAME takes WHAT, got 'VALUE'".
std::string wordOf(const std::string& name, const Value& value, const std::string& what);
std::vector<std::string> wordsOf(const std::string& name, const Value& value, const std::string& what);
std::vector<Value> numbersOf(const std::string& name, const Value& value, const std::string& what);

// Integer samples of a fixed-point format, as sound files hold them, read as sound files
// are read, into [-1, 1): (sample - offset) * scale, a signed one of `bits` bits (8, 16,
// 32) by 2^-(bits-1), an unsigned one of 8 with its middle (128) at 0. Integers of another
// kind (`type`, as the front end names it) have no such format: Refusal "corti:sound",
// saying how to give them.
struct FixedPoint {
  double offset = 0, scale = 1;
};
FixedPoint fixedPoint(bool isSigned, int bits, const std::string& type);

}  // namespace corti::job
