// What corti chain needs to run block by block: a MAT-file of version 7.3 written as the
// rows arrive and the neurogram's columns reduced as the samples arrive. However the data
// is cut, each gives the bits of the whole.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>

#include "tests/support.h"
#include "tools/corti/matfile.h"
#include "tools/corti/neurogram.h"

namespace corti::test {
namespace {

namespace fs = std::filesystem;
using matfile::StreamWriter;

// Whether a and b hold the same doubles, bit for bit; says where they first differ.
::testing::AssertionResult sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size())
    return ::testing::AssertionFailure() << a.size() << " values against " << b.size();
  for (std::size_t i = 0; i < a.size(); ++i)
    if (bits(a[i]) != bits(b[i]))
      return ::testing::AssertionFailure() << "at " << i << ": " << a[i] << " against " << b[i];
  return ::testing::AssertionSuccess();
}

// Every bit pattern a double can have, NaN payloads, infinities and subnormals among them.
std::vector<double> anyBits(std::size_t n, std::uint64_t seed) {
  std::vector<double> v(n);
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (double& e : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    e = fromBits(x);
  }
  return v;
}

// Rows [first, first + count) of a rows-by-cols column-major matrix, as a block.
std::vector<double> rowsOf(const std::vector<double>& m, std::size_t rows, std::size_t cols,
                           std::size_t first, std::size_t count) {
  std::vector<double> block(count * cols);
  for (std::size_t c = 0; c < cols; ++c)
    std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(c * rows + first), count,
                block.begin() + static_cast<std::ptrdiff_t>(c * count));
  return block;
}

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::string contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// --- The MAT-file written as the rows arrive ---

TEST(StreamWriter, RowsInAnyPiecesReadBackAsTheWholeVariables) {
  // Declared variables across several buffers and ending in a part-filled one, within
  // one buffer, and with no rows or no columns, their rows appended in turn; whole real,
  // complex and empty matrices between them.
  struct Declared {
    std::string name;
    std::size_t rows, cols;
  };
  const std::vector<Declared> declared = {{"wide", 2 * StreamWriter::bufferRows(3) + 5, 3},
                                          {"column", StreamWriter::bufferRows(1) + 1, 1},
                                          {"short", 10, 4},
                                          {"none", 0, 5},
                                          {"nocols", 12, 0}};
  const auto real = matrix(7, 3, anyBits(21, 100));
  host::Array complex = host::makeComplex(4, 2);
  const auto re = anyBits(8, 101), im = anyBits(8, 102);
  std::copy(re.begin(), re.end(), mxGetPr(complex.get()));
  std::copy(im.begin(), im.end(), mxGetPi(complex.get()));
  const auto empty = matrix(0, 3, {});
  std::vector<std::vector<double>> sources;
  for (std::size_t k = 0; k < declared.size(); ++k) sources.push_back(anyBits(declared[k].rows * declared[k].cols, k));

  for (const std::size_t piece : {std::size_t{1}, std::size_t{37}, std::size_t{1} << 20}) {
    SCOPED_TRACE("rows appended " + std::to_string(piece) + " at a time");
    TempDir dir;
    const std::string file = dir / "stream.mat";
    {
      StreamWriter w(file);
      w.add("real", real.get());
      std::vector<int> handles;
      for (const auto& d : declared) handles.push_back(w.declare(d.name, d.cols));
      for (std::size_t first = 0;; first += piece) {
        bool more = false;
        for (std::size_t k = 0; k < declared.size(); ++k) {
          const Declared& d = declared[k];
          if (first >= d.rows) continue;
          const std::size_t count = std::min(piece, d.rows - first);
          w.append(handles[k], rowsOf(sources[k], d.rows, d.cols, first, count).data(), count);
          more = more || first + count < d.rows;
        }
        if (first == 0) w.add("complex", complex.get());
        if (!more) break;
      }
      w.add("empty", empty.get());
      for (std::size_t k = 0; k < declared.size(); ++k) EXPECT_EQ(w.rows(handles[k]), declared[k].rows);
      EXPECT_FALSE(fs::exists(file));
      w.commit();
    }
    EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"stream.mat"});

    for (std::size_t k = 0; k < declared.size(); ++k) {
      const Declared& d = declared[k];
      const auto m = matfile::read(file, d.name);
      EXPECT_EQ(mxGetM(m.get()), d.rows) << d.name;
      EXPECT_EQ(mxGetN(m.get()), d.cols) << d.name;
      EXPECT_FALSE(mxIsComplex(m.get())) << d.name;
      EXPECT_TRUE(sameBits(values(m.get()), sources[k])) << d.name;
    }
    const auto r = matfile::read(file, "real");
    EXPECT_EQ(mxGetM(r.get()), 7u);
    EXPECT_EQ(mxGetN(r.get()), 3u);
    EXPECT_TRUE(sameBits(values(r.get()), values(real.get())));
    const auto z = matfile::read(file, "complex");
    ASSERT_TRUE(mxIsComplex(z.get()));
    EXPECT_EQ(mxGetM(z.get()), 4u);
    EXPECT_EQ(mxGetN(z.get()), 2u);
    EXPECT_TRUE(sameBits(values(z.get()), re));
    EXPECT_TRUE(sameBits(std::vector<double>(mxGetPi(z.get()), mxGetPi(z.get()) + 8), im));
    const auto e = matfile::read(file, "empty");
    EXPECT_EQ(mxGetM(e.get()), 0u);
    EXPECT_EQ(mxGetN(e.get()), 3u);
  }
}

TEST(StreamWriter, DestroyedBeforeCommitLeavesNothingBehind) {
  TempDir dir;
  const std::string file = dir / "stream.mat";
  std::ofstream(file) << "what was there";
  std::string temp;
  {
    StreamWriter w(file);
    temp = w.temporary();
    // Beside the file, under a name of its own each time, marked as incomplete.
    EXPECT_EQ(fs::path(temp).parent_path(), dir.path());
    const std::string name = fs::path(temp).filename().string();
    EXPECT_EQ(name.rfind("stream.mat.corti-tmp-", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("stream.mat.corti-tmp-XXXXXX").size()) << name;
    EXPECT_TRUE(fs::is_regular_file(temp));
    EXPECT_NE(StreamWriter(file).temporary(), temp);
    const int v = w.declare("y", 2);
    const auto rows = anyBits(2 * 20000, 1);
    w.append(v, rows.data(), 20000);
    w.add("x", scalar(1).get());
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"stream.mat"});
  EXPECT_EQ(contents(file), "what was there");
}

TEST(StreamWriter, AFolderThatCannotBeWrittenFailsAtOnceWithTheReason) {
  TempDir dir;
  std::ofstream(dir / "plain") << "a file, not a folder";
  ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0500), 0);
  struct Case {
    std::string file, reason;
  };
  std::vector<Case> cases = {{dir / "missing/s.mat", "No such file or directory"},
                             {dir / "plain/s.mat", "Not a directory"},
                             {dir.path().string(), "not a file name"}};
  if (::geteuid() != 0) cases.push_back({dir / "locked/s.mat", "Permission denied"});  // root writes anyway
  for (const Case& c : cases) {
    try {
      StreamWriter w(c.file);
      ADD_FAILURE() << c.file << " was created";
    } catch (const matfile::Error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot create " + c.file + ": " + c.reason);
    }
  }
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"locked", "plain"}));
  EXPECT_TRUE(fs::is_empty(dir / "locked"));
}

TEST(StreamWriter, RefusedVariablesNameTheFileAndTheVariable) {
  TempDir dir;
  const std::string file = dir / "stream.mat";
  const auto one = scalar(1);
  const double row[2] = {1, 2};
  struct Case {
    std::function<void(StreamWriter&)> act;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&](StreamWriter& w) { w.add("a b", one.get()); }, "cannot write variable 'a b' to " + file + ": not a variable name"},
      {[&](StreamWriter& w) { w.declare("_x", 1); }, "cannot write variable '_x' to " + file + ": not a variable name"},
      {[&](StreamWriter& w) { w.declare("x", 2), w.add("x", one.get()); },
       "cannot write variable 'x' to " + file + ": a variable of that name is already written"},
      {[&](StreamWriter& w) { w.add("x", one.get()), w.declare("x", 2); },
       "cannot write variable 'x' to " + file + ": a variable of that name is already written"},
      {[&](StreamWriter& w) { w.append(w.declare("x", 2) + 1, row, 1); }, "cannot write to " + file + ": no variable of handle 1"},
      {[&](StreamWriter& w) {
         const int x = w.declare("x", 2);
         w.commit();
         w.append(x, row, 1);
       },
       "cannot write variable 'x' to " + file + ": the file is already committed"},
  };
  for (const Case& c : cases) {
    StreamWriter w(file);
    try {
      c.act(w);
      ADD_FAILURE() << "no error; expected: " << c.message;
    } catch (const matfile::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(StreamWriter, AWriteThatFailsNamesTheVariableAndNothingIsPutInPlace) {
  // Files of at most 256 kB: the rows of `big` cannot all be written.
  TempDir dir;
  const std::string file = dir / "stream.mat";
  auto run = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256 << 10, 256 << 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      StreamWriter w(file);
      const int v = w.declare("big", 8);
      const auto rows = anyBits(8 * 4096, 2);
      for (int k = 0; k < 64; ++k) w.append(v, rows.data(), 4096);
      w.commit();
    } catch (const matfile::Error& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    std::exit(fs::is_empty(dir.path()) ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              "^cannot write variable 'big' to " + file + ": File too large\n$");
}

// --- The neurogram's columns ---

// Each column's weighted mean (or RMS in dB) over the whole matrix at once, as the picture
// was drawn before its columns were reduced as the samples arrive.
std::vector<double> wholeColumns(const std::vector<double>& v, std::size_t nSamples, std::size_t nChannels,
                                 bool decibels, double decibelsOfOne, int columns) {
  const double perColumn = static_cast<double>(nSamples) / columns;
  const double half = std::max(2 * perColumn, 1.0);
  const double lastSample = static_cast<double>(nSamples - 1);
  std::vector<double> out(static_cast<std::size_t>(columns) * nChannels);
  for (int x = 0; x < columns; ++x) {
    const double centre = (x + 0.5) * perColumn - 0.5;
    const auto first = static_cast<std::size_t>(std::max(0.0, std::ceil(centre - half)));
    const auto last = static_cast<std::size_t>(std::min(lastSample, std::floor(centre + half)));
    for (std::size_t ch = 0; ch < nChannels; ++ch) {
      double sum = 0, weights = 0;
      for (std::size_t s = first; s <= last; ++s) {
        const double w = 1 - std::fabs(static_cast<double>(s) - centre) / half;
        const double e = v[s + nSamples * ch];
        sum += w * (decibels ? e * e : e);
        weights += w;
      }
      const double mean = sum / weights;
      out[ch * columns + x] = decibels ? 10 * std::log10(mean) + decibelsOfOne : mean;
    }
  }
  return out;
}

// A stage's output of sorts: a signed wave, silence, a rising ramp and a wave with one NaN.
std::vector<double> output(std::size_t nSamples, std::size_t nChannels) {
  std::vector<double> v(nSamples * nChannels);
  for (std::size_t s = 0; s < nSamples; ++s)
    for (std::size_t ch = 0; ch < nChannels; ++ch) {
      const double t = static_cast<double>(s);
      const double e[4] = {std::sin(0.3 * t) * (1 + 0.001 * t), 0, 1e-3 * t, std::cos(0.05 * t)};
      v[s + nSamples * ch] = e[ch % 4];
    }
  if (nChannels > 3) v[nSamples / 2 + nSamples * 3] = std::nan("");
  return v;
}

TEST(ColumnReducer, SamplesInAnyPiecesGiveTheColumnsOfTheWholeOutput) {
  struct Shape {
    std::size_t nSamples, nChannels;
    int columns;
  };
  // Many samples to a column, fewer samples than columns, a single sample, few columns.
  const Shape shapes[] = {{11200, 4, cli::kNeurogramColumns}, {600, 2, cli::kNeurogramColumns},
                          {5, 4, cli::kNeurogramColumns},     {1, 1, cli::kNeurogramColumns},
                          {1000, 4, 7}};
  for (const Shape& shape : shapes)
    for (const bool decibels : {false, true}) {
      const std::size_t n = shape.nSamples, nc = shape.nChannels;
      SCOPED_TRACE(std::to_string(n) + " samples, " + std::to_string(nc) + " channels, " +
                   std::to_string(shape.columns) + " columns" + (decibels ? ", in dB" : ""));
      const auto v = output(n, nc);
      const auto whole = wholeColumns(v, n, nc, decibels, 10, shape.columns);
      for (const std::size_t piece : {std::size_t{1}, std::size_t{37}, std::size_t{1000}, n}) {
        cli::ColumnReducer reducer(n, nc, decibels, 10, shape.columns);
        for (std::size_t first = 0; first < n; first += piece) {
          const std::size_t count = std::min(piece, n - first);
          reducer.add(rowsOf(v, n, nc, first, count).data(), count);
        }
        EXPECT_TRUE(sameBits(reducer.values(), whole)) << "in pieces of " << piece;
        EXPECT_THROW(reducer.add(v.data(), 1), std::invalid_argument);
      }
    }
}

TEST(Neurogram, DrawnFromColumnsReducedInPiecesAsFromTheWholeOutput) {
  TempDir dir;
  const std::size_t n = 3000, nc = 4;
  const auto v = output(n, nc);
  const auto m = matrix(n, nc, v);
  const std::vector<double> fc = {250, 500, 1000, 2000};
  for (const bool decibels : {false, true}) {
    cli::writeNeurogram(dir / "whole.png", cli::Neurogram{m.get(), fc, 16000, "a title", "a scale", decibels, 10});
    cli::ColumnReducer reducer(n, nc, decibels, 10);
    for (std::size_t first = 0; first < n; first += 37)
      reducer.add(rowsOf(v, n, nc, first, std::min<std::size_t>(37, n - first)).data(), std::min<std::size_t>(37, n - first));
    cli::writeNeurogram(dir / "pieces.png",
                        cli::NeurogramColumns{reducer.values(), n, fc, 16000, "a title", "a scale", decibels});
    EXPECT_EQ(contents(dir / "pieces.png"), contents(dir / "whole.png")) << (decibels ? "in dB" : "means");
  }
}

}  // namespace
}  // namespace corti::test
