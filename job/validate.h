// The presets held to their papers' numbers: each row runs the chain of a preset, set by
// its settings' text, on generated stimuli (tones with raised-cosine ramps, clicks, noise
// from a fixed seed), measures one quantity from the outputs and sets it against the
// published value or range, with a tolerance. The rows are one table (rows()); adding a
// preset adds its rows there and nowhere else.
//
// Every stimulus is made at kRate in pascals by job/stimulus.h, as corti stimulus makes it,
// and run calibrated as pascals, so that a level in dB SPL is the stimulus's own.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "io/plot.h"
#include "job/analysis.h"
#include "job/settings.h"

namespace corti::job::validate {

// The sampling rate of every stimulus: 48 samples a millisecond, so that 1 ms frames hold
// whole periods of tones at whole multiples of 1 kHz.
inline constexpr double kRate = analysis::kRate;

// What one measuring function gives: named values, and the curves it measured (each a
// figure of the report, named by its file stem).
struct Measured {
  std::map<std::string, double> values;
  std::map<std::string, io::Plot> curves;
};
using Measure = Measured (*)(const Options&);

// One row of the table.
struct Row {
  const char* quantity;   // what is measured, in words with its unit
  const char* preset;     // the preset it holds to its papers
  const char* settings;   // the chain's settings as text: "model=nerve stop=phasorfilter chirp"
  Measure measure;        // one measuring function gives several rows, run once per settings
  const char* value;      // the name of the row's value among those it gives
  double low, high;       // the row holds when corti's value is within [low, high]
  const char* published;  // the published value or range, in words
  const char* tolerance;  // how far from it corti's value may be, in words
  const char* source;     // the paper
};

// Every row, preset by preset.
const std::vector<Row>& rows();
// The presets with rows, in the table's order.
std::vector<std::string> presets();

// The settings' text ("NAME=VALUE ..."; a flag alone, or NAME=true/false) as the settings'
// parser takes it: each setting by its name in the settings' table. Throws Refusal.
Options settingsOf(const std::string& text);

struct Outcome {
  const Row* row;
  std::string settings;  // as run: the row's and those added
  double value = 0;      // NaN when it could not be measured
  bool holds = false;
  std::string error;  // why it could not be measured, "" when it was
};

// Runs every row of `preset` ("": every row), each measuring function once for each text
// of settings, `more` (settings' text) added after each row's own. `progress` is told each
// row as it is done. Curves measured are in `curves`, by file stem.
struct Report {
  std::vector<Outcome> outcomes;
  std::map<std::string, io::Plot> curves;
  bool holds() const;  // every row holds
};
Report run(const std::string& preset, const std::string& more = "",
           const std::function<void(const Outcome&)>& progress = nullptr);

// A value as the table shows it, to 4 significant digits; "-" for NaN.
std::string shown(double value);
// The range [low, high] in words: "0.97 to 1.03", "at least 60", "at most 0.1".
std::string rangeText(double low, double high);
// The table as Markdown: quantity, preset, corti, published, tolerance (the range that
// holds), source, verdict; one line a row.
std::string markdown(const Report& report);
// The same as aligned text for a terminal.
std::string text(const Report& report);

}  // namespace corti::job::validate
