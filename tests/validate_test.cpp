// corti validate: the rows that hold on today's presets, a changed model that fails, the
// settings' text of the rows, and the report with its figures.
#include "job/validate.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "io/plot.h"
#include "tests/support.h"

namespace corti::test {
namespace {

namespace fs = std::filesystem;
namespace validate = job::validate;

std::string fileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The filterbank's bandwidths and the adaptation-loop model's level code and forward
// masking are measured from the code and hold; every other row runs without an error,
// whether or not it holds on today's nerve and chirp.
TEST(Validate, FilterbankAndLevelCodeHoldAndEveryRowIsMeasured) {
  const validate::Report report = validate::run("");
  ASSERT_FALSE(report.outcomes.empty());
  for (const validate::Outcome& o : report.outcomes) {
    SCOPED_TRACE(o.row->quantity);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.holds, o.value >= o.row->low && o.value <= o.row->high);
    if (std::string(o.row->preset) == "dau1996") {
      EXPECT_TRUE(o.holds) << o.value;
    }
  }
  // A curve for each measurement.
  for (const char* name : {"gammatone-erb", "dau1996-level", "dau1996-forward-masking", "nerve-rate-level",
                           "nerve-pst", "nerve-phase-locking", "chirp-asymmetry", "chirp-peak"})
    EXPECT_EQ(report.curves.count(name), 1u) << name;
}

// The rows' settings as text, read by the settings' parser by name.
TEST(Validate, SettingsTextIsReadByName) {
  struct Case {
    const char* text;
    bool chirp;
    std::size_t loops;
    int channels;
  };
  for (const Case& c : {Case{"", false, 5, 64}, Case{"model=nerve chirp", true, 0, 64},
                        Case{"model=dau1996 chirp=false loops=5,50 channels=3", false, 2, 3}}) {
    SCOPED_TRACE(c.text);
    const job::Options o = validate::settingsOf(c.text);
    EXPECT_EQ(o.settings.chirp, c.chirp);
    EXPECT_EQ(o.settings.loops.size(), c.loops);
    EXPECT_EQ(o.settings.nChannels, c.channels);
  }
  struct Refused {
    const char* text;
    const char* message;
  };
  for (const Refused& r : {Refused{"nosuch=1", "no setting is named 'nosuch'"},
                           Refused{"channels", "channels needs a value: channels=VALUE"},
                           Refused{"chirp=maybe", "chirp takes true or false, got 'maybe'"},
                           Refused{"channels=0", "channels takes a whole number from 1 to 4096, got '0'"}}) {
    SCOPED_TRACE(r.text);
    try {
      validate::settingsOf(r.text);
      ADD_FAILURE() << "not refused";
    } catch (const job::Refusal& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
}

// The nerve's adaptation and recovery are measured only where they happen: the
// fixed-constant hair cell adapts and dips after the tone, and both are timed; a PST that
// grows over the tone has no short-term time constant, and a rate that never dips after
// it has no recovery time (not that of its lowest 10 ms).
TEST(Validate, NerveAdaptationAndRecoveryAreTimedOnlyWhereTheyHappen) {
  for (const char* more : {"", "model=meddis1986"}) {
    SCOPED_TRACE(more);
    const validate::Report report = validate::run("nerve", more);
    double after = std::nan(""), back = std::nan(""), shortTerm = std::nan("");
    for (const validate::Outcome& o : report.outcomes) {
      if (std::string(o.row->value) == "after offset") after = o.value;
      if (std::string(o.row->value) == "recovery") back = o.value;
      if (std::string(o.row->value) == "short-term") shortTerm = o.value;
    }
    ASSERT_FALSE(std::isnan(after));
    EXPECT_EQ(after <= 0.9, std::isfinite(back)) << "lowest " << after << ", back after " << back;
    // The PST (1 ms bins, time from the tone's onset) 20 ms into the tone and at its end.
    const io::Plot& pst = report.curves.at("nerve-pst");
    double early = std::nan(""), late = std::nan("");
    for (std::size_t k = 0; k < pst.curves[0].x.size(); ++k) {
      if (pst.curves[0].x[k] == 20) early = pst.curves[0].y[k];
      if (pst.curves[0].x[k] == 295) late = pst.curves[0].y[k];
    }
    ASSERT_FALSE(std::isnan(early) || std::isnan(late));
    EXPECT_EQ(late < early, std::isfinite(shortTerm))
        << "20 ms: " << early << ", 295 ms: " << late << ", short-term " << shortTerm;
  }
}

// The command: the table, report.md and the figures as PNG and PDF, exit 0 when every row
// holds; one adaptation loop in place of five recovers from forward masking far too fast,
// and the command says so and exits 1.
TEST(Validate, CommandWritesTheReportAndFailsAChangedModel) {
  TempDir dir;
  const CommandRun run = corti({"validate", "--preset", "dau1996", "-o", dir / "out"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("forward masking"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("FAILS"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("nerve"), std::string::npos) << run.out;  // the preset's rows only
  const std::string report = fileText(dir / "out/report.md");
  EXPECT_NE(report.find("| quantity | preset | corti | published |"), std::string::npos) << report;
  EXPECT_NE(report.find("| Glasberg & Moore (1990) | holds |"), std::string::npos) << report;
  EXPECT_NE(report.find("![dau1996: steady-state level code, 1 kHz tone](dau1996-level.png)"),
            std::string::npos);
  for (const char* name : {"gammatone-erb", "dau1996-level", "dau1996-forward-masking"}) {
    SCOPED_TRACE(name);
    const std::string png = dir / ("out/" + std::string(name) + ".png");
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str())) << image.message;
    EXPECT_EQ(image.width, static_cast<unsigned>(io::kCurvePictureWidth));
    EXPECT_EQ(image.height, static_cast<unsigned>(io::kCurvePictureHeight));
    png_image_free(&image);
  }
  for (const char* name : {"gammatone-erb", "dau1996-level", "dau1996-forward-masking"}) {
    const auto [status, out] =
        programOutput("/usr/bin/pdfinfo", {dir / ("out/" + std::string(name) + ".pdf")});
    if (status == -1) GTEST_SKIP() << "no pdfinfo (poppler-utils) to parse the PDF";
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Page size:       800 x 520 pts"), std::string::npos) << out;
  }

  const CommandRun changed = corti({"validate", "--preset", "dau1996", "--with", "loops=5"});
  EXPECT_EQ(changed.status, 1) << changed.err;
  EXPECT_NE(
      changed.err.find("corti validate: forward masking: 90 % recovery after an 80 dB noise (ms) (dau1996) "
                       "fails: "),
      std::string::npos)
      << changed.err;
  EXPECT_NE(changed.out.find("FAILS"), std::string::npos) << changed.out;

  // A setting only the nerve takes goes with its rows.
  const CommandRun fibre = corti({"validate", "--preset", "nerve", "--with", "fibre=medium"});
  EXPECT_NE(fibre.status, 2) << fibre.err;
  EXPECT_NE(fibre.out.find("spontaneous rate (spikes/s)"), std::string::npos) << fibre.out;
}

// The report in the tree, docs/validation, is what the code measures today: a change to a
// model that moves a number must bring the report with it (corti validate -o
// docs/validation writes it).
TEST(Validate, TheReportInTheTreeIsTheCodesOwn) {
  TempDir dir;
  const CommandRun run = corti({"validate", "-o", dir / "out"});
  ASSERT_NE(run.status, 2) << run.err;
  const fs::path kept = fs::path(CORTI_TEST_SOURCE_DIR) / "docs/validation/report.md";
  ASSERT_TRUE(fs::exists(kept)) << kept;
  EXPECT_EQ(fileText(dir / "out/report.md"), fileText(kept))
      << "docs/validation/report.md is not what the code measures: run scripts/update-validation";
  for (const fs::directory_entry& figure : fs::directory_iterator(dir / "out"))
    if (figure.path().extension() == ".png")
      EXPECT_TRUE(fs::exists(kept.parent_path() / figure.path().filename())) << figure.path().filename();
}

// The README's preset list is the command's, which carries the report's numbers the build
// took in: a preset, its stages or a number changed in the code changes the test's output.
TEST(Validate, TheReadmesPresetListIsTheCommands) {
  const CommandRun run = corti({"chain", "--model", "list"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string readme = fileText(fs::path(CORTI_TEST_SOURCE_DIR) / "README.md");
  const std::string start = "<!-- corti chain --model list -->\n```text\n",
                    end = "```\n<!-- end of the list -->";
  const std::size_t a = readme.find(start);
  ASSERT_NE(a, std::string::npos) << "README.md has no preset list";
  const std::size_t b = readme.find(end, a);
  ASSERT_NE(b, std::string::npos);
  EXPECT_EQ(readme.substr(a + start.size(), b - a - start.size()), run.out)
      << "README.md's preset list is not the command's: run scripts/update-validation";
  // The list gives the report's measured rows.
  EXPECT_NE(run.out.find("    spontaneous rate (spikes/s): "), std::string::npos) << run.out;
}

TEST(Validate, CommandLineMistakes) {
  const CommandRun list = corti({"validate", "--preset", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "dau1996\nnerve\nchirp\near\n");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  for (const Case& c : {Case{{"validate", "--preset", "perception"},
                             "validate: --preset takes dau1996, nerve, chirp, ear or list, got 'perception'"},
                        Case{{"validate", "--with", "loops=0.1"}, "validate: --with: loops takes"},
                        // A setting of one preset's, given for every row.
                        Case{{"validate", "--with", "fibre=medium"},
                             "validate: --with: model dau1996 runs no hair cell: fibre chooses"},
                        Case{{"validate", "extra"}, "validate: unexpected argument 'extra'"}}) {
    SCOPED_TRACE(c.message);
    const CommandRun run = corti(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace corti::test
