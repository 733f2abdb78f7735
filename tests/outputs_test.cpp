// Outputs put into place together: through a private folder no one else can write into,
// every one or none, over regular files only (a link's target, never the link), leaving
// nothing behind when given up, and removing what a killed run left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "tests/support.h"
#include "tools/corti/outputs.h"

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
      {dir / "folder", "cannot write " + (dir / "folder") + ": it is a folder; corti replaces only regular files"},
      {dir / "to-fifo", "cannot write " + (dir / "to-fifo") + ": it links to " + (dir / "fifo") +
                            ", a FIFO; corti replaces only regular files"},
      {dir / "missing/x", "cannot write " + (dir / "missing/x") + ": its folder " + (dir / "missing") + " does not exist"},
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
  EXPECT_EQ(filesIn(dir.path()),
            (std::set<std::string>{"x.mat", "x.mat.corti-tmp-LiVe42", "y.corti-tmp-shared", "z.corti-tmp-aaaaaa"}));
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

}  // namespace
}  // namespace corti::test
