/*
 * Turns settings given by name, each with a loosely typed value, into one checked Options, and
 * works out what those options mean for a particular sound. parse applies the model preset first
 * and the settings that alter it afterwards, in a fixed order its later checks depend on. For each
 * sound, rates picks the model rate, settingsAt completes and checks the filterbank range against
 * it, and the sample checks, calibrate and rowsOf settle whether the sound is usable, its gain and
 * the rows of its outputs. Input that cannot be used ends in a thrown Refusal, while the checks
 * that return a string give a warning to pass on, empty when there is nothing to say.
 */
#include "job/settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "chain/engine.h"
#include "chain/frames.h"
#include "chain/resample.h"
#include "job/measured.h"
#include "transduction/haircell.h"

namespace corti::job {
namespace {

using chain::Output;
using chain::Stage;

// The largest block: 2^20 samples, 512 MB of buffers at 64 channels.
constexpr int kMaxBlock = 1 << 20;
// The most channels: the bank's memory and time grow with them, and 4096 channels are
// already far denser than the ears' own filters.
constexpr int kMaxChannels = 4096;
// The most threads of one run.
constexpr int kMaxThreads = 1024;
// The most fibres per channel of the spike trains.
constexpr int kMaxFibres = 1000;
// The longest frame, hop and adaptation-loop time constant: one day, in ms.
constexpr double kMaxMs = 86400000;
// The shortest loop time constant, in ms: far below the shortest loop of the model (5 ms),
// and far above a time constant given in seconds by mistake (0.005).
constexpr double kMinLoopMs = 1;
// The most adaptation loops.
constexpr std::size_t kMaxLoops = 32;
// The highest model rate, in Hz.
constexpr double kMaxRate = 1000000;

// fmt must hold exactly one conversion for a double. The text is cut at 63 characters, which %g
// stays well within, while %.0f would reach it for values near 1e63; shortest uses %.0f only below
// 1e15.
std::string format(const char* fmt, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

// The shortest text that reads back as v, a whole number without an exponent.
std::string shortest(double v) {
  // The conditional turns -0 into 0, so that no message shows "-0". Infinity passes the floor test
  // but fails the size test, and falls through to the loop with the fractions.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return format("%.0f", v == 0 ? 0.0 : v);
  // Tries one more significant digit at a time until the text reads back as the same double: 0.1
  // stops at one digit, 44100.5 at six. Seventeen digits are enough for any finite double, so the
  // loop normally returns. NaN equals nothing, not even itself, and needs the isnan test to stop.
  for (int digits = 1; digits <= 17; ++digits) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*g", digits, v);
    if (std::strtod(buffer, nullptr) == v || std::isnan(v)) return buffer;
  }
  return format("%.17g", v);
}

// Bare commas, the form in which split reads a list, so that a refusal shows a list as it would be
// typed.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// The setting's name becomes part of the identifier a caller can test: refuse("stop", ...) throws
// "corti:stop". Being noreturn, it lets functions that return a value end in a refusal without a
// return after it.
[[noreturn]] void refuse(const std::string& name, const std::string& message) {
  throw Refusal("corti:" + name, message);
}

// The usual wording for a bad value: takes("threads", "a whole number from 1 to 1024", "0") says
// "threads takes a whole number from 1 to 1024, got '0'".
[[noreturn]] void takes(const std::string& name, const std::string& what, const std::string& shown) {
  refuse(name, name + " takes " + what + ", got '" + shown + "'");
}

// The numbers 0 and 1 count as flags, for callers without a boolean at hand. Text does not, not
// even "true", so a front end has to hand over a flag or a number.
bool flagOf(const std::string& name, const Value& v) {
  if (v.form == Value::Form::flag) return v.flag;
  if (v.form == Value::Form::number && (v.number == 0 || v.number == 1)) return v.number == 1;
  takes(name, "true or false", v.shown());
}

// Names as a message lists them: "a, b or c".
std::string listed(const std::vector<std::string>& names) {
  std::string text;
  // The first name gets no separator, and that test comes first so that a single name stands
  // alone. With three names, the second gets ", " and the third " or ".
  for (std::size_t k = 0; k < names.size(); ++k)
    text += (k == 0 ? "" : k + 1 == names.size() ? " or " : ", ") + names[k];
  return text;
}

// Every stage's name, in the chain's order, for the messages.
std::string stageNames() {
  // Counts through the enumeration by casting, which holds only while Stage starts at 0, has no
  // gaps and ends with softclip. A stage added after softclip would be missing from the messages
  // until this bound is moved.
  std::vector<std::string> names;
  for (int k = 0; k <= static_cast<int>(Stage::softclip); ++k)
    names.push_back(chain::name(static_cast<Stage>(k)));
  return listed(names);
}

// The fibre types, as a refusal lists them: "high, medium or low".
std::string fibreNames() {
  std::vector<std::string> names;
  for (const chain::Fibre& set : chain::fibres()) names.push_back(set.name);
  return listed(names);
}

}  // namespace

// A word: text, or the command's text.
std::string wordOf(const std::string& name, const Value& v, const std::string& what) {
  // A number or a flag is refused, not converted to text. `what` describes the accepted words and
  // appears in the refusal; whether the word is one of them is for the caller to check.
  if (v.form == Value::Form::text || v.form == Value::Form::commandLine) return v.text;
  takes(name, what, v.shown());
}

// Words: a list, or text split at its commas.
std::vector<std::string> wordsOf(const std::string& name, const Value& v, const std::string& what) {
  if (v.form == Value::Form::texts) return v.texts;
  // An empty list has no items to tell its type, so it can arrive as a list of numbers. For save
  // it then means that no output is kept, as "none" does.
  if (v.form == Value::Form::numbers && v.numbers.empty()) return {};  // an empty list
  // Empty text is not an empty list: split makes one empty item of it, which the caller then
  // checks like any other word.
  if (v.form == Value::Form::text || v.form == Value::Form::commandLine) return split(v.text);
  takes(name, what, v.shown());
}

// Numbers: a list, a number, or text split at its commas; each item kept as a value of
// its own, so that a refusal shows the item.
std::vector<Value> numbersOf(const std::string& name, const Value& v, const std::string& what) {
  std::vector<Value> items;
  if (v.form == Value::Form::numbers) {
    for (double x : v.numbers) items.push_back(Value::of(x));
  } else if (v.form == Value::Form::number) {
    items.push_back(v);
  } else if (v.form == Value::Form::text || v.form == Value::Form::commandLine) {
    // The items stay text here and are read one by one by the caller, through numberIn. With
    // "5,x,50" the refusal therefore shows 'x' and not the whole list.
    for (const std::string& item : split(v.text)) items.push_back(Value::commandLine(item));
  } else if (v.form == Value::Form::texts) {
    for (const std::string& item : v.texts) items.push_back(Value::commandLine(item));
  } else {
    takes(name, what, v.shown());
  }
  return items;
}

// --- The table ---

const std::vector<Setting>& settingTable() {
  // Built once, on the first call, and shared from then on. parse refuses a name that has no row
  // here, and a row that parse does not look up would be accepted without effect, so a new setting
  // needs both. The limits in the help texts are written by hand and have to follow the constants
  // above, such as 4096 for kMaxChannels and 1048576 for kMaxBlock.
  static const std::vector<Setting> table = {
      {"model", "", Kind::text, "NAME",
       "a preset of stages: dau1996 (default: the adaptation-loop model of Dau, Puschel and Kohlrausch, "
       "1996: the envelope, floored at the absolute threshold, through the loops, in model units), "
       "perception (the same as dau1996), nerve (meddis1990: the inner hair cell's low-pass, the hair cell "
       "of Meddis, Hewitt and Shackleton, 1990, with the constants of one fibre type, and deadtime: "
       "firing, in spikes per second) or "
       "meddis1986 (the fixed-constant hair cell and deadtime, the nerve of earlier releases); loops, skip "
       "and limit change it further. The command's --model list lists them"},
      {"fibre", "", Kind::text, "TYPE",
       "the auditory-nerve fibre type whose hair-cell constants model nerve (meddis1990) runs: high "
       "(default), medium or low spontaneous rate (Liberman, 1978), each resting at a typical rate of its "
       "class"},
      {"level", "dB SPL", Kind::number, "DB",
       "scale the sound so that its RMS is at DB dB SPL (default: 60), each sound at the same level; DB "
       "from -100 to 200"},
      {"full_scale", "dB SPL", Kind::number, "DB",
       "a full-scale sine (digital amplitude 1) is at DB dB SPL: the sound keeps its own level, so a "
       "quieter recording stays quieter; DB from -100 to 200"},
      {"calibration", "", Kind::text, "pascal",
       "pascal: the samples are sound pressure in pascals (an RMS of 20e-6 is 0 dB SPL), as corti stimulus "
       "writes them, so that the sound keeps its own level; in place of level or full_scale"},
      {"channels", "", Kind::whole, "N", "filterbank channels, from 1 to 4096 (default: 64)"},
      {"low", "Hz", Kind::number, "HZ", "lowest centre frequency in Hz (default: 100)"},
      {"high", "Hz", Kind::number, "HZ",
       "highest centre frequency in Hz (default: 8000, or 0.4 fs when lower, fs the lower of the sound's "
       "rate and the model rate); the range must lie within "
       "(0, fs/2). Give it for sounds of several rates, so that their channels are the same"},
      {"rate", "Hz", Kind::number, "HZ",
       "the model rate in Hz, at which the chain runs and its outputs are: every sound is resampled to it "
       "(libsoxr's high quality), up or down; at most 1000000 (default: the sound's own rate, or, when a "
       "stage cannot run there, the lowest of 16000, 22050, 32000, 44100 and 48000 Hz at which it can, "
       "with a warning). The hair cell runs at 9080 Hz or more, and more accurately at 44100 or more; "
       "model nerve's inner-hair-cell low-pass, at 7500 Hz, above 15000 Hz"},
      {"ear", "", Kind::text, "NAME",
       "the outer and middle ear before the filterbank, so that absolute thresholds across frequency "
       "follow a listener's: none (default, every preset) or ansi2007 (the free-field-to-eardrum transfer, "
       "frontal incidence, and the middle ear's effective transfer of ANSI S3.4-2007, after Glasberg and "
       "Moore, 2006, as one minimum-phase FIR at the model rate: +0.0 dB at 1 kHz, +7.6 dB at 4 kHz, "
       "-10.4 dB at 8 kHz; the sound is taken as the free field's at the listener's head)"},
      {"chirp", "", Kind::flag, "",
       "run the gammachirp's level-dependent compensation filter on every channel at its centre "
       "frequency: the gammatone becomes a gammachirp whose asymmetry follows the channel's level"},
      {"chirp_filter", "", Kind::text, "NAME",
       "the filter chirp runs: gammachirp (default: matched to the filterbank's bandwidth, its chirp "
       "parameter bounded, finite for any level) or chirpcascade (the plug-in's kernel as it is, whose level "
       "feedback can run away on a loud sound); needs chirp"},
      {"loops", "ms", Kind::numbers, "MS,...",
       "time constants of the adaptation loops in ms (milliseconds), one loop each, at most 32 of them, "
       "each from 1 to 86400000 (one day) (default: 5,50,129,253,500); loop coefficient exp(-1/(tau fs))"},
      {"limit", "", Kind::number, "FACTOR",
       "the overshoot limiter of Dau, Kollmeier and Kohlrausch (1997), after Muenkner (1993), on each "
       "adaptation loop after the envelope (model dau1996): a loop's output above its steady-state range "
       "is compressed below FACTOR times the loop's input range, so that onsets stay bounded; 10 is the "
       "value commonly used (default: 0, no limiter). Not for the loops after the hair cell"},
      {"skip", "", Kind::texts, "STAGE,..", "leave out adaptstage, deadtime or softclip"},
      {"stop", "", Kind::text, "STAGE",
       "the last stage to run: phasorfilter, gammachirp or chirpcascade, ihclowpass, haircell, adaptstage, "
       "deadtime or softclip (default: the last of them)"},
      {"save", "", Kind::texts, "NAME,...",
       "the outputs kept: x, the chirp's level track (gammachirp_level or chirpcascade_level) and the names "
       "of stages that run (default: all of them); "
       "none: none"},
      {"frames", "ms", Kind::number, "MS",
       "keep each output's per-channel mean over frames of MS ms (the RMS for x and the filterbank "
       "stages), computed as the sound streams, in place of every sample; MS above 0 and at most "
       "86400000 (one day)"},
      {"hop", "ms", Kind::number, "MS",
       "the step from one frame to the next in ms (default: the frame length), above 0 and at most "
       "86400000"},
      {"float32", "", Kind::flag, "", "keep the outputs in single precision"},
      {"compress", "", Kind::flag, "", "deflate the saved outputs (HDF5's zlib filter)"},
      {"block", "samples", Kind::whole, "N",
       "samples per block of the engine, from 1 to 1048576 (default: 4000); the results do not depend on "
       "it, memory grows with it"},
      {"non_finite", "", Kind::text, "zero",
       "take samples that are NaN or infinite as 0 (silence); without it a sound holding any is refused, "
       "with where the first one is"},
      {"keep_non_finite", "", Kind::flag, "",
       "go on when a stage's output becomes NaN or infinite (as the chirp's level feedback can on a loud "
       "sound), with a warning and the outputs marked; without it the run fails, naming the stage, the "
       "channel's fc and the time of the first such value"},
      {"threads", "", Kind::whole, "N",
       "threads that run blocks of channels at once, from 1 to 1024 (default: one per core, never more "
       "than the channels); the results do not depend on it. More than the cores this process may run on "
       "(its CPU affinity) take turns, with a warning",
       Scope::chain},
      {"fast_maths", "", Kind::flag, "",
       "chirpcascade's and softclip's functions as vector functions, a few ulps from the exact values (see "
       "docs/developing.md; gammachirp runs its exact functions either way); not the default",
       Scope::chain},
      {"deadtime", "", Kind::flag, "",
       "run the deadtime stage after the hair cell's chain, as model nerve does (default: as the model "
       "says); false, or skip deadtime: none"},
      {"spikes", "", Kind::whole, "N",
       "spike trains of N fibres per channel, from 1 to 1000 (default: none), of the hair cell's fibre type: "
       "each fibre a renewal process on the firing probability before the dead time, with its 1 ms "
       "absolute refractory period and then the relative refractory recovery of Carney (1993), "
       "1 - 0.5 exp(-t/1 ms) - 0.5 exp(-t/12.5 ms), t after the absolute period; needs a model that runs "
       "the hair cell (nerve, meddis1990, meddis1986). Kept as spike_times (s), spike_channel and "
       "spike_fibre, in time order"},
      {"seed", "", Kind::whole, "S",
       "the seed of the spike trains, from 0 to 2147483647 (default: 0): the same seed gives the same "
       "spikes, whatever the block and threads; needs spikes"},
      {"softclip", "", Kind::flag, "",
       "run the softclip stage after the hair cell's chain: with model nerve and loops 5,50,129,253,500, "
       "the chain that was the default before dau1996 (default: as the model says); false, or skip "
       "softclip: none"},
  };
  return table;
}

// Setting names use underscores and command options hyphens: full_scale becomes --full-scale.
std::string optionName(const std::string& name) {
  std::string option = "--" + name;
  std::replace(option.begin(), option.end(), '_', '-');
  return option;
}

// --- Values ---

Value Value::of(bool v) {
  // Each of these makers fills the one field that belongs to its form, and readers must look at
  // the form first. Among these overloads a string literal would choose bool, since a pointer
  // converts to bool more readily than to std::string, so text has to be passed as a std::string.
  Value value;
  value.form = Form::flag;
  value.flag = v;
  return value;
}

// Whole numbers travel as doubles too; wholeNumber later checks that there is no fraction.
Value Value::of(double v) {
  Value value;
  value.form = Form::number;
  value.number = v;
  return value;
}

Value Value::of(std::vector<double> v) {
  Value value;
  value.form = Form::numbers;
  value.numbers = std::move(v);
  return value;
}

Value Value::of(std::string v) {
  Value value;
  value.form = Form::text;
  value.text = std::move(v);
  return value;
}

Value Value::of(std::vector<std::string> v) {
  Value value;
  value.form = Form::texts;
  value.texts = std::move(v);
  return value;
}

// Holds its text just as the text form does, and the readers here treat the two alike; only the
// form records that it came from a command line.
Value Value::commandLine(std::string text) {
  Value value = of(std::move(text));
  value.form = Form::commandLine;
  return value;
}

// Numbers are written with shortest, so that a refusal shows the value exactly and not rounded:
// 1024.5 is not shown as 1024 or 1025.
std::string Value::shown() const {
  switch (form) {
    case Form::flag:
      return flag ? "true" : "false";
    case Form::number:
      return shortest(number);
    case Form::numbers: {
      std::vector<std::string> items;
      for (double v : numbers) items.push_back(shortest(v));
      return joined(items);
    }
    case Form::text:
    case Form::commandLine:
      return text;
    case Form::texts:
      return joined(texts);
  }
  // Reached only when form holds a value that has no case above. Leaving out a default lets the
  // compiler point to a new form that is not handled.
  return "";
}

// Reads the whole text or fails. strtod would skip leading white space, so that is refused first.
// It also takes "inf", "nan" and hexadecimal, so callers that need a finite number have to test
// for it, as number does. On "60dB" it returns false but has already set value to 60, so value
// must not be used after a failure.
bool readNumber(const std::string& text, double& value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  // Compares with the string's full size rather than looking for a terminating zero, so text with
  // a zero character inside it is refused as well.
  return end == text.c_str() + text.size();
}

// Empty items are kept, so that a stray comma is noticed and not dropped: "5,,50" gives "5", ""
// and "50", and "" gives one empty item. The result therefore holds at least one item.
std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    // After the last comma, comma is npos and the count comes out far too large; substr cuts it to
    // what is left. With a trailing comma, start equals the size, which substr allows and answers
    // with an empty item.
    items.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// v starts as the number field and is overwritten by readNumber when the value is text. Infinity
// and NaN are refused here, including text such as "1e999" that overflows, so callers can compare
// the result without caring about NaN.
double number(const std::string& name, const Value& value) {
  double v = value.number;
  const bool text = value.form == Value::Form::text || value.form == Value::Form::commandLine;
  if (!(value.form == Value::Form::number || (text && readNumber(value.text, v))) || !std::isfinite(v))
    takes(name, "a number", value.shown());
  return v;
}

// Both bounds are included. `what` should state the range in words, since the refusal shows it in
// place of the bounds.
double numberIn(const std::string& name, const Value& value, double low, double high,
                const std::string& what) {
  const double v = number(name, value);
  if (!(v >= low && v <= high)) takes(name, what, value.shown());
  return v;
}

// Text such as "1e3" is accepted as 1000, while 2.5 is refused. Every failure, whether form, range
// or fraction, gives the same message with the range in it.
int wholeNumber(const std::string& name, const Value& value, int low, int high, const std::string& unit) {
  double v = value.number;
  const bool text = value.form == Value::Form::text || value.form == Value::Form::commandLine;
  if (!(value.form == Value::Form::number || (text && readNumber(value.text, v))) ||
      !(v >= low && v <= high) || v != std::floor(v))
    takes(name,
          "a whole number" + (unit.empty() ? std::string() : " of " + unit) + " from " + std::to_string(low) +
              " to " + std::to_string(high),
          value.shown());
  // The range test above has to come first: converting a double that does not fit an int is
  // undefined behaviour. NaN fails that test too, as its comparisons are false.
  return static_cast<int>(v);
}

// --- The parser ---

Options parse(const Given& list) {
  // By name, the last of each.
  std::vector<std::pair<std::string, const Value*>> given;
  const std::vector<Setting>& table = settingTable();
  // The pointers kept in `given` point into the caller's list, which has to stay unchanged until
  // parse returns.
  for (const auto& entry : list) {
    const std::string& name = entry.first;
    const Value& value = entry.second;
    if (std::none_of(table.begin(), table.end(), [&](const Setting& s) { return name == s.name; })) {
      std::vector<std::string> names;
      for (const Setting& s : table) names.push_back(s.name);
      std::string all;
      for (std::size_t k = 0; k < names.size(); ++k)
        all += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
      throw Refusal("corti:setting", "there is no setting '" + name + "'; the settings are " + all);
    }
    // A repeated setting keeps its place and takes the later value, so level 60 followed by level
    // 70 runs at 70. The earlier value is no longer looked at, so it is not refused even if it is
    // malformed.
    const auto at = std::find_if(given.begin(), given.end(), [&](const auto& g) { return g.first == name; });
    if (at != given.end())
      at->second = &value;
    else
      given.emplace_back(name, &value);
  }
  // nullptr means that the setting was not given, which several steps below tell apart from one
  // given its default value.
  auto find = [&](const char* name) -> const Value* {
    for (const auto& [n, v] : given)
      if (n == name) return v;
    return nullptr;
  };

  // From here the settings are applied in the order of these steps, whatever order they were given
  // in. A step that reads o relies on the steps above it, so moving one can change results or let
  // a bad combination through.
  Options o;
  if (const Value* v = find("chirp")) o.settings.chirp = flagOf("chirp", *v);
  if (const Value* v = find("chirp_filter")) {
    const char* what = "gammachirp or chirpcascade";
    const std::string filter = wordOf("chirp_filter", *v, what);
    if (filter == "chirpcascade")
      o.settings.chirpFilter = chain::ChirpFilter::chirpcascade;
    else if (filter != "gammachirp")
      takes("chirp_filter", what, filter);
    // Tested on the flag set just above, so chirp has to be read first. Naming even the default
    // filter without chirp is refused, since it would have no effect.
    if (!o.settings.chirp) throw Refusal("corti:chirp_filter", "chirp_filter needs chirp");
  }
  if (const Value* v = find("ear")) {
    const char* what = "none or ansi2007";
    const std::string ear = wordOf("ear", *v, what);
    if (!chain::earNamed(ear, o.settings.ear)) takes("ear", what, ear);
  }
  if (const Value* v = find("float32")) o.float32 = flagOf("float32", *v);
  if (const Value* v = find("compress")) o.compress = flagOf("compress", *v);
  if (const Value* v = find("fast_maths")) o.settings.fastMaths = flagOf("fast_maths", *v);
  if (const Value* v = find("keep_non_finite")) o.keepNonFinite = flagOf("keep_non_finite", *v);
  // applyModel overwrites the hair cell, fibre, loops, deadtime, softclip and last stage, so it
  // must run before the settings that change those. The chirp, ear and fast_maths settings already
  // stored above are fields it leaves alone.
  if (const Value* v = find("model")) {
    const std::string model = wordOf("model", *v, presetNames());
    if (!applyModel(model, o.settings)) takes("model", presetNames(), model);
    o.model = model;
  }
  if (const Value* v = find("fibre")) {
    const std::string fibre = wordOf("fibre", *v, fibreNames());
    if (chain::fibreNamed(fibre) == nullptr) takes("fibre", fibreNames(), fibre);
    // An empty fibre after the preset marks a model without selectable constants. There are two
    // ways to get there, a hair cell with fixed constants (meddis1986) or no hair cell (dau1996),
    // and the message says which.
    if (o.settings.fibre.empty())
      refuse("fibre",
             "model " + o.model +
                 (o.settings.haircell ? " runs the hair cell's fixed constants" : " runs no hair cell") +
                 ": fibre chooses the constants of model nerve (meddis1990)");
    o.settings.fibre = fibre;
  }
  // After the preset, which they change.
  if (const Value* v = find("deadtime")) o.settings.deadtime = flagOf("deadtime", *v);
  if (const Value* v = find("softclip")) o.settings.softclip = flagOf("softclip", *v);
  // Waits until both flags are known, because either may be given alone. Giving false with such a
  // model is harmless and passes; when both are true, deadtime is the one named.
  if (!o.settings.haircell && (o.settings.deadtime || o.settings.softclip))
    refuse(o.settings.deadtime ? "deadtime" : "softclip",
           "model " + o.model +
               " ends at its adaptation loops, in model units: deadtime and softclip take "
               "firing from the hair cell");
  const Value* level = find("level");
  const Value* fullScale = find("full_scale");
  const Value* calibration = find("calibration");
  std::vector<std::string> calibrations;
  for (const char* name : {"level", "full_scale", "calibration"})
    if (find(name)) calibrations.push_back(name);
  // The three settings fill the same Calibration, so a second one would overwrite or mix with the
  // first. When all three are given, the message names the first two.
  if (calibrations.size() > 1)
    throw Refusal("corti:calibration",
                  calibrations[0] + " and " + calibrations[1] + " are two calibrations: give one of them");
  if (calibration) {
    if (wordOf("calibration", *calibration, "pascal") != "pascal")
      takes("calibration", "pascal", calibration->shown());
    o.calibration.pascal = true;
  }
  const std::string levels =
      "a level from " + format("%g", kMinDb) + " to " + format("%g", kMaxDb) + " dB SPL";
  // level fills in only the decibels, while full_scale replaces the whole Calibration. Its braces
  // depend on the fields being declared with the full-scale flag first and the decibels second.
  if (level) o.calibration.db = numberIn("level", *level, kMinDb, kMaxDb, levels);
  if (fullScale)
    o.calibration = Calibration{true, numberIn("full_scale", *fullScale, kMinDb, kMaxDb, levels)};
  if (const Value* v = find("save")) {
    const char* what = "x, gammachirp_level, chirpcascade_level, stage names or none";
    const std::vector<std::string> items = wordsOf("save", *v, what);
    // "none" counts only when it stands alone. saveGiven has to be kept beside the list, because
    // an empty list that was given means no outputs, while savedOutputs takes a list that was not
    // given as all of them. The names are checked at the end, once it is known what the chain
    // makes.
    o.save = items.size() == 1 && items[0] == "none" ? std::vector<std::string>{} : items;
    o.saveGiven = true;
  }
  if (const Value* v = find("block")) o.block = wholeNumber("block", *v, 1, kMaxBlock, "samples");
  if (const Value* v = find("threads")) {
    o.settings.threads = wholeNumber("threads", *v, 1, kMaxThreads);
    o.threadsGiven = true;
  }
  if (const Value* v = find("non_finite")) {
    const std::string how = wordOf("non_finite", *v, "zero");
    if (how != "zero") takes("non_finite", "zero", how);
    o.zeroNonFinite = true;
  }
  // Durations in ms: above 0, at most a day.
  const std::string day = "above 0 ms and at most " + format("%.0f", kMaxMs) + " ms (one day)";
  const Value* frames = find("frames");
  // numberIn includes its bounds, so the smallest positive double as the lower one expresses
  // "above 0": 0 is refused and any positive length passes.
  if (frames)
    o.frameMs = numberIn("frames", *frames, std::numeric_limits<double>::denorm_min(), kMaxMs,
                         "a frame length " + day);
  if (const Value* v = find("hop")) {
    // hop is refused rather than ignored without frames. When it is left out, rowsOf and
    // settingsText take the frame length as the step.
    if (!frames) throw Refusal("corti:hop", "hop needs frames");
    o.hopMs = numberIn("hop", *v, std::numeric_limits<double>::denorm_min(), kMaxMs, "a step " + day);
  }
  if (const Value* v = find("rate")) {
    // 0 is allowed and stands for the sound's own rate, as rates looks at this field only when it
    // is above 0.
    o.rate = number("rate", *v);
    if (!(o.rate >= 0 && o.rate <= kMaxRate))
      takes("rate", "a model rate in Hz from 0 (the sound's own) to " + format("%.0f", kMaxRate), v->shown());
  }
  if (const Value* v = find("channels")) o.settings.nChannels = wholeNumber("channels", *v, 1, kMaxChannels);
  // low and high are only checked to be finite numbers here. Their range depends on the rate of
  // each sound, so settingsAt checks it, and highGiven tells it not to replace high with the
  // default for the rates.
  if (const Value* v = find("low")) o.settings.fLow = number("low", *v);
  if (const Value* v = find("high")) {
    o.settings.fHigh = number("high", *v);
    o.highGiven = true;
  }
  if (const Value* v = find("loops")) {
    const std::string what = "time constants in ms (milliseconds), from " + format("%g", kMinLoopMs) +
                             " to " + format("%.0f", kMaxMs) + " ms (one day)";
    const std::vector<Value> items = numbersOf("loops", *v, what);
    // Counted before the items are read, so a list that is too long is refused for its length
    // whatever its items are.
    if (items.size() > kMaxLoops)
      refuse("loops", "loops takes at most " + std::to_string(kMaxLoops) + " time constants, got " +
                          std::to_string(items.size()));
    // The given list replaces the preset's loops and is not added to them. An empty list leaves
    // none, which is what skip adaptstage does. The settings hold seconds, hence the division: 5
    // ms is stored as 0.005.
    o.settings.loops.clear();
    for (const Value& item : items)
      o.settings.loops.push_back(numberIn("loops", item, kMinLoopMs, kMaxMs, what) / 1000);
  }
  // Comes after loops, deadtime and softclip so that leaving a stage out wins: loops 5,50 together
  // with skip adaptstage runs no loops. Skipping a stage that the model does not run is accepted
  // and changes nothing.
  if (const Value* v = find("skip")) {
    const char* what = "adaptstage, deadtime or softclip";
    for (const std::string& item : wordsOf("skip", *v, what)) {
      if (item == "adaptstage")
        o.settings.loops.clear();
      else if (item == "deadtime")
        o.settings.deadtime = false;
      else if (item == "softclip")
        o.settings.softclip = false;
      else
        takes("skip", what, item);
    }
  }
  // Only the number is checked here, with the largest finite double standing for no upper bound.
  // Whether a limiter suits the chain is asked below, through limitProblem.
  if (const Value* v = find("limit")) {
    o.settings.limit =
        numberIn("limit", *v, 0, std::numeric_limits<double>::max(), "0 (no limiter) or a limiting factor");
  }
  if (const Value* v = find("stop")) {
    const std::string what = "a stage name (" + stageNames() + ")";
    const std::string name = wordOf("stop", *v, what);
    Stage stop;
    if (!chain::stageNamed(name, stop)) takes("stop", what, name);
    // Has to follow the model, loops and skip, which decide what runs: stop deadtime is a known
    // name but is refused after skip deadtime.
    const auto run = chain::stages(o.settings);
    if (std::find(run.begin(), run.end(), stop) == run.end())
      refuse("stop", "stop " + name + " names a stage that does not run");
    o.settings.last = stop;
  }
  if (const Value* v = find("spikes")) {
    o.spikes = wholeNumber("spikes", *v, 1, kMaxFibres);
    // Asked again because stop may have shortened the chain. Model nerve with stop ihclowpass ends
    // before the hair cell, and so has no firing probability to draw spikes from.
    const auto run = chain::stages(o.settings);
    if (std::find(run.begin(), run.end(), Stage::haircell) == run.end())
      refuse("spikes",
             "model " + o.model +
                 " runs no hair cell up to its last stage: spikes are drawn from the hair cell's firing "
                 "probability (model nerve, meddis1990 or meddis1986)");
  }
  if (const Value* v = find("seed")) {
    o.seed = wholeNumber("seed", *v, 0, std::numeric_limits<int>::max());
    // spikes is at least 1 when given, so 0 here means that it was not. This test has to stay
    // below the step that reads spikes.
    if (o.spikes == 0) throw Refusal("corti:seed", "seed needs spikes");
  }
  // A model rate the stages cannot run at, before any sound.
  if (o.rate > 0) checkRate(o.settings, o.rate, "");
  // limitProblem returns the reason in words, or empty text when there is none. It is asked this
  // late because the model, loops and skip have all had their say by now.
  const std::string limit = chain::limitProblem(o.settings);
  if (!limit.empty()) refuse("limit", limit);
  // Two different refusals follow: for a name that is no output at all, and for a real output that
  // this chain does not make, such as softclip with model dau1996.
  const std::vector<Output> made = chain::outputs(o.settings);
  for (const std::string& item : o.save) {
    Output output;
    if (!chain::outputNamed(item, output))
      takes("save", "x, gammachirp_level, chirpcascade_level, stage names or none", item);
    if (std::find(made.begin(), made.end(), output) == made.end())
      refuse("save", "save " + item + " names an output that this chain does not make");
  }
  return o;
}

// --- What the settings mean ---

namespace {

// What each preset is for and where its model comes from; its stages and units are those
// applyModel gives.
struct Preset {
  // The braces in the table below fill these fields by position. A preset with measured rows but
  // no `same` therefore needs an explicit nullptr in third place, or its rows' name would be taken
  // for an alias.
  const char* name;
  const char* source;
  const char* same = nullptr;      // the preset this name stands for, when it is another's
  const char* measured = nullptr;  // its rows in corti validate's report
};
// The order here is the order of the names in messages and in presetList. A new name needs either
// a branch in applyModel or an entry in `same` that leads to one; text alone makes it known to the
// lists but not to parse.
constexpr Preset kPresets[] = {
    {"nerve",
     "meddis1990, by its old name: auditory-nerve firing of one fibre type (fibre: high, medium or low "
     "spontaneous rate)"},
    {"meddis1990",
     "auditory-nerve firing of one fibre type: the hair cell of Meddis, Hewitt and Shackleton (1990), J. "
     "Acoust. Soc. Am. 87, 1813-1816, with the rates of its Table I (replenishment raised so that the "
     "rate recovers after a tone as Harris and Dallos, 1979, measured) and each type's offset B and "
     "firing-rate constant h fitted to its spontaneous rate (Liberman 1978) and saturation (Sachs and "
     "Abbas 1974), after an inner-hair-cell low-pass that limits phase locking as Johnson (1980) "
     "measured, then dead time",
     nullptr, "nerve"},
    {"meddis1986",
     "the Meddis hair cell with its fixed constants and dead time: auditory-nerve firing (Meddis 1986, "
     "1988); the nerve of earlier releases"},
    {"perception", "the adaptation-loop model (the default)", "dau1996"},
    {"dau1996",
     "the adaptation-loop model: Dau, Puschel and Kohlrausch (1996), J. Acoust. Soc. Am. 99, "
     "3615-3622",
     nullptr, "dau1996"},
};

}  // namespace

// Gives false for an unknown name, but by then it has already reset the front-end fields, so the
// settings must not be used after a failure. What a preset does not decide, such as the channels,
// range, ear, chirp and limit, is left as it was.
bool applyModel(const std::string& given, chain::Settings& settings) {
  // An alias is followed in one pass over the table, so "perception" becomes "dau1996". An alias
  // of an alias would be followed only if the second came later in the table, so `same` should
  // name a preset that stands for itself.
  std::string name = given;
  for (const Preset& preset : kPresets)
    if (name == preset.name && preset.same) name = preset.same;
  // The hair cell's front end unless the preset takes the envelope.
  settings.haircell = true;
  // Everything that only some branches set is cleared first, so that the result does not depend on
  // the preset applied before.
  settings.halfwave = false;
  settings.lowpass = 0;
  settings.lowerLimit = 0;
  settings.ihcOrder = 0;
  settings.ihcCorner = 0;
  settings.fibre.clear();
  if (name == "nerve" || name == "meddis1990") {
    settings.ihcOrder = chain::kIhcOrder;
    settings.ihcCorner = chain::kIhcCorner;
    // The default fibre type is whichever chain::fibres() lists first, so changing that order
    // changes what model nerve runs. A fibre that is not empty also tells parse that the fibre
    // setting may be used.
    settings.fibre = chain::fibres().front().name;
    settings.loops.clear();
    settings.deadtime = true;
    settings.softclip = false;
  } else if (name == "meddis1986") {
    settings.loops.clear();
    settings.deadtime = true;
    settings.softclip = false;
  } else if (name == "dau1996") {
    // The envelope replaces the hair cell: half-wave rectification, a low-pass and a floor feed
    // the loops. The floor is set together with the loops because the model units that units
    // describes are computed from both.
    settings.haircell = false;
    settings.halfwave = true;
    settings.lowpass = chain::kEnvelopeCorner;
    settings.lowerLimit = chain::kAbsoluteThreshold;
    settings.loops = chain::kLoopTimeConstants;
    settings.deadtime = false;
    settings.softclip = false;
  } else {
    return false;
  }
  // The far end of the chain, so nothing is cut short. Stages that are switched off are still left
  // out, and dau1996 ends at its adaptation loops. stop moves this later.
  settings.last = Stage::softclip;
  return true;
}

// For names taken from kPresets: the result of applyModel is not looked at, so an unknown name
// would not be reported.
chain::Settings presetSettings(const std::string& name) {
  chain::Settings settings;
  applyModel(name, settings);
  return settings;
}

std::string presetNames() {
  std::vector<std::string> names;
  for (const Preset& preset : kPresets) names.push_back(preset.name);
  return listed(names);
}

// The stages, constants and units come from the settings that applyModel really makes, so this
// text follows a changed preset by itself. Only the descriptions of the sources are written by
// hand.
std::string presetList() {
  std::string text;
  for (const Preset& preset : kPresets) {
    if (preset.same) {
      text += std::string(preset.name) + "\n  the same as " + preset.same + ": " + preset.source + "\n";
      continue;
    }
    const chain::Settings s = presetSettings(preset.name);
    // The filterbank's design is put first by hand, and the stages that chain::stages gives follow
    // it.
    std::string stageList = "gammatonedesign";
    for (Stage stage : chain::stages(s)) {
      stageList += std::string(", ") + chain::name(stage);
      if (stage == Stage::lowpass) stageList += " (" + format("%g", s.lowpass) + " Hz)";
      if (stage == Stage::ihclowpass)
        stageList += " (" + std::to_string(s.ihcOrder) + " first-order low-passes at " +
                     format("%g", s.ihcCorner) + " Hz)";
      if (stage == Stage::haircell && !s.fibre.empty()) stageList += " (fibre " + s.fibre + ")";
      if (stage == Stage::floor) stageList += " (" + format("%g", s.lowerLimit) + ")";
      if (stage == Stage::adaptstage) {
        stageList += " (";
        // Loop time constants are held in seconds and shown in ms, as they are given: 0.005 is
        // printed as 5.
        for (std::size_t k = 0; k < s.loops.size(); ++k)
          stageList += (k ? "," : "") + format("%g", s.loops[k] * 1000);
        stageList += " ms)";
      }
    }
    std::string fibres;
    if (!s.fibre.empty())
      for (const chain::Fibre& f : chain::fibres())
        fibres += (fibres.empty() ? "\n  fibre: " : ", ") + std::string(f.name) + " (spontaneous rate " +
                  f.spontaneous + ")";
    text += std::string(preset.name) + "\n  stages: " + stageList +
            "\n  output: " + units(chain::outputOf(chain::stages(s).back()), s) + fibres +
            "\n  model: " + preset.source + "\n";
    if (preset.measured)
      text += "  measured by corti validate (docs/validation/report.md), beside the papers:\n" +
              measuredLines(preset.measured, "    ");
  }
  text +=
      "chirp (the setting, on the filterbank of any preset)\n  measured by corti validate, beside the "
      "papers:\n" +
      measuredLines("chirp", "    ");
  text +=
      "ear (the setting, before the filterbank of any preset; none by default)\n  measured by corti "
      "validate, beside the tables:\n" +
      measuredLines("ear", "    ");
  return text;
}

// These outputs still swing with the sound's waveform, and a plain mean over a frame would largely
// cancel, so units says RMS for them and mean for the others. The words have to agree with how the
// frames are really reduced.
bool waveform(Output output) {
  return output == Output::x || output == Output::phasorfilter || output == Output::chirpcascade ||
         output == Output::gammachirp || output == Output::ihclowpass;
}

// `frames` changes only the opening words; the unit is the same for a frame as for a sample. The
// settings matter because some stages have units that depend on the chain that ran.
std::string units(Output output, const chain::Settings& settings, bool frames) {
  const std::size_t loops = settings.loops.size();
  std::string text =
      frames ? (waveform(output) ? "RMS over each frame, " : "mean over each frame, ") : std::string();
  switch (output) {
    case Output::x:
      return text + "hair-cell input units: an RMS of 1 is 10 dB SPL";
    case Output::phasorfilter:
    case Output::chirpcascade:
    case Output::gammachirp:
      return text + "hair-cell input units (an RMS of 1 is 10 dB SPL), 0 dB gain at each fc";
    case Output::chirpcascade_level:
      return text + "dB";
    case Output::gammachirp_level:
      return text +
             "dB SPL: the channel's smoothed output level, a tone's level at its fc (the chirp parameter "
             "follows it)";
    case Output::ihclowpass:
      return text + "hair-cell input units (an RMS of 1 is 10 dB SPL), low-passed";
    case Output::haircell:
      // The resting value is computed from the settings, so it follows the fibre type that was
      // chosen.
      return text + "cleft contents, " + format("%.6g", chain::restingCleft(settings)) + " at rest" +
             (settings.fibre.empty() ? "" : " (fibre " + settings.fibre + ")");
    case Output::halfwave:
    case Output::lowpass:
    case Output::floor:
      return text + "envelope units: an RMS of 1 is " + format("%g", chain::kEnvelopeLevel) + " dB SPL";
    case Output::adaptstage:
      // The loops have two units. Without the hair cell their output y is mapped so that the
      // resting value gives 0 and 1 gives 100: with a rest of 0.2, for example, y = 0.6 gives 100
      // x 0.4 / 0.8 = 50. After the hair cell it is simply relative to rest.
      if (!settings.haircell) {
        const chain::ModelUnits mu = chain::modelUnits(settings.lowerLimit, loops);
        return text + "model units (MU) after " + std::to_string(loops) + " adaptation loop" +
               (loops == 1 ? "" : "s") + ": 100 (y - " + format("%.6g", mu.rest) + ") / (1 - " +
               format("%.6g", mu.rest) + "), 0 at the floor, 100 for an input held at 1 (100 dB SPL)" +
               (settings.limit != 0
                    ? "; onsets bounded by the overshoot limiter, factor " + format("%g", settings.limit)
                    : "");
      }
      return text + "activity relative to rest after " + std::to_string(loops) + " adaptation loop" +
             (loops == 1 ? "" : "s") + ", 1 at rest";
    case Output::deadtime:
      return text + "firing probability per sample (times fs: spikes per second)";
    case Output::softclip:
      return text + "dimensionless: tanh(firing rate x 1 ms), 0 to 1";
  }
  return "";
}

// Rounds to the nearest sample but gives at least 1, since a frame or hop of no samples could not
// advance: 10 ms at 44100 Hz is 441 samples, and 0.01 ms at 16000 Hz is 0.16 and so becomes 1. The
// upper bound of 2^53, up to which a double holds every whole number, keeps the conversion in
// range.
std::size_t samplesIn(double ms, double fs) {
  constexpr double kMost = 0x1p53;
  const double n = std::round(ms / 1000 * fs);
  return static_cast<std::size_t>(n >= 1 ? std::min(n, kMost) : 1.0);
}

// Goes through what the chain makes rather than the list that was given, so the outputs come in
// the chain's order and a name given twice counts once.
std::vector<Output> savedOutputs(const Options& o) {
  const std::vector<Output> made = chain::outputs(o.settings);
  if (!o.saveGiven) return made;
  std::vector<Output> saved;
  for (Output output : made)
    if (std::find(o.save.begin(), o.save.end(), chain::name(output)) != o.save.end()) saved.push_back(output);
  return saved;
}

// A one-line record of a run. It prints high as it stands in o, so the value that settingsAt
// chooses for a sound appears only when the caller has stored it there first.
std::string settingsText(const Options& o, double fs, double fsSound) {
  const chain::Settings& s = o.settings;
  std::string loops;
  for (double tau : s.loops) loops += (loops.empty() ? "" : ",") + format("%g", tau * 1000);
  std::string saved;
  for (Output output : savedOutputs(o))
    saved += (saved.empty() ? "" : ",") + std::string(chain::name(output));
  // Parts that are off are mostly left out, so the line grows only with what was changed. Each
  // choice needs its own parentheses, because + binds more tightly than ?: does. pascal is tested
  // before full scale, in the same order as in calibrate.
  std::string text =
      "model=" + o.model + " channels=" + std::to_string(s.nChannels) + " low=" + format("%g", s.fLow) +
      " high=" + format("%g", s.fHigh) +
      (s.ear != chain::Ear::none ? std::string(" ear=") + chain::name(s.ear) : std::string()) +
      " chirp=" + (s.chirp ? chain::name(s.chirpFilter) : "no") +
      (s.ihcOrder > 0 ? " ihclowpass=" + std::to_string(s.ihcOrder) + "x" + format("%g", s.ihcCorner) : "") +
      (s.fibre.empty() ? "" : " fibre=" + s.fibre) +
      (s.haircell ? std::string()
                  : std::string(" haircell=no halfwave=") + (s.halfwave ? "yes" : "no") +
                        " lowpass=" + format("%g", s.lowpass) + " floor=" + format("%g", s.lowerLimit)) +
      " loops=" + (loops.empty() ? "none" : loops) + (s.limit != 0 ? " limit=" + format("%g", s.limit) : "") +
      " deadtime=" + (s.deadtime ? "yes" : "no") + " softclip=" + (s.softclip ? "yes" : "no") +
      " stop=" + chain::name(chain::stages(s).back()) +
      (o.calibration.pascal      ? std::string(" calibration=pascal")
       : o.calibration.fullScale ? " full-scale=" + format("%g", o.calibration.db)
                                 : " level=" + format("%g", o.calibration.db)) +
      " save=" + saved + " fs=" + format("%g", fs);
  // Written only when the sound was resampled; an fsSound of 0 leaves it out as well.
  if (fsSound > 0 && fsSound != fs) text += " fs_sound=" + format("%g", fsSound);
  if (o.frameMs > 0)
    text += " frames=" + format("%g", o.frameMs) + " hop=" + format("%g", o.hopMs > 0 ? o.hopMs : o.frameMs);
  if (o.float32) text += " float32";
  if (o.zeroNonFinite) text += " non-finite=zero";
  if (o.keepNonFinite) text += " keep-non-finite";
  if (o.spikes > 0) text += " spikes=" + std::to_string(o.spikes) + " seed=" + std::to_string(o.seed);
  return text;
}

// --- Checks on a sound ---

namespace {

// Two wordings for two places in a sentence: "sound a.wav has ..." and "... of a.wav". A sound
// without a name is "the sound" in both.
std::string soundNamed(const std::string& sound) { return sound.empty() ? "the sound" : "sound " + sound; }
std::string ofSound(const std::string& sound) { return sound.empty() ? "the sound" : sound; }

}  // namespace

std::size_t Rates::samples(std::size_t n) const { return resample::length(n, sound, model); }

// Three outcomes: a rate that was given is taken as it is, a sound whose own rate suits the stages
// keeps it, and otherwise the sound goes up to a higher rate, with a warning. Only the last sets
// why and warning.
Rates rates(const Options& o, double fs, const std::string& sound) {
  // Written as a negated positive test so that NaN, which fails every comparison, is refused
  // together with zero, negative and infinite rates.
  if (!(fs > 0 && std::isfinite(fs)))
    throw Refusal("corti:fs", "the sampling rate of " + ofSound(sound) +
                                  " must be a positive finite number of Hz, got " + shortest(fs));
  Rates r;
  r.sound = r.model = fs;
  if (o.rate > 0) {
    r.model = o.rate;
    return r;
  }
  const std::string why = chain::rateProblem(fs, o.settings);
  if (why.empty()) return r;
  // Takes the first suitable rate, which is the lowest as long as kModelRates is in rising order,
  // and skips those not above the sound's own. With model nerve, whose low-pass needs more than
  // 15000 Hz, a sound at 8000 Hz goes to 16000 Hz.
  for (double up : kModelRates)
    if (up > fs && chain::rateProblem(up, o.settings).empty()) {
      r.model = up;
      // Keeps the reason up to its first semicolon, so that the advice of this warning can follow
      // it. Without a semicolon find gives npos and the whole text stays.
      r.why = why.substr(0, why.find(';'));
      r.warning = (sound.empty() ? std::string() : "sound " + sound + " ") + "resampled from " +
                  format("%g", fs) + " Hz to " + format("%g", up) + " Hz: " + r.why +
                  "; give rate to choose the model rate";
      break;
    }
  // When no listed rate will do, the model rate is still the sound's own and nothing is said here;
  // settingsAt then meets the problem again in checkRate and refuses the sound.
  return r;
}

chain::Settings settingsAt(const Options& o, const Rates& r, const std::string& sound) {
  const double fs = r.model;
  chain::Settings s = o.settings;
  // The lower of the two rates counts because resampling upwards adds no content: a sound at 8000
  // Hz run at 16000 Hz gets 0.4 x 8000 = 3200 Hz as its highest channel, not 6400.
  if (!o.highGiven) s.fHigh = chain::defaultHigh(std::min(r.sound, r.model));
  // low may equal high, but high must stay strictly below half the model rate: 8000 Hz is refused
  // at a rate of 16000 Hz. The negated form also catches NaN.
  if (!(s.fLow > 0 && s.fLow <= s.fHigh && s.fHigh < fs / 2))
    throw Refusal("corti:range",
                  "frequency range " + format("%g", s.fLow) + " to " + format("%g", s.fHigh) +
                      " Hz: low and high must satisfy 0 < low <= high < fs/2 = " + format("%g", fs / 2) +
                      " Hz of " + (r.resampled() ? "the model rate" : ofSound(sound)));
  checkRate(s, fs, sound);
  return s;
}

// Holds a stream to the sound's own rate, whether the other rate was asked for or chosen by rates.
// In the second case why holds the reason and opens the message.
void checkStreamRate(const Rates& r) {
  if (!r.resampled()) return;
  const std::string resample =
      "resample the sound to " + format("%g", r.model) + " Hz first, or run it whole (which resamples it)";
  throw Refusal("corti:rate", (r.why.empty() ? std::string() : r.why + "; ") +
                                  "a stream runs at its sound's own rate, " + format("%g", r.sound) +
                                  " Hz, and cannot be resampled: " + resample);
}

// parse calls this with no sound name, before any sound is known, and settingsAt calls it again
// for each sound with its name.
void checkRate(const chain::Settings& settings, double fs, const std::string& sound) {
  const std::string why = chain::rateProblem(fs, settings);
  if (!why.empty()) throw Refusal("corti:rate", (sound.empty() ? "" : "sound " + sound + ": ") + why);
}

// To be asked after blocks have run, since it reports what the engine has met. Without
// keep_non_finite it throws; with it, the same description comes back as a warning. Channel and
// sample are counted from 0 in the engine and from 1 in the text, while the time uses the count
// from 0, so the very first sample is at 0 s.
std::string checkStages(const chain::Engine& engine, const std::string& sound, const Options& o) {
  chain::NonFinite first;
  if (!engine.nonFinite(first)) return "";
  const double fs = engine.fs();
  const std::string what = std::string("the ") + chain::name(first.stage) + " output of " + ofSound(sound) +
                           " became NaN or infinite, first in channel " + std::to_string(first.channel + 1) +
                           " (fc " + format("%.6g", engine.design().fc[first.channel]) + " Hz) at " +
                           format("%.6g", static_cast<double>(first.sample) / fs) + " s (sample " +
                           std::to_string(first.sample + 1) + ")";
  if (!o.keepNonFinite)
    throw Refusal("corti:diverged", what + ": give keep_non_finite to go on, with the outputs marked");
  return what + "; kept, as keep_non_finite asks";
}

// The count goes up only for a bad sample, and its value before that is 0 just once, which fixes
// `first`. For the samples 1, NaN, infinity it gives a count of 2 and first = 1. `first` means
// something only when the count is above 0.
NonFiniteSamples nonFiniteSamples(const double* v, std::size_t n) {
  NonFiniteSamples found;
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i]) && found.count++ == 0) found.first = i;
  return found;
}

// Counts before it changes anything, so the result describes the samples as they came. Clearing
// starts at the first bad one, and an array without any is not written to.
NonFiniteSamples zeroNonFinite(double* v, std::size_t n) {
  const NonFiniteSamples found = nonFiniteSamples(v, n);
  if (found.count)
    for (std::size_t i = found.first; i < n; ++i)
      if (!std::isfinite(v[i])) v[i] = 0;
  return found;
}

// `first` counts from 0 and fs is the rate those samples are at: 4410 at 44100 Hz is reported as
// sample 4411, at 0.1 s. The caller is expected to have set the samples to 0 itself when
// non_finite zero is given; this only words the warning.
std::string checkFinite(const std::string& sound, double fs, std::size_t nonFinite, std::size_t first,
                        const Options& o) {
  if (!nonFinite) return "";
  // One NaN would make the level, and so every output, NaN: such samples are refused, or
  // taken as silence when asked for.
  const std::string where = "the first at sample " + std::to_string(first + 1) + " (" +
                            format("%.6g", static_cast<double>(first) / fs) + " s)";
  if (!o.zeroNonFinite)
    throw Refusal("corti:nonfinite", soundNamed(sound) + " has " + std::to_string(nonFinite) + " sample" +
                                         (nonFinite == 1 ? "" : "s") + " that " +
                                         (nonFinite == 1 ? "is" : "are") + " NaN or infinite, " + where +
                                         ": give non_finite zero to take them as 0");
  return std::to_string(nonFinite) + " sample" + (nonFinite == 1 ? "" : "s") + " of " + ofSound(sound) +
         (nonFinite == 1 ? " was" : " were") + " NaN or infinite and taken as 0, " + where;
}

// The order decides which problem is reported: no samples, then samples that are not finite, then
// too few for the channels. The cast to an unsigned type is sound because parse lets through only
// 1 or more channels.
std::string checkSamples(const std::string& sound, double fs, std::size_t nSamples, std::size_t nonFinite,
                         std::size_t first, const Options& o) {
  if (nSamples == 0) throw Refusal("corti:empty", soundNamed(sound) + " holds no samples");
  const std::string warning = checkFinite(sound, fs, nonFinite, first, o);
  if (nSamples < static_cast<std::size_t>(o.settings.nChannels))
    throw Refusal("corti:short", soundNamed(sound) + " has " + std::to_string(nSamples) + " sample" +
                                     (nSamples == 1 ? "" : "s") + ", fewer than its " +
                                     std::to_string(o.settings.nChannels) +
                                     " channels: give a longer sound or fewer channels");
  return warning;
}

// Resampling downwards can leave too few samples although checkSamples passed: 100 samples at
// 44100 Hz are about 36 at 16000 Hz, fewer than 64 channels. A sound that is not resampled has
// been covered there already.
void checkModelSamples(const std::string& sound, const Rates& r, std::size_t nSamples, const Options& o) {
  const std::size_t n = r.samples(nSamples);
  if (!r.resampled() || n >= static_cast<std::size_t>(o.settings.nChannels)) return;
  throw Refusal("corti:short", soundNamed(sound) + " has " + std::to_string(n) + " sample" +
                                   (n == 1 ? "" : "s") + " at the model rate of " + format("%g", r.model) +
                                   " Hz, fewer than its " + std::to_string(o.settings.nChannels) +
                                   " channels: give a longer sound, fewer channels or a higher rate");
}

// Gives the factor for the samples and the level that results. With pascals or full scale the gain
// is the same for every sound and the level follows from the RMS; otherwise the level is the one
// asked for and the gain follows from the RMS.
Level calibrate(const Calibration& c, double rms, const std::string& sound) {
  Level l;
  l.silent = rms == 0;
  // Wider than the field of the same name in Calibration: here it means that the sound keeps its
  // own level, which is true of pascals too.
  l.fullScale = c.fullScale || c.pascal;
  if (c.pascal) {
    l.calibration = "sound pressure in pascals";
    // The gain that brings the reference pressure to 0 dB SPL, independent of this sound's RMS.
    l.gain = chain::levelGain(kPascalReference, 0);
    l.level = levelOfPascals(rms);
  } else if (c.fullScale) {
    l.calibration = "full scale " + format("%g", c.db) + " dB SPL";
    l.gain = chain::fullScaleGain(c.db);
    l.level = chain::fullScaleLevel(rms, c.db);
  } else {
    l.calibration = "RMS scaled to " + format("%g", c.db) + " dB SPL";
    l.gain = chain::levelGain(rms, c.db);
    l.level = l.silent ? -INFINITY : c.db;
  }
  // An RMS that is tiny but not 0 can need a gain beyond the range of a double. Refusing it here
  // keeps infinity from multiplying every sample.
  if (!std::isfinite(l.gain))
    throw Refusal("corti:quiet", soundNamed(sound) + " is too quiet to be scaled to " + format("%g", c.db) +
                                     " dB SPL: its RMS is " + format("%g", rms));
  // Silence is excepted because its level of minus infinity is right. Any other level that is not
  // finite comes from an RMS too large to be expressed.
  if (l.fullScale && !l.silent && !std::isfinite(l.level))
    throw Refusal("corti:loud",
                  soundNamed(sound) + " is too loud for " +
                      (c.pascal ? "pascals" : "full scale at " + format("%g", c.db) + " dB SPL") +
                      ": its RMS is " + format("%g", rms));
  return l;
}

// The inverse of levelOfPascals: every 20 dB is a factor of 10, so 0 dB gives the reference itself
// and 20 dB ten times it.
double pascalsAt(double db) { return kPascalReference * std::pow(10.0, db / 20); }

// Silence is answered directly, without taking the logarithm of 0.
double levelOfPascals(double rms) { return rms == 0 ? -INFINITY : 20 * std::log10(rms / kPascalReference); }

// Silence has to be handled first, since its level is minus infinity and would be printed as such.
// A level that was measured gets one decimal, while one that was asked for is shown as given.
std::string levelText(const Level& l) {
  if (l.silent)
    return l.fullScale ? "silent (every sample is 0)" : "silent (every sample is 0), so not scaled";
  if (l.fullScale) return "at " + format("%.1f", l.level) + " dB SPL RMS (" + l.calibration + ")";
  return "scaled to " + format("%g", l.level) + " dB SPL RMS";
}

// Frames of 10 ms with a hop of 5 ms at 16000 Hz give a length of 160, a hop of 80, a first row at
// 159 / 2 / 16000 = 0.00496875 s and a step of 0.005 s. fs and nSamples are those at the model
// rate. With frames, nSamples must be at least 1, as nSamples - 1 would wrap around at 0;
// checkSamples refuses empty sounds.
Rows rowsOf(const Options& o, double fs, std::size_t nSamples) {
  Rows r;
  if (o.frameMs > 0) {
    r.length = samplesIn(o.frameMs, fs);
    r.hop = samplesIn(o.hopMs > 0 ? o.hopMs : o.frameMs, fs);
    r.count = chain::frameCount(nSamples, r.length, r.hop);
    // The centre of the first frame.
    r.t0 = static_cast<double>(std::min(r.length, nSamples) - 1) / 2 / fs;
    // Taken from the hop in whole samples, not from the ms that were asked for, so that row times
    // do not drift: 1 ms at 22050 Hz is rounded to 22 samples, a step of about 0.99773 ms.
    r.step = static_cast<double>(r.hop) / fs;
  } else {
    // Without frames there is one row per sample, and the fields for frames keep their defaults.
    r.count = nSamples;
    r.step = 1 / fs;
  }
  return r;
}

// Gives the stored value that stands for silence and the factor that brings full scale to 1. For
// int16 the factor is 2^-15, so -32768 becomes -1 and 32767 just under 1; for uint8, 0 becomes (0
// - 128) / 128 = -1. Other widths and unsigned types are refused rather than given a guessed
// scale.
FixedPoint fixedPoint(bool isSigned, int bits, const std::string& type) {
  if (isSigned && (bits == 8 || bits == 16 || bits == 32)) return {0, std::ldexp(1.0, 1 - bits)};
  if (!isSigned && bits == 8) return {128, 1.0 / 128};
  throw Refusal("corti:sound", "samples of " + type +
                                   " are of no fixed-point format of sound files (int8, int16, int32 or "
                                   "uint8): give them as floating point, in any scale (with level) or "
                                   "with full scale at 1 (with full_scale)");
}

}  // namespace corti::job
