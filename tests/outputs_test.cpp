// Outputs put into place together: through a private folder no one else can write into,
// every one or none, over regular files only (a link's target, never the link), leaving
// nothing behind when given up, and removing what a killed run left.
#include "io/outputs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "tests/support.h"

namespace corti::test {
namespace {

namespace fs = std::filesystem;
using files::Outputs;

std::string contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(Outputs, GoIntoPlaceTogetherOverEarlierFilesAndThroughLinks) {
  TempDir dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "out/a") << "earlier a";
  std::ofstream(dir / "elsewhere/b") << "earlier b";
  fs::create_symlink("../elsewhere/b", dir / "out/b");
  fs::create_symlink(dir / "elsewhere/c", dir / "out/c");  // dangling: its target is made
  {
    Outputs o({dir / "out/a", dir / "out/b", dir / "out/c"});
    EXPECT_EQ(o.destination(1), dir / "out/../elsewhere/b");
    for (std::size_t k = 0; k < 3; ++k) std::ofstream(o.temporary(k)) << "new " << k;
    EXPECT_EQ(contents(dir / "out/a"), "earlier a");
    o.commit();
  }
  EXPECT_EQ(contents(dir / "out/a"), "new 0");
  EXPECT_EQ(contents(dir / "elsewhere/b"), "new 1");
  EXPECT_EQ(contents(dir / "elsewhere/c"), "new 2");
  EXPECT_TRUE(fs::is_symlink(dir / "out/b"));
  EXPECT_TRUE(fs::is_symlink(dir / "out/c"));
  EXPECT_EQ(filesIn(dir / "out"), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(filesIn(dir / "elsewhere"), (std::set<std::string>{"b", "c"}));
}

TEST(Outputs, NothingButARegularFileIsReplaced) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "fifo", dir / "to-fifo");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/null", "cannot write /dev/null: it is a character device; corti replaces only regular files"},
      {dir / "fifo", "cannot write " + (dir / "fifo") + ": it is a FIFO; corti replaces only regular files"},
      {dir / "folder",
       "cannot write " + (dir / "folder") + ": it is a folder; corti replaces only regular files"},
      {dir / "to-fifo", "cannot write " + (dir / "to-fifo") + ": it links to " + (dir / "fifo") +
                            ", a FIFO; corti replaces only regular files"},
      {dir / "missing/x",
       "cannot write " + (dir / "missing/x") + ": its folder " + (dir / "missing") + " does not exist"},
  };
  for (const auto& [file, message] : cases) {
    try {
      Outputs o({dir / "fine", file});
      ADD_FAILURE() << file << " was taken";
    } catch (const files::Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"fifo", "folder", "to-fifo"}));
}

TEST(Outputs, TemporariesArePrivateUnguessableAndGoneWhenGivenUp) {
  TempDir dir;
  std::ofstream(dir / "earlier") << "kept";
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  std::string first, second;
  {
    Outputs a({dir / "made/deeper/x.mat", dir / "made/y.png"}, true);
    Outputs b({dir / "made/deeper/x.mat"}, true);
    first = a.temporary(0);
    second = b.temporary(0);
    const fs::path folder = fs::path(first).parent_path();
    EXPECT_EQ(folder.parent_path(), dir / "made/deeper");
    EXPECT_EQ(folder.filename().string().rfind("x.mat.corti-tmp-", 0), 0u) << folder;
    EXPECT_EQ(folder.filename().string().size(), std::string("x.mat.corti-tmp-XXXXXX").size());
    EXPECT_NE(fs::path(second).parent_path(), folder);
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(first));
    std::ofstream(first) << "half written";
  }
  // Only what the runs made is gone: the earlier file and the user's dangling link stay.
  EXPECT_FALSE(fs::exists(dir / "made"));
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"dangling", "earlier"}));
  try {
    Outputs o({dir / "dangling/x.mat"}, true);
    ADD_FAILURE() << "a folder was made through a dangling link";
  } catch (const files::Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write to " + (dir / "dangling") + ": " + (dir / "dangling") +
                                         " is a symbolic link to something that does not exist");
  }
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
}

TEST(Outputs, ARunIntoAFolderRemovesTheTemporariesOfKilledRunsOnly) {
  TempDir dir;
  // Left by a killed run: no one holds its lock.
  const std::string stale = dir / "x.mat.corti-tmp-AbC123";
  ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
  std::ofstream(stale + "/x.mat") << "partial";
  // Held by a run still going, and two that are not corti's kind of temporary.
  const std::string live = dir / "x.mat.corti-tmp-LiVe42";
  ASSERT_EQ(::mkdir(live.c_str(), 0700), 0);
  const int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_EQ(::mkdir((dir / "y.corti-tmp-shared").c_str(), 0755), 0);
  std::ofstream(dir / "z.corti-tmp-aaaaaa") << "a file";
  {
    Outputs o({dir / "x.mat"});
    std::ofstream(o.temporary(0)) << "whole";
    o.commit();
  }
  ::close(held);
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"x.mat", "x.mat.corti-tmp-LiVe42",
                                                        "y.corti-tmp-shared", "z.corti-tmp-aaaaaa"}));
}

TEST(Outputs, CommitWaitsForTheFolder) {
  // While another run holds the folder, nothing goes into place; then everything does.
  TempDir dir;
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(folder);  // the lock is the test's, not this run's
    try {
      Outputs o({dir / "a", dir / "b"});
      for (std::size_t k = 0; k < 2; ++k) std::ofstream(o.temporary(k)) << k;
      std::ofstream(dir / "ready") << "";
      o.commit();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "ready"); }));
  ::usleep(200000);
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "b"));
  ::close(folder);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(contents(dir / "a"), "0");
  EXPECT_EQ(contents(dir / "b"), "1");
}

// A commit killed after any of its steps: the next run into any of its folders leaves the
// earlier outputs (before the last of them went into place) or the new ones (after), and
// nothing else; so does one killed while it sees to that, and then the next.
TEST(Outputs, AKilledCommitIsUndoneOrFinishedByTheNextRun) {
  struct Case {
    const char* name;
    std::vector<std::string> files;                   // under the test's folder
    std::vector<std::optional<std::string>> earlier;  // what each held before
    std::string next;                                 // the output of the next run
  };
  const std::vector<Case> cases = {
      {"over two earlier files", {"out/a", "out/b"}, {"earlier a", "earlier b"}, "out/next"},
      {"one of them new", {"out/a", "out/b"}, {"earlier a", std::nullopt}, "out/next"},
      {"in two folders, the next run into the first",
       {"out/a", "other/b"},
       {"earlier a", "earlier b"},
       "out/next"},
      {"in two folders, the next run into the second",
       {"out/a", "other/b"},
       {std::nullopt, "earlier b"},
       "other/next"},
  };
  auto prepare = [](const TempDir& dir, const Case& c) {
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "other");
    for (std::size_t k = 0; k < c.files.size(); ++k)
      if (c.earlier[k]) std::ofstream(dir / c.files[k]) << *c.earlier[k];
  };
  auto paths = [](const TempDir& dir, const Case& c) {
    std::vector<std::string> p;
    for (const std::string& f : c.files) p.push_back(dir / f);
    return p;
  };
  // Runs `body` in a child that ends (code 7) after `kill` steps, or 0 when it is done first.
  auto killedAfter = [](std::size_t kill,
                        const std::function<void(const std::function<void(const char*)>&)>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
      std::size_t steps = 0;
      try {
        body([&](const char*) {
          if (++steps == kill) ::_exit(7);
        });
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto commitAll = [&](const TempDir& dir, const Case& c, const std::function<void(const char*)>& step) {
    Outputs o(paths(dir, c), false, step);
    for (std::size_t k = 0; k < c.files.size(); ++k) std::ofstream(o.temporary(k)) << "new " << k;
    o.commit();
  };
  auto nextRun = [](const TempDir& dir, const Case& c, const std::function<void(const char*)>& step) {
    Outputs o({dir / c.next}, false, step);
  };
  for (const Case& c : cases) {
    // The steps of a whole commit.
    std::vector<std::string> steps;
    {
      TempDir dir;
      prepare(dir, c);
      commitAll(dir, c, [&](const char* step) { steps.push_back(step); });
    }
    const std::size_t lastPlaced = std::find(steps.rbegin(), steps.rend(), "placed").base() - steps.begin();
    const std::size_t committed = std::find(steps.begin(), steps.end(), "committed") - steps.begin() + 1;
    ASSERT_GT(lastPlaced, 0u);
    ASSERT_LE(committed, steps.size());
    for (std::size_t kill = 1; kill <= steps.size(); ++kill) {
      // The next run killed after each of its own steps in turn, then one that is not.
      for (std::size_t again = 1;; ++again) {
        TempDir dir;
        prepare(dir, c);
        ASSERT_EQ(killedAfter(kill, [&](const auto& step) { commitAll(dir, c, step); }), 7) << c.name;
        const int next = killedAfter(again, [&](const auto& step) { nextRun(dir, c, step); });
        ASSERT_TRUE(next == 7 || next == 0) << c.name;
        nextRun(dir, c, {});
        const std::string at = std::string(c.name) + ", killed after step " + std::to_string(kill) + " (" +
                               steps[kill - 1] + "), the next run after " + std::to_string(again);
        const bool finished = kill >= lastPlaced;
        std::set<std::string> out, other;
        for (std::size_t k = 0; k < c.files.size(); ++k) {
          const std::string file = dir / c.files[k];
          std::set<std::string>& names = c.files[k].rfind("out/", 0) == 0 ? out : other;
          if (finished) {
            EXPECT_EQ(contents(file), "new " + std::to_string(k)) << at;
          } else if (c.earlier[k]) {
            EXPECT_EQ(contents(file), *c.earlier[k]) << at;
          } else {
            EXPECT_FALSE(fs::exists(file)) << at;
          }
          if (finished || c.earlier[k]) names.insert(fs::path(file).filename());
        }
        // The killed run's private folders are gone from the folder the next run went
        // into, and from the other one too unless the killed run's journal was already gone.
        const bool nextIntoOut = c.next.rfind("out/", 0) == 0;
        const bool journalGone = kill >= committed;
        auto leftovers = [](const std::string& folder, std::set<std::string> names) {
          for (const std::string& name : filesIn(folder))
            if (name.find(files::kTemporaryMark) != std::string::npos) names.insert(name);
          return names;
        };
        EXPECT_EQ(filesIn(dir / "out"), !nextIntoOut && journalGone ? leftovers(dir / "out", out) : out)
            << at;
        EXPECT_EQ(filesIn(dir / "other"),
                  nextIntoOut && journalGone ? leftovers(dir / "other", other) : other)
            << at;
        if (next == 0) break;
      }
    }
  }
}

// A signal that comes once the outputs go into place stops nothing: the run ends as one
// that is done, knowing which signal came; one held around it still sees it.
TEST(Outputs, ASignalOnceTheOutputsGoIntoPlaceStopsNothing) {
  struct Case {
    const char* name;
    const char* at;  // the step of the commit it comes after; "" before commit()
    bool heldAround;
    int exitCode, signal;  // how the run ends
    bool placed;
  };
  const std::vector<Case> cases = {
      {"before the commit", "", false, 5, 0, false},
      {"as the first output goes into place", "kept", false, 0, 0, true},
      {"after the last", "cleaned", false, 0, 0, true},
      {"after the last, held around", "cleaned", true, -1, SIGHUP, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const pid_t child = ::fork();
    if (child == 0) {
      int code = 0;
      std::optional<files::SignalHold> around;
      if (c.heldAround) around.emplace();
      {
        Outputs o({dir / "a", dir / "b"}, false, [&](const char* step) {
          if (std::string(step) == c.at) ::raise(SIGHUP);
        });
        for (std::size_t k = 0; k < 2; ++k) std::ofstream(o.temporary(k)) << k;
        if (!*c.at) ::raise(SIGHUP);
        try {
          o.commit();
        } catch (const files::Interrupted&) {
          code = 5;
        }
        if (!code && files::SignalHold::pending() != SIGHUP) code = 3;
      }
      if (c.heldAround && files::SignalHold::pending() != SIGHUP) code = 4;
      around.reset();
      ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.exitCode) << c.name;
    EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, c.signal) << c.name;
    EXPECT_EQ(fs::exists(dir / "a") && fs::exists(dir / "b"), c.placed) << c.name;
    const std::set<std::string> expected =
        c.placed ? std::set<std::string>{"a", "b"} : std::set<std::string>{};
    EXPECT_EQ(filesIn(dir.path()), expected) << c.name;
  }
}

}  // namespace
}  // namespace corti::test
