// One command line for every corti command: the same words for the same mistake, exit
// status 2 for a mistake, errors on standard error, results on standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support.h"

namespace corti::test {
namespace {

const std::vector<std::string> kCommands = {"call", "chain", "batch", "list", "demo"};

TEST(CommandLine, EveryCommandSaysTheSameForTheSameMistake) {
  struct Mistake {
    std::vector<std::string> args;
    std::string said;  // after "corti: COMMAND: "
  };
  const std::vector<Mistake> mistakes = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=3"}, "unknown option '--bogus'"},
      {{"-q"}, "unknown option '-q'"},
      {{"--plugins"}, "--plugins needs a value"},
  };
  for (const std::string& command : kCommands) {
    for (const Mistake& m : mistakes) {
      std::vector<std::string> args = {command};
      args.insert(args.end(), m.args.begin(), m.args.end());
      const CommandRun run = corti(args);
      EXPECT_EQ(run.status, 2) << command << " " << m.args[0];
      EXPECT_EQ(run.err, "corti: " + command + ": " + m.said + " (see corti " + command + " --help)\n") << command;
      EXPECT_EQ(run.out, "") << command;
    }
    // Help on standard output, for either spelling, wherever it stands.
    for (const char* help : {"-h", "--help"}) {
      const CommandRun run = corti({command, help});
      EXPECT_EQ(run.status, 0) << command << " " << help;
      EXPECT_EQ(run.out.rfind("usage: corti " + command, 0), 0u) << command << ": " << run.out;
      EXPECT_EQ(run.err, "") << command;
    }
  }
}

TEST(CommandLine, VersionAndTheCommandItself) {
  const CommandRun version = corti({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("corti ") + CORTI_TEST_VERSION + "\n");
  EXPECT_EQ(version.err, "");

  const CommandRun unknown = corti({"frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "corti: unknown command 'frobnicate' (see corti --help)\n");
  const CommandRun option = corti({"--bogus", "chain"});
  EXPECT_EQ(option.status, 2);
  EXPECT_EQ(option.err, "corti: unknown option '--bogus' (see corti --help)\n");
  EXPECT_EQ(corti({}).status, 2);
  const CommandRun help = corti({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--version"), std::string::npos);
}

TEST(CommandLine, ValuesTakeEitherSpellingAndNumbersStayArguments) {
  TempDir dir;
  // --OPT=VALUE as --OPT VALUE, the last of two kept.
  const CommandRun joined =
      corti({"demo", "-o", dir / "first", std::string("--plugins=") + CORTI_TEST_PLUGIN_DIR, "-o", dir / "second"});
  EXPECT_EQ(joined.status, 0) << joined.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "second/demo.mat"));
  EXPECT_FALSE(std::filesystem::exists(dir / "first"));
  // Negative numbers, -Inf and -NaN among them, are a call's inputs.
  const CommandRun call = corti({"call", "softclip", "-Inf", "--nargout=1"});
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(call.out, "out1 = 1-by-1 real\n  -1\n");
}

}  // namespace
}  // namespace corti::test
