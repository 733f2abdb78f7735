// MAT-files in and out: what a file declares is checked against what it holds before any
// of it reaches a plug-in, a variable too large for version 5 goes into version 7.3, and a
// written file is never one that does not read back.
#include "io/matfile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "tests/support.h"

namespace corti::test {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  return std::string(CORTI_TEST_SOURCE_DIR) + "/tests/data/mat/" + name;
}

std::string contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string readError(const std::string& file, const std::string& variable) {
  try {
    matfile::read(file, variable);
  } catch (const matfile::Error& e) {
    return e.what();
  }
  return "";
}

TEST(MatRead, DamagedFilesAreRefusedNamingTheFileAndTheVariable) {
  // Each of these once gave a plug-in memory the file never filled, or "no variable 'x'"
  // for one that is there (see tests/data/mat/README.md).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut-in-half.mat", "variable 'x' in FILE: the file is cut short inside it"},
      {"compressed-cut.mat", "variable 'x' in FILE: the file ends inside its compressed data"},
      {"fewer-values.mat", "variable 'x' in FILE: its data holds 3 values where its size needs 100"},
      {"unknown-type.mat", "variable 'x' in FILE: its data is of an unknown data type (11)"},
      {"text-data.mat", "variable 'x' in FILE: its data is stored as UTF-8 text, not as numbers"},
      {"huge-size.mat", "variable 'x' in FILE: its data holds 2 values where its size needs 10000000000"},
      {"negative-size.mat", "variable 'x' in FILE: it declares a negative dimension (-5)"},
      {"complex-without-imaginary.mat", "variable 'x' in FILE: it holds no imaginary part"},
      {"corrupt-compression.mat",
       "FILE: the variable at byte 128: its compressed data is corrupt (zlib: invalid stored block lengths)"},
      {"no-hdf5.mat", "FILE: it has the header of a MAT-file of version 7.3 but no HDF5 data after it"},
      {"empty.mat", "FILE: it is empty (0 bytes)"},
      {"not-a-mat-file.mat", "FILE: it is not a MAT-file"},
  };
  for (const auto& [name, message] : cases) {
    std::string expected = "cannot read " + message;
    expected.replace(expected.find("FILE"), 4, fixture(name));
    EXPECT_EQ(readError(fixture(name), "x"), expected) << name;
  }
  // A name that is not there, in a file that is whole.
  EXPECT_EQ(readError(fixture("version-4.mat"), "y"), "no variable 'y' in " + fixture("version-4.mat"));
}

TEST(MatRead, UncommonButWellFormedFilesGiveTheirValues) {
  struct Case {
    std::string name;
    std::size_t rows, cols;
    std::vector<double> values;
  };
  const std::vector<Case> cases = {
      {"big-endian.mat", 1, 3, {1.5, -2, 3e300}},
      {"version-4.mat", 2, 2, {1, 3, 2, 4}},
      {"small-types.mat", 3, 1, {-3, 300, 7}},                                // int16 in a compressed element
      {"zeros-compressed.mat", 100000, 1, std::vector<double>(100000, 0.0)},  // nearly 1000 to 1
  };
  for (const Case& c : cases) {
    const auto m = matfile::read(fixture(c.name), "x");
    EXPECT_EQ(m.rows(), c.rows) << c.name;
    EXPECT_EQ(m.cols(), c.cols) << c.name;
    EXPECT_EQ(values(m), c.values) << c.name;
  }
}

TEST(MatWrite, Version5HoldsWhatFitsItAndVersion73TheRest) {
  // An element of version 5 has a 32-bit size that readers take as signed, and 32-bit
  // dimensions: 268435441 real or 134217720 complex values at most.
  struct Case {
    std::size_t rows, cols;
    bool complex, fits;
  };
  const Case cases[] = {{268435441, 1, false, true},   {268435442, 1, false, false},
                        {1, 134217720, true, true},    {134217721, 1, true, false},
                        {0, 2147483647, false, true},  {0, 2147483648u, false, false},
                        {3000000000u, 0, true, false}, {65536, 65536, false, false}};
  for (const Case& c : cases)
    EXPECT_EQ(matfile::fitsVersion5(c.rows, c.cols, c.complex), c.fits) << c.rows << "x" << c.cols;

  // A variable beyond version 5 is written as 7.3 and reads back with its size.
  TempDir dir;
  const io::MatrixView wide{0, 3000000000u, nullptr};
  const std::vector<double> two = {1, 2};
  const io::MatrixView small{2, 1, two.data()};
  matfile::writeNew(dir / "wide.mat", {{"wide", wide}, {"small", small}});
  const std::string bytes = contents(dir / "wide.mat");
  ASSERT_GT(bytes.size(), 520u);
  EXPECT_EQ(bytes.substr(512, 4), "\x89HDF");
  const auto back = matfile::read(dir / "wide.mat", "wide");
  EXPECT_EQ(back.rows(), 0u);
  EXPECT_EQ(back.cols(), 3000000000u);
  EXPECT_EQ(values(matfile::read(dir / "wide.mat", "small")), (std::vector<double>{1, 2}));
  // What fits is version 5.
  matfile::writeNew(dir / "small.mat", {{"small", small}});
  EXPECT_EQ(contents(dir / "small.mat").substr(0, 10), "MATLAB 5.0");
}

TEST(MatWrite, Version5ReadsBackBitForBitWhateverTheShape) {
  // Real and complex, empty ones of either, a name longer than a small element holds, and
  // values of every kind of bits.
  const std::vector<double> re = {1.5,       -0.0,   std::numeric_limits<double>::quiet_NaN(),
                                  -INFINITY, 5e-324, 3e300};
  const std::vector<double> im = {-1, 0.0, INFINITY, 2, -5e-324, -3e300};
  const io::Matrix expected[] = {
      {io::Kind::Double, false, {2, 3}, re, {}},      {io::Kind::Double, true, {3, 2}, re, im},
      {io::Kind::Double, false, {0, 4}, {}, {}},      {io::Kind::Double, true, {5, 0}, {}, {}},
      {io::Kind::Double, false, {1, 1}, {re[0]}, {}},
  };
  const char* names[] = {"x", "complex", "empty", "emptyComplex", "a_rather_long_name_of_a_variable"};
  matfile::Named vars;
  for (std::size_t k = 0; k < std::size(expected); ++k) vars.emplace_back(names[k], expected[k].view());
  TempDir dir;
  matfile::writeNew(dir / "shapes.mat", vars);
  EXPECT_EQ(contents(dir / "shapes.mat").substr(0, 10), "MATLAB 5.0");
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    const io::Matrix back = matfile::read(dir / "shapes.mat", names[k]);
    EXPECT_EQ(back.kind, io::Kind::Double) << names[k];
    EXPECT_EQ(back.complex, expected[k].complex) << names[k];
    EXPECT_EQ(back.dims, expected[k].dims) << names[k];
    const auto bitsOf = [](const std::vector<double>& v) {
      std::vector<std::uint64_t> b;
      for (double e : v) b.push_back(bits(e));
      return b;
    };
    EXPECT_EQ(bitsOf(back.re), bitsOf(expected[k].re)) << names[k];
    EXPECT_EQ(bitsOf(back.im), bitsOf(expected[k].im)) << names[k];
  }
}

TEST(MatWrite, ANewFileIsNeverWrittenThroughALinkOrOverAFile) {
  TempDir dir;
  std::ofstream(dir / "victim") << "not to be touched";
  fs::create_symlink(dir / "victim", dir / "link.mat");
  std::ofstream(dir / "there.mat") << "already there";
  const double one = 1;
  const io::MatrixView x{1, 1, &one};
  for (const char* name : {"link.mat", "there.mat"}) {
    try {
      matfile::writeNew(dir / name, {{"x", x}});
      ADD_FAILURE() << name << " was written";
    } catch (const matfile::Error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot create " + (dir / name) + ": File exists");
    }
  }
  EXPECT_EQ(contents(dir / "victim"), "not to be touched");
  EXPECT_EQ(contents(dir / "there.mat"), "already there");
}

TEST(MatWrite, AWriteThatFailsLeavesNoFile) {
  // Files of at most 64 kB: the 80 kB variable cannot be written.
  TempDir dir;
  const std::string file = dir / "big.mat";
  auto run = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 << 10, 64 << 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::vector<double> half(10000, 0.5);
    const io::MatrixView big{10000, 1, half.data()};
    try {
      matfile::writeNew(file, {{"big", big}});
    } catch (const matfile::Error& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    std::exit(fs::exists(file) ? 1 : 0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "^cannot write " + file + ": File too large\n$");
}

}  // namespace
}  // namespace corti::test
