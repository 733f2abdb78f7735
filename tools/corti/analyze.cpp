// corti analyze: the chain's responses to tones measured (job/analysis.h), as a table with
// the values read off, and with --picture their figure.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "io/neurogram.h"
#include "io/outputs.h"
#include "io/plot.h"
#include "job/analysis.h"
#include "tools/corti/commands.h"
#include "tools/corti/options.h"
#include "tools/corti/setting_options.h"

namespace corti::cli {
namespace {

// The chain's settings an analysis does not take: it makes its own stimuli in pascals at
// 48 kHz, and keeps no outputs.
const std::vector<std::string> kNotTaken = {"level",  "full_scale", "calibration", "rate",      "save",
                                            "frames", "hop",        "compress",    "non_finite"};

// Joins fixed prose, the rows optionHelp makes for the analysis's own options, and
// settings.help(), so the chain's part follows whatever the SettingOptions passed in describes.
// The defaults and ranges quoted in the text are typed by hand: a change to a default in
// job/analysis.h or to a check in analyze has to be repeated here.
std::string help(const SettingOptions& settings) {
  return "usage: corti analyze KIND [OPTIONS] [--picture FILE]\n"
         "\n"
         "Runs the chain on tones made in pascals at 48 kHz (as corti stimulus makes them: 300 ms\n"
         "with 2.5 ms ramps after 100 ms of silence, then 300 ms of silence) and measures its\n"
         "response: a rate is the last stage's output (deadtime's in spikes per second), the\n"
         "onset its highest 1 ms bin of the tone's first 20 ms, the sustained rate its mean\n"
         "over the tone's last 100 ms. Prints a table and the values read off; --picture FILE\n"
         "draws the figure (PNG, SVG or PDF by the name's ending). Python's corti.analysis\n"
         "gives the same numbers, and corti validate measures with the same code.\n"
         "\n"
         "kinds:\n"
         "  rate-level   sustained and onset rate against level at the channel nearest\n"
         "               --frequency; spontaneous rate, threshold (10 % of the rise), dynamic\n"
         "               range (10 to 90 %) and saturation read off\n"
         "  tuning       iso-rate tuning curves: for each channel the level at which a tone at\n"
         "               each of --frequencies first raises its sustained rate --criterion\n"
         "               above rest (100 ms tones after 20 ms); best frequency and threshold\n"
         "  excitation   every channel's sustained rate against its centre frequency\n"
         "  psth         the post-stimulus time histogram at the channel nearest --frequency\n"
         "  period       the period histogram over the tone's steady part (30 ms after its\n"
         "               onset to its end) and the vector strength\n"
         "\n"
         "options:\n" +
         optionHelp("--frequency", "HZ", "the tone's frequency (default: 1000)") +
         optionHelp("--level", "DB", "the tone's level in dB SPL (default: 60) [excitation, psth, period]") +
         optionHelp("--levels", "LOW,HIGH,STEP", "the levels swept (default: 0,100,5; tuning 0,100,10)") +
         optionHelp("--frequencies", "LOW,HIGH,N",
                    "N tone frequencies, log-spaced (default: 250,8000,11) [tuning]") +
         optionHelp("--criterion", "R",
                    "the rise above rest that is threshold, in the rate's units (default: 20) [tuning]") +
         optionHelp("--bin", "MS", "the PSTH's bin width in ms (default: 1) [psth]") +
         optionHelp("--bins", "N", "the period histogram's bins (default: 32) [period]") +
         optionHelp("--picture", "FILE", "also draw the figure to FILE") +
         "\nthe chain's settings, as corti chain takes them:\n" + settings.help();
}

std::string shown(double v) {
  if (std::isnan(v)) return "-";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4g", v);
  return buffer;
}

// LOW,HIGH,STEP (or N) as three numbers.
std::vector<double> three(const std::string& option, const std::string& text) {
  const std::vector<std::string> items = split(text);
  // Only the count and the form of the numbers are checked here. Order and range are left to the
  // callers, since the third number is a step for --levels but a whole count for --frequencies.
  if (items.size() != 3) throw UsageError("analyze: " + option + " takes three numbers, got '" + text + "'");
  std::vector<double> v;
  for (const std::string& item : items) v.push_back(number("analyze", option, item));
  return v;
}

}  // namespace

// Declared ahead so that analyze can call it. The last texts come unparsed because their defaults
// and checks belong to single branches, while frequency, level and levels arrive already checked.
static int run(const std::string& kind, const job::Options& o, const Parser& parser,
               const std::vector<double>& levels, double frequency, double level,
               const std::string& frequenciesText, const std::string& criterionText,
               const std::string& binText, const std::string& binsText, const std::string& picture);

// Settles everything that can be refused cheaply (the kind, the chain's settings, the common
// numbers, the picture's ending) before run starts the measuring. Bad usage leaves as UsageError,
// and the return value is 0 whenever no exception is thrown.
int analyze(const std::vector<std::string>& args) {
  // Made before the parser, whose help text is built from it. It then declares its options on that
  // parser and reads them back in finish, so it has to outlive both steps.
  SettingOptions settings("analyze", true, kNotTaken);
  std::string frequencyText, levelText, levelsText, frequenciesText, criterionText, binText, binsText,
      picture;
  Parser parser("analyze", help(settings));
  settings.declare(parser);
  // Each option is tied to a local string that parse fills in. The strings stay text until the
  // kind is known, and parser.given, not an empty string, tells whether an option was used.
  parser.option("--frequency", frequencyText);
  parser.option("--level", levelText);
  parser.option("--levels", levelsText);
  parser.option("--frequencies", frequenciesText);
  parser.option("--criterion", criterionText);
  parser.option("--bin", binText);
  parser.option("--bins", binsText);
  parser.option("--picture", picture);
  std::vector<std::string> arguments;
  // A false return means that nothing is left to run, which counts as success.
  if (!parser.parse(args, arguments)) return 0;
  if (arguments.empty())
    throw UsageError("analyze: which kind? rate-level, tuning, excitation, psth or period");
  if (arguments.size() > 1) throw UsageError("analyze: unexpected argument '" + arguments[1] + "'");
  const std::string kind = arguments[0];
  // run depends on this check: its final else branches take whatever is not named earlier, so a
  // kind added here without a branch there would be measured as a period histogram.
  if (kind != "rate-level" && kind != "tuning" && kind != "excitation" && kind != "psth" && kind != "period")
    throw UsageError("analyze: no analysis is named '" + kind +
                     "': rate-level, tuning, excitation, psth or period");
  const job::Options o = settings.finish(parser);
  // The upper bound is half the 48 kHz rate of the stimuli, the highest frequency that rate can
  // carry. The check applies whatever the kind, also for tuning, which takes its tones from
  // --frequencies instead.
  const double frequency = parser.given("--frequency") ? numberIn("analyze", "--frequency", frequencyText, 1,
                                                                  24000, "a frequency in Hz from 1 to 24000")
                                                       : job::analysis::kFrequency;
  const double level = parser.given("--level") ? numberIn("analyze", "--level", levelText, -100, 200,
                                                          "a level from -100 to 200 dB SPL")
                                               : job::analysis::kLevel;
  // Tuning starts from a coarser sweep than the other kinds, as it repeats the levels for each
  // tone frequency. An explicit --levels replaces the whole list for either.
  std::vector<double> levels = job::analysis::defaultLevels(kind == "tuning");
  if (parser.given("--levels")) {
    const std::vector<double> sweep = three("--levels", levelsText);
    // Written as the negation of what is allowed so that NaN is refused too, every comparison with
    // it being false. The step is tested before it divides. 0,100,5 makes 20 steps and passes;
    // 0,100,0.05 would make 2000 and is refused.
    if (!(sweep[2] > 0 && sweep[1] >= sweep[0] && (sweep[1] - sweep[0]) / sweep[2] <= 1000))
      throw UsageError(
          "analyze: --levels takes LOW,HIGH,STEP with LOW <= HIGH and at most 1000 steps, got '" +
          levelsText + "'");
    levels = job::analysis::sweep(sweep[0], sweep[1], sweep[2]);
  }
  // Checked before the measurement, so that a file ending no format matches is reported at once
  // and not after a long run.
  if (parser.given("--picture") && !io::pictureFormat(picture))
    throw UsageError("analyze: --picture " + picture + ": " + io::kPictureFormats);
  // The job code knows nothing of the command line and reports settings it cannot run as
  // job::Refusal. Here that becomes a usage error under the command's name, like the checks above.
  try {
    return run(kind, o, parser, levels, frequency, level, frequenciesText, criterionText, binText, binsText,
               picture);
  } catch (const job::Refusal& refusal) {
    throw UsageError(std::string("analyze: ") + refusal.what());
  }
}

// Each branch measures first and prints afterwards, so a refusal leaves no half-printed table on
// the console. Failures leave by exception; there is no other return value than 0.
static int run(const std::string& kind, const job::Options& o, const Parser& parser,
               const std::vector<double>& levels, double frequency, double level,
               const std::string& frequenciesText, const std::string& criterionText,
               const std::string& binText, const std::string& binsText, const std::string& picture) {
  // The picture is written aside and put in place whole, as every command's outputs are.
  std::unique_ptr<files::Outputs> outputs;
  if (!picture.empty()) outputs = std::make_unique<files::Outputs>(std::vector<std::string>{picture});
  // Filled by whichever branch runs, whether or not a picture was asked for.
  io::Plot figure;
  if (kind == "rate-level") {
    const job::analysis::RateLevel r = job::analysis::rateLevel(o, frequency, levels);
    // Both frequencies are shown because the channel is the nearest one the chain has, and its
    // centre seldom falls exactly on the tone.
    std::printf("rate-level function: %g Hz tone, channel at %.0f Hz; %s\n", r.frequency, r.fc,
                r.units.c_str());
    std::printf("%10s  %12s  %12s\n", "level (dB)", "sustained", "onset");
    // The levels and the two rates are parallel arrays with one entry per level. The widths repeat
    // those of the heading, so they must change together.
    for (std::size_t k = 0; k < r.levels.size(); ++k)
      std::printf("%10g  %12s  %12s\n", r.levels[k], shown(r.sustained[k]).c_str(),
                  shown(r.onset[k]).c_str());
    std::printf("spontaneous: %s\nthreshold: %s dB SPL\ndynamic range: %s dB\nsaturation: %s\n",
                shown(r.spontaneous).c_str(), shown(r.threshold).c_str(), shown(r.dynamicRange).c_str(),
                shown(r.saturation).c_str());
    figure = job::analysis::plot(r);
  } else if (kind == "tuning") {
    std::vector<double> frequencies = job::analysis::defaultFrequencies();
    if (parser.given("--frequencies")) {
      const std::vector<double> span = three("--frequencies", frequenciesText);
      // The cast to int below needs all of this: N from 1 to 200 fits, and the floor test refuses
      // a fraction such as 2.5 that the cast would silently cut to 2. A LOW above 0 is needed for
      // the logarithmic spacing, and NaN fails the comparisons.
      if (!(span[0] > 0 && span[1] >= span[0] && span[1] < 24000 && span[2] >= 1 && span[2] <= 200 &&
            span[2] == std::floor(span[2])))
        throw UsageError(
            "analyze: --frequencies takes LOW,HIGH,N with 0 < LOW <= HIGH < 24000 and N from 1 to 200, got "
            "'" +
            frequenciesText + "'");
      frequencies = job::analysis::logSpaced(span[0], span[1], static_cast<int>(span[2]));
    }
    const double criterion = parser.given("--criterion") ? number("analyze", "--criterion", criterionText)
                                                         : job::analysis::kCriterion;
    // Thresholds come back as one row per channel with one value per tone frequency, next to a
    // best frequency and best threshold for each channel.
    const job::analysis::Tuning t = job::analysis::tuningCurves(o, frequencies, levels, criterion);
    std::printf("iso-rate tuning curves: threshold (dB SPL) of a rise of %g above rest; %s\n", criterion,
                t.units.c_str());
    // The heading is printed in pieces because its width depends on the number of tones. With the
    // default 11 a line takes 10 + 11 * 10 + 24 = 144 characters, and the rows below use the same
    // widths.
    std::printf("%10s", "fc (Hz)");
    for (double f : t.frequencies) std::printf("  %8.0f", f);
    std::printf("  %10s  %10s\n", "best (Hz)", "threshold");
    for (std::size_t ch = 0; ch < t.fc.size(); ++ch) {
      std::printf("%10.0f", t.fc[ch]);
      // A NaN threshold prints as "-", which keeps the later columns under their headings.
      for (double v : t.thresholds[ch]) std::printf("  %8s", shown(v).c_str());
      std::printf("  %10s  %10s\n", shown(t.bestFrequency[ch]).c_str(), shown(t.bestThreshold[ch]).c_str());
    }
    figure = job::analysis::plot(t);
  } else if (kind == "excitation") {
    const job::analysis::Excitation e = job::analysis::excitationPattern(o, frequency, level);
    std::printf("excitation pattern: %g Hz tone at %g dB SPL; %s\n%10s  %12s\n", e.frequency, e.level,
                e.units.c_str(), "fc (Hz)", "sustained");
    for (std::size_t ch = 0; ch < e.fc.size(); ++ch)
      std::printf("%10.0f  %12s\n", e.fc[ch], shown(e.sustained[ch]).c_str());
    figure = job::analysis::plot(e);
  } else {
    // The lower bound is the length of one sample, 1000 / 48000 or about 0.021 ms at 48 kHz; a
    // narrower bin could hold no sample at all.
    const double bin = parser.given("--bin")
                           ? numberIn("analyze", "--bin", binText, 1000 / job::analysis::kRate, 1000,
                                      "a bin width in ms from one sample to 1000")
                           : job::analysis::kBinMs;
    const int bins = parser.given("--bins") ? wholeNumber("analyze", "--bins", binsText, 2, 1000)
                                            : job::analysis::kPeriodBins;
    // One measurement yields both histograms, so --bin and --bins are both read and checked for
    // either kind, and only the printing and the figure differ.
    const job::analysis::ToneResponse r = job::analysis::toneResponse(o, frequency, level, bin, bins);
    if (kind == "psth") {
      std::printf("PSTH: %g Hz tone at %g dB SPL, channel at %.0f Hz, %g ms bins; %s\n%10s  %12s\n",
                  r.frequency, r.level, r.fc, r.binMs, r.units.c_str(), "time (ms)", "rate");
      for (std::size_t k = 0; k < r.psth.size(); ++k)
        std::printf("%10g  %12s\n", r.time[k], shown(r.psth[k]).c_str());
      figure = job::analysis::psthPlot(r);
    } else {
      // Only "period" gets here, the other kinds having been dealt with or refused in analyze.
      std::printf("period histogram: %g Hz tone at %g dB SPL, channel at %.0f Hz; %s\n%10s  %12s\n",
                  r.frequency, r.level, r.fc, r.units.c_str(), "phase", "rate");
      for (std::size_t k = 0; k < r.period.phase.size(); ++k)
        std::printf("%10.4f  %12s\n", r.period.phase[k], shown(r.period.values[k]).c_str());
      std::printf("vector strength: %s\n", shown(r.period.vectorStrength).c_str());
      figure = job::analysis::periodPlot(r);
    }
  }
  if (!picture.empty()) {
    io::writePlot(picture, figure);
    std::printf("Wrote %s\n", picture.c_str());
  }
  return 0;
}

}  // namespace corti::cli
