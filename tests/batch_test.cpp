// corti batch end to end: a corpus of files, folders and lists into one MAT-file each,
// failures recorded, a run stopped halfway finished by the next, the manifest.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/sound_support.h"
#include "tests/support.h"
#include "tools/corti/matfile.h"

namespace corti::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kOptions = {"--channels", "8", "--frames", "5", "--save", "haircell,softclip"};

void writeCorpus(const fs::path& folder, int count, double seconds) {
  const double pi = 4 * std::atan(1.0);
  for (int k = 0; k < count; ++k) {
    const fs::path file = folder / (k % 2 ? "sub" : "") / ("s" + std::to_string(10 + k) + ".wav");
    fs::create_directories(file.parent_path());
    std::vector<double> x(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.05 * (k + 1) * std::sin(2 * pi * (300 + 100 * k) * static_cast<double>(i) / 16000.0);
    writeSound(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000, x);
  }
}

// Every output under `dir`, by its path under it, with its double variables' values.
std::map<std::string, std::map<std::string, std::vector<double>>> outputsOf(const fs::path& dir) {
  std::map<std::string, std::map<std::string, std::vector<double>>> all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    EXPECT_EQ(rel.find(".corti-tmp-"), std::string::npos) << "a temporary is left: " << rel;
    if (e.path().extension() != ".mat") continue;
    for (const auto& v : matfile::contents(e.path().string()))
      if (v.kind == host::Kind::Double) all[rel][v.name] = values(matfile::read(e.path().string(), v.name).get());
  }
  return all;
}

// The manifest's lines, by input: the status of each.
std::map<std::string, std::string> statuses(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::ifstream manifest(dir / "manifest.jsonl");
  for (std::string line; std::getline(manifest, line);) {
    const auto field = [&](const std::string& name) {
      const auto at = line.find("\"" + name + "\": \"") + name.size() + 5;
      return line.substr(at, line.find('"', at) - at);
    };
    out[field("input")] = field("status");
  }
  return out;
}

CommandRun batch(const std::vector<std::string>& inputs, const fs::path& out, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"batch"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), {"-o", out.string()});
  args.insert(args.end(), kOptions.begin(), kOptions.end());
  args.insert(args.end(), more.begin(), more.end());
  return corti(args);
}

TEST(CortiBatch, FoldersAndListsIntoMirroredOutputsWithFailuresRecorded) {
  TempDir dir;
  const fs::path corpus = dir.path() / "corpus";
  writeCorpus(corpus, 4, 0.3);
  { std::ofstream(corpus / "broken.wav") << "not a sound"; }
  { std::ofstream(corpus / "notes.md") << "not a sound, and not taken for one"; }
  // A list names sounds relative to its own folder, one already in the folder.
  { std::ofstream(dir.path() / "list.txt") << "# the corpus again\ncorpus/s10.wav\n\ncorpus/missing.wav  \n"; }
  const CommandRun run = batch({corpus.string(), dir / "list.txt"}, dir.path() / "out", {"-j", "2"});
  EXPECT_EQ(run.status, 1) << run.err;  // a sound failed
  EXPECT_NE(run.err.find("broken.wav: cannot read sound"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("6 sounds: 4 done, 0 skipped (done before), 2 failed"), std::string::npos) << run.out;
  const auto outputs = outputsOf(dir.path() / "out");
  std::set<std::string> names;
  for (const auto& [name, vars] : outputs) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"s10.wav.mat", "s12.wav.mat", "sub/s11.wav.mat", "sub/s13.wav.mat"}));
  const auto& first = outputs.at("s10.wav.mat");
  EXPECT_EQ(first.at("fs"), std::vector<double>{16000});
  EXPECT_EQ(first.at("frame_rate"), std::vector<double>{200});
  EXPECT_EQ(first.at("softclip").size(), 60u * 8);  // 0.3 s in 5 ms frames, 8 channels
  EXPECT_EQ(statuses(dir.path() / "out"),
            (std::map<std::string, std::string>{{(corpus / "broken.wav").string(), "failed"},
                                                {(corpus / "s10.wav").string(), "done"},
                                                {(corpus / "s12.wav").string(), "done"},
                                                {(corpus / "sub/s11.wav").string(), "done"},
                                                {(corpus / "sub/s13.wav").string(), "done"},
                                                {(dir.path() / "corpus/missing.wav").string(), "failed"}}));

  // Run again: what is there is skipped and stays as it was.
  const CommandRun again = batch({corpus.string()}, dir.path() / "out");
  EXPECT_NE(again.out.find("5 sounds: 0 done, 4 skipped (done before), 1 failed"), std::string::npos) << again.out;
  EXPECT_EQ(outputsOf(dir.path() / "out"), outputs);

  // Mistakes in the command line.
  for (const auto& [args, said] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"batch", corpus.string()}, "batch: -o DIR is needed"},
           {{"batch", "-o", dir / "x"}, "batch: which sounds?"},
           {{"batch", corpus.string(), "-o", dir / "x", "-j", "0"}, "batch: -j takes a whole number from 1 to 1024"},
           {{"batch", corpus.string(), "-o", dir / "x", "--frames", "0"}, "batch: --frames takes a frame length above 0 ms"},
           {{"batch", corpus.string(), "-o", dir / "x", "--hop", "5"}, "batch: --hop needs --frames"}}) {
    const CommandRun r = corti(args);
    EXPECT_EQ(r.status, 2) << said;
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  }
  fs::create_directories(dir / "empty");
  const CommandRun none = corti({"batch", dir / "empty", "-o", dir / "x"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("batch: no sounds in " + (dir / "empty")), std::string::npos) << none.err;
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(CortiBatch, AStoppedRunIsFinishedByTheNextAsIfNeverStopped) {
  TempDir dir;
  const fs::path corpus = dir.path() / "corpus";
  writeCorpus(corpus, 12, 1.0);
  ASSERT_EQ(batch({corpus.string()}, dir.path() / "whole", {"-j", "2"}).status, 0);
  const auto whole = outputsOf(dir.path() / "whole");
  ASSERT_EQ(whole.size(), 12u);

  // Stopped once some outputs are there: every file it leaves is whole.
  const fs::path out = dir.path() / "out";
  std::vector<std::string> args = {"batch", corpus.string(), "-o", out.string(), "-j", "1"};
  args.insert(args.end(), kOptions.begin(), kOptions.end());
  Background running(args);
  ASSERT_TRUE(eventually([&] { return fs::exists(out / "s12.wav.mat"); }));
  running.signal(SIGTERM);
  const CommandRun stopped = running.wait();
  EXPECT_EQ(stopped.signal, SIGTERM) << stopped.err;
  EXPECT_NE(stopped.err.find("batch stopped by a signal"), std::string::npos) << stopped.err;
  const auto partial = outputsOf(out);
  EXPECT_LT(partial.size(), 12u);
  std::size_t done = 0;
  for (const auto& [input, status] : statuses(out)) {
    const std::string rel = fs::path(input).lexically_relative(corpus).string() + ".mat";
    EXPECT_EQ(status == "done", partial.count(rel) == 1) << input << " " << status;
    done += status == "done";
    if (partial.count(rel)) {
      EXPECT_EQ(partial.at(rel), whole.at(rel)) << rel;
    }
  }
  EXPECT_EQ(done, partial.size());

  const CommandRun rest = batch({corpus.string()}, out, {"-j", "2"});
  EXPECT_EQ(rest.status, 0) << rest.err;
  EXPECT_NE(rest.out.find(std::to_string(12 - done) + " done, " + std::to_string(done) + " skipped"), std::string::npos)
      << rest.out;
  EXPECT_EQ(outputsOf(out), whole);
}

TEST(CortiBatch, OneProgressLineForTheCorpusOnATerminal) {
  TempDir dir;
  writeCorpus(dir.path() / "corpus", 8, 1.0);
  std::vector<std::string> args = {"batch", dir / "corpus", "-o", dir / "out", "-j", "1"};
  args.insert(args.end(), kOptions.begin(), kOptions.end());
  args.insert(args.end(), {"--channels", "32"});  // long enough a sound to be seen
  const CommandRun run = cortiOnTerminal(args);
  EXPECT_EQ(run.status, 0) << run.err;
  // Sounds done, seconds of sound done, the rate and the time left, on one line rewritten.
  bool seen = false;
  for (std::size_t at = run.err.find("\rcorti batch: "); at != std::string::npos;
       at = run.err.find("\rcorti batch: ", at + 1)) {
    const std::string line = run.err.substr(at + 14, run.err.find("\x1b[K", at) - at - 14);
    const int done = std::atoi(line.c_str());
    seen = seen || (done >= 1 && done <= 7 && line.find(" of 8 sounds, ") != std::string::npos &&
                    line.find(" s of sound, ") != std::string::npos &&
                    line.find(" s of sound per second, about ") != std::string::npos &&
                    line.size() > 7 && line.compare(line.size() - 7, 7, " s left") == 0);
  }
  EXPECT_TRUE(seen) << run.err;
  EXPECT_EQ(run.err.find('\n'), std::string::npos) << run.err;
}

TEST(CortiBatch, AWorkerThatDiesTakesOnlyItsSoundWithIt) {
  TempDir dir;
  const fs::path corpus = dir.path() / "corpus";
  writeCorpus(corpus, 8, 3.0);
  const fs::path out = dir.path() / "out";
  std::vector<std::string> args = {"batch", corpus.string(), "-o", out.string(), "-j", "2"};
  args.insert(args.end(), kOptions.begin(), kOptions.end());
  args.insert(args.end(), {"--channels", "32"});  // sounds long enough to be killed in one
  Background running(args);
  ASSERT_TRUE(eventually([&] { return fs::exists(out / "s10.wav.mat"); }));
  // One of its worker processes, killed outright in the middle of a sound.
  std::ifstream children("/proc/" + std::to_string(running.pid()) + "/task/" + std::to_string(running.pid()) +
                         "/children");
  int worker = 0;
  ASSERT_TRUE(children >> worker);
  ::kill(worker, SIGKILL);
  const CommandRun run = running.wait();
  std::size_t failed = 0;
  for (const auto& [input, status] : statuses(out)) failed += status == "failed";
  EXPECT_LE(failed, 1u);
  // A worker killed between two sounds loses none.
  EXPECT_EQ(run.status, failed ? 1 : 0) << run.err;
  EXPECT_EQ(outputsOf(out).size(), 8 - failed);  // the other worker did the rest
  std::ifstream manifest(out / "manifest.jsonl");
  const std::string text((std::istreambuf_iterator<char>(manifest)), std::istreambuf_iterator<char>());
  if (failed) {
    EXPECT_NE(text.find("its worker was ended by signal 9"), std::string::npos) << text;
  }
  EXPECT_EQ(batch({corpus.string()}, out).status, 0);
  EXPECT_EQ(outputsOf(out).size(), 8u);
}

}  // namespace
}  // namespace corti::test
