// corti stimulus: a calibrated stimulus in pascals (job/stimulus.h) into a WAV file of
// doubles, which corti chain takes with --calibration pascal.
#include "job/stimulus.h"

#include <cstdio>
#include <string>
#include <vector>

#include "io/outputs.h"
#include "tools/corti/commands.h"
#include "tools/corti/options.h"
#include "tools/corti/setting_options.h"

namespace corti::cli {
namespace {

std::string help() {
  std::string text =
      "usage: corti stimulus KIND [OPTIONS] -o FILE\n"
      "\n"
      "Writes a calibrated stimulus to FILE, a WAV file of doubles in pascals (an RMS of 20e-6\n"
      "Pa is 0 dB SPL), which nothing clips: corti chain FILE --calibration pascal runs it at\n"
      "its own level. Python's corti.stimulus.KIND(...) gives the same samples, its keywords\n"
      "these options' names. Levels are RMS (a click's peak-equivalent), with raised-cosine\n"
      "ramps at either end; the same --seed gives the same noise everywhere.\n"
      "\n"
      "kinds:\n"
      "  tone       a tone in sine phase\n"
      "  noise      Gaussian noise, white or pink, in a band when --band is given\n"
      "  click      a rectangular pulse\n"
      "  sam        a sinusoidally amplitude-modulated tone\n"
      "  harmonic   a harmonic complex of equal amplitudes, sine, cosine or Schroeder phase\n"
      "\n"
      "options:\n";
  for (const job::stimulus::Parameter& p : job::stimulus::parameterTable()) {
    std::string kinds;
    for (const std::string& kind : p.kinds) kinds += (kinds.empty() ? "" : ", ") + kind;
    text += optionHelp(job::optionName(p.name), p.value,
                       std::string(p.help) + (kinds.empty() ? "" : " [" + kinds + "]"));
  }
  text += optionHelp("-o", "FILE", "the WAV file written (required)");
  text += optionHelp("-h, --help", "", "this text");
  return text;
}

}  // namespace

int stimulus(const std::vector<std::string>& args) {
  const auto& table = job::stimulus::parameterTable();
  std::vector<std::string> texts(table.size());
  std::string file, folder;
  Parser parser("stimulus", help());
  parser.numbersAreArguments();
  for (std::size_t k = 0; k < table.size(); ++k) parser.option(job::optionName(table[k].name), texts[k]);
  parser.option("-o", file);
  parser.option("--plugins", folder);
  std::vector<std::string> arguments;
  if (!parser.parse(args, arguments)) return 0;
  if (arguments.empty()) throw UsageError("stimulus: which kind? tone, noise, click, sam or harmonic");
  if (arguments.size() > 1) throw UsageError("stimulus: unexpected argument '" + arguments[1] + "'");
  if (file.empty()) throw UsageError("stimulus: -o FILE is required");
  job::Given given;
  for (std::size_t k = 0; k < table.size(); ++k)
    if (parser.given(job::optionName(table[k].name)))
      given.emplace_back(table[k].name, job::Value::commandLine(texts[k]));
  job::stimulus::Request request;
  try {
    request = job::stimulus::parse(arguments[0], given);
  } catch (const job::Refusal& refusal) {
    throw UsageError(std::string("stimulus: ") + refusal.what());
  }
  // Written aside and put in place whole, as every command's outputs are.
  files::Outputs outputs({file});
  const std::vector<double> x = job::stimulus::make(request);
  job::stimulus::write(outputs.temporary(0), x, request.fs);
  outputs.commit();
  char line[256];
  std::snprintf(line, sizeof line,
                "corti stimulus: wrote %s: %s, %g s at %g Hz (%zu samples), %g dB SPL%s, in pascals\n",
                file.c_str(), request.kind.c_str(), request.duration, request.fs, x.size(), request.level,
                request.kind == "click" ? " peak-equivalent" : " RMS");
  std::fputs(line, stdout);
  return 0;
}

}  // namespace corti::cli
