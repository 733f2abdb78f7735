// What corti chain needs to run block by block: a MAT-file of version 7.3 written as the
// rows arrive, the neurogram's columns reduced as the samples arrive, and sounds read in
// blocks. However the data is cut, each gives the bits of the whole.
#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <png.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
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
#include <thread>

#include "io/ahead.h"
#include "io/canvas.h"
#include "io/matfile.h"
#include "io/neurogram.h"
#include "io/sound.h"
#include "tests/sound_support.h"
#include "tests/support.h"

namespace corti::test {
namespace {

namespace fs = std::filesystem;
using matfile::StreamWriter;
using matfile::Writing;

// Both ways of writing: in the calls, and on the writer's own thread.
const Writing kWritings[] = {Writing::inTheCalls, Writing::onItsThread};
std::string nameOf(Writing w) { return w == Writing::inTheCalls ? "in the calls" : "on its thread"; }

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
  const auto real = anyBits(21, 100);
  const auto re = anyBits(8, 101), im = anyBits(8, 102);
  std::vector<std::vector<double>> sources;
  for (std::size_t k = 0; k < declared.size(); ++k)
    sources.push_back(anyBits(declared[k].rows * declared[k].cols, k));

  for (const Writing writing : kWritings)
    for (const std::size_t piece : {std::size_t{1}, std::size_t{37}, std::size_t{1} << 20}) {
      SCOPED_TRACE("rows appended " + std::to_string(piece) + " at a time, written " + nameOf(writing));
      TempDir dir;
      const std::string file = dir / "stream.mat";
      {
        StreamWriter w(file, writing);
        if (piece == 37) w.compress();
        // Given from memory that changes as soon as each call returns.
        std::vector<double> given = real;
        w.add("real", {7, 3, given.data()});
        given.assign(given.size(), 0.0);
        std::vector<int> handles;
        for (const auto& d : declared) handles.push_back(w.declare(d.name, d.cols));
        for (std::size_t first = 0;; first += piece) {
          bool more = false;
          for (std::size_t k = 0; k < declared.size(); ++k) {
            const Declared& d = declared[k];
            if (first >= d.rows) continue;
            const std::size_t count = std::min(piece, d.rows - first);
            std::vector<double> rows = rowsOf(sources[k], d.rows, d.cols, first, count);
            w.append(handles[k], rows.data(), count);
            rows.assign(rows.size(), -1.0);
            more = more || first + count < d.rows;
          }
          if (first == 0) w.add("complex", {4, 2, re.data(), im.data(), true});
          if (!more) break;
        }
        w.add("empty", {0, 3, nullptr});
        for (std::size_t k = 0; k < declared.size(); ++k) EXPECT_EQ(w.rows(handles[k]), declared[k].rows);
        EXPECT_FALSE(fs::exists(file));
        w.commit();
      }
      EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"stream.mat"});

      for (std::size_t k = 0; k < declared.size(); ++k) {
        const Declared& d = declared[k];
        const auto m = matfile::read(file, d.name);
        EXPECT_EQ(m.rows(), d.rows) << d.name;
        EXPECT_EQ(m.cols(), d.cols) << d.name;
        EXPECT_FALSE(m.complex) << d.name;
        EXPECT_TRUE(sameBits(values(m), sources[k])) << d.name;
      }
      const auto r = matfile::read(file, "real");
      EXPECT_EQ(r.rows(), 7u);
      EXPECT_EQ(r.cols(), 3u);
      EXPECT_TRUE(sameBits(values(r), real));
      const auto z = matfile::read(file, "complex");
      ASSERT_TRUE(z.complex);
      EXPECT_EQ(z.rows(), 4u);
      EXPECT_EQ(z.cols(), 2u);
      EXPECT_TRUE(sameBits(values(z), re));
      EXPECT_TRUE(sameBits(std::vector<double>(z.im.data(), z.im.data() + 8), im));
      const auto e = matfile::read(file, "empty");
      EXPECT_EQ(e.rows(), 0u);
      EXPECT_EQ(e.cols(), 3u);
    }
}

TEST(StreamWriter, DestroyedBeforeCommitLeavesNothingBehind) {
  for (const Writing writing : kWritings) {
    SCOPED_TRACE("written " + nameOf(writing));
    TempDir dir;
    const std::string file = dir / "stream.mat";
    std::ofstream(file) << "what was there";
    std::string temp;
    {
      StreamWriter w(file, writing);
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
      const double x = 1;
      w.add("x", {1, 1, &x});
    }
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"stream.mat"});
    EXPECT_EQ(contents(file), "what was there");
  }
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
  const double x = 1;
  const io::MatrixView one{1, 1, &x};
  const double row[2] = {1, 2};
  struct Case {
    std::function<void(StreamWriter&)> act;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&](StreamWriter& w) { w.add("a b", one); },
       "cannot write variable 'a b' to " + file + ": not a variable name"},
      {[&](StreamWriter& w) { w.declare("_x", 1); },
       "cannot write variable '_x' to " + file + ": not a variable name"},
      {[&](StreamWriter& w) { w.declare("x", 2), w.add("x", one); },
       "cannot write variable 'x' to " + file + ": a variable of that name is already written"},
      {[&](StreamWriter& w) { w.add("x", one), w.declare("x", 2); },
       "cannot write variable 'x' to " + file + ": a variable of that name is already written"},
      {[&](StreamWriter& w) { w.append(w.declare("x", 2) + 1, row, 1); },
       "cannot write to " + file + ": no variable of handle 1"},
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

// The file goes through matio from its first write on, into the temporary made at once:
// one put in the temporary's place before then (a link to another file) is neither
// followed nor written, and nothing is put in place.
TEST(StreamWriter, ATemporaryReplacedBeforeTheFirstWriteIsNotWritten) {
  TempDir dir;
  const std::string file = dir / "stream.mat", other = dir / "other";
  std::ofstream(other) << "another file";
  for (const Writing writing : kWritings)
    for (const bool link : {true, false}) {
      SCOPED_TRACE("written " + nameOf(writing));
      StreamWriter w(file, writing);
      fs::remove(w.temporary());
      if (link)
        fs::create_symlink(other, w.temporary());
      else
        std::ofstream(w.temporary()) << "a file put there";
      const double x = 1;
      // Said by the write itself, or (on the writer's thread) by the commit after it.
      try {
        w.add("x", {1, 1, &x});
        if (writing == Writing::onItsThread) w.commit();
        ADD_FAILURE() << "written through a replaced temporary";
      } catch (const matfile::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot create " + file + ": its temporary " + w.temporary() + " was replaced");
      }
      EXPECT_THROW(w.commit(), matfile::Error);
      EXPECT_EQ(contents(other), "another file");
      EXPECT_FALSE(fs::exists(file));
      fs::remove(w.temporary());
    }
}

TEST(StreamWriter, AWriteThatFailsNamesTheVariableAndNothingIsPutInPlace) {
  // Files of at most 256 kB: the rows of `big` cannot all be written.
  TempDir dir;
  const std::string file = dir / "stream.mat";
  auto run = [&](Writing writing) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256 << 10, 256 << 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      // matio started on this thread first, as in a process that wrote a file before:
      // HDF5's errors on the writer's own thread are then told as well, and not printed.
      {
        const double x = 1;
        StreamWriter(dir / "first.mat").add("x", {1, 1, &x});
      }
      StreamWriter w(file, writing);
      const int v = w.declare("big", 8);
      const auto rows = anyBits(8 * 4096, 2);
      for (int k = 0; k < 64; ++k) w.append(v, rows.data(), 4096);
      w.commit();
    } catch (const matfile::Error& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    std::exit(fs::is_empty(dir.path()) ? 0 : 1);
  };
  // On the writer's thread, the failure is said by a later append or by the commit, once.
  for (const Writing writing : kWritings)
    EXPECT_EXIT(run(writing), ::testing::ExitedWithCode(0),
                "^cannot write variable 'big' to " + file + ": File too large\n$")
        << nameOf(writing);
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

// A stage's output of sorts: a signed wave, silence, a rising ramp and a wave with one NaN;
// channel 6 has an infinity, later the other one, and a value whose square overflows.
std::vector<double> output(std::size_t nSamples, std::size_t nChannels) {
  std::vector<double> v(nSamples * nChannels);
  for (std::size_t s = 0; s < nSamples; ++s)
    for (std::size_t ch = 0; ch < nChannels; ++ch) {
      const double t = static_cast<double>(s);
      const double e[4] = {std::sin(0.3 * t) * (1 + 0.001 * t), 0, 1e-3 * t, std::cos(0.05 * t)};
      v[s + nSamples * ch] = e[ch % 4];
    }
  if (nChannels > 3) v[nSamples / 2 + nSamples * 3] = std::nan("");
  if (nChannels > 6) {
    v[nSamples / 5 + nSamples * 6] = HUGE_VAL;
    v[nSamples / 3 + nSamples * 6] = -HUGE_VAL;
    v[nSamples * 4 / 5 + nSamples * 6] = 1e300;
  }
  return v;
}

// Pieces of n samples: `size` each, or with size 0 cut anywhere (1 to 150 samples, from
// `seed`), the last what is left.
std::vector<std::size_t> piecesOf(std::size_t n, std::size_t size, std::uint32_t seed) {
  std::vector<std::size_t> pieces;
  for (std::size_t done = 0; done < n;) {
    seed = seed * 1664525u + 1013904223u;
    const std::size_t piece = std::min(n - done, size != 0 ? size : 1 + (seed >> 8) % 150);
    pieces.push_back(piece);
    done += piece;
  }
  return pieces;
}

TEST(ColumnReducer, SamplesInAnyPiecesGiveTheColumnsOfTheWholeOutput) {
  struct Shape {
    std::size_t nSamples, nChannels;
    int columns;
  };
  // Many samples to a column, fewer and more channels than are summed side by side, fewer
  // samples than columns, a single sample, few columns, and hundreds of samples to a column
  // in whole groups of eight channels and one more; on every vector target the machine has.
  const Shape shapes[] = {{11200, 4, io::kNeurogramColumns},
                          {3000, 11, io::kNeurogramColumns},
                          {3000, 8, io::kNeurogramColumns},
                          {2000, 23, io::kNeurogramColumns},
                          {600, 2, io::kNeurogramColumns},
                          {5, 4, io::kNeurogramColumns},
                          {1, 1, io::kNeurogramColumns},
                          {1000, 4, 7},
                          {30000, 17, 100}};
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets())
    for (const Shape& shape : shapes)
      for (const bool decibels : {false, true}) {
        hwy::SetSupportedTargetsForTest(target);
        const std::size_t n = shape.nSamples, nc = shape.nChannels;
        SCOPED_TRACE(std::string(hwy::TargetName(target)) + ", " + std::to_string(n) + " samples, " +
                     std::to_string(nc) + " channels, " + std::to_string(shape.columns) + " columns" +
                     (decibels ? ", in dB" : ""));
        const auto v = output(n, nc);
        const auto whole = wholeColumns(v, n, nc, decibels, 10, shape.columns);
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{37}, std::size_t{1000}, n, std::size_t{0}}) {
          io::ColumnReducer reducer(n, nc, decibels, 10, shape.columns);
          std::size_t first = 0;
          for (const std::size_t count : piecesOf(n, piece, 7)) {
            reducer.add(rowsOf(v, n, nc, first, count).data(), count);
            first += count;
          }
          EXPECT_TRUE(sameBits(reducer.values(), whole)) << "in pieces of " << piece;
          EXPECT_THROW(reducer.add(v.data(), 1), std::invalid_argument);
        }
        hwy::SetSupportedTargetsForTest(0);
      }
}

TEST(ColumnReducer, ChannelsReducedApartOnThreadsGiveTheColumnsOfTheWholeOutput) {
  // The channels in sets of their own, each set on a thread of its own and the weights on
  // the caller's, in pieces: the bits of the whole output, on every vector target the
  // machine has. Sets within and across the eight channels reduced side by side, many
  // samples to a column and fewer than columns; every set cut as the others, or each set
  // and the weights cut anywhere, each in its own way.
  struct Shape {
    std::size_t nSamples;
    int columns;
  };
  const std::size_t nc = 19;
  const std::vector<std::vector<std::size_t>> sets = {
      {0, 19}, {0, 9, 19}, {0, 1, 9, 16, 19}, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                               10, 11, 12, 13, 14, 15, 16, 17, 18, 19}};
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets())
    for (const Shape& shape :
         {Shape{11200, io::kNeurogramColumns}, Shape{600, io::kNeurogramColumns}, Shape{1000, 7}})
      for (const bool decibels : {false, true}) {
        hwy::SetSupportedTargetsForTest(target);
        const std::size_t n = shape.nSamples;
        const auto v = output(n, nc);
        const auto whole = wholeColumns(v, n, nc, decibels, 10, shape.columns);
        for (const std::vector<std::size_t>& cuts : sets)
          for (const std::size_t piece : {std::size_t{37}, std::size_t{1000}, std::size_t{0}}) {
            SCOPED_TRACE(std::string(hwy::TargetName(target)) + ", " + std::to_string(n) + " samples, " +
                         std::to_string(cuts.size() - 1) + " sets, pieces of " + std::to_string(piece) +
                         (decibels ? ", in dB" : ""));
            io::ColumnReducer reducer(n, nc, decibels, 10, shape.columns);
            std::vector<std::thread> threads;
            for (std::size_t k = 0; k + 1 < cuts.size(); ++k)
              threads.emplace_back([&, k] {
                const std::size_t channel = cuts[k], count = cuts[k + 1] - cuts[k];
                std::size_t first = 0;
                for (const std::size_t rows : piecesOf(n, piece, static_cast<std::uint32_t>(k))) {
                  std::vector<double> block(rows * count);
                  for (std::size_t c = 0; c < count; ++c)
                    std::copy_n(v.data() + (channel + c) * n + first, rows, block.data() + c * rows);
                  reducer.addChannels(block.data(), first, rows, channel, count);
                  first += rows;
                }
              });
            for (const std::size_t rows : piecesOf(n, piece, 99)) reducer.advance(rows);
            for (std::thread& t : threads) t.join();
            EXPECT_TRUE(sameBits(reducer.values(), whole));
          }
        hwy::SetSupportedTargetsForTest(0);
      }
  // Beyond the samples or the channels, and channels with others beside them than before.
  io::ColumnReducer reducer(100, nc, false, 10);
  const std::vector<double> block(100 * nc, 1.0);
  reducer.addChannels(block.data(), 0, 10, 4, 5);
  EXPECT_THROW(reducer.addChannels(block.data(), 95, 10, 0, 4), std::invalid_argument);
  EXPECT_THROW(reducer.addChannels(block.data(), 0, 10, 15, 5), std::invalid_argument);
  EXPECT_THROW(reducer.addChannels(block.data(), 10, 10, 4, 6), std::invalid_argument);
  EXPECT_THROW(reducer.addChannels(block.data(), 10, 10, 2, 3), std::invalid_argument);
  EXPECT_NO_THROW(reducer.addChannels(block.data(), 10, 10, 9, 3));
  reducer.advance(100);
  EXPECT_THROW(reducer.advance(1), std::invalid_argument);
}

TEST(Neurogram, DrawnFromColumnsReducedInPiecesAsFromTheWholeOutput) {
  TempDir dir;
  const std::size_t n = 3000, nc = 4;
  const auto v = output(n, nc);
  const std::vector<double> fc = {250, 500, 1000, 2000};
  for (const bool decibels : {false, true}) {
    io::writeNeurogram(dir / "whole.png",
                       io::Neurogram{{n, nc, v.data()}, fc, 16000, "a title", "a scale", decibels, 10});
    io::ColumnReducer reducer(n, nc, decibels, 10);
    for (std::size_t first = 0; first < n; first += 37)
      reducer.add(rowsOf(v, n, nc, first, std::min<std::size_t>(37, n - first)).data(),
                  std::min<std::size_t>(37, n - first));
    io::writeNeurogram(dir / "pieces.png",
                       io::NeurogramColumns{reducer.values(), n, fc, 16000, "a title", "a scale", decibels});
    EXPECT_EQ(contents(dir / "pieces.png"), contents(dir / "whole.png")) << (decibels ? "in dB" : "means");
  }
}

// The RGB pixels of a PNG file, its width and height first.
static std::vector<unsigned> decoded(const std::string& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) throw std::runtime_error(image.message);
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr))
    throw std::runtime_error(image.message);
  std::vector<unsigned> out{image.width, image.height};
  out.insert(out.end(), rgb.begin(), rgb.end());
  return out;
}

TEST(Picture, ThePngHoldsThePixelsCairosOwnEncoderWrites) {
  // Pictures of odd sizes, every colour in every channel, text and lines drawn smooth
  // over them: decoded, the same pixels as cairo writes from the same surface.
  TempDir dir;
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {333, 77}, {1000, 600}}) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::uint32_t seed = 12345;
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        seed = seed * 1664525u + 1013904223u;
        reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(j) * stride)[i] = seed >> 8;
      }
    cairo_surface_mark_dirty(surface);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.1, 0.7, 0.3);
    cairo_move_to(cr, 0, 0);
    cairo_line_to(cr, w, h);
    cairo_stroke(cr);
    cairo_move_to(cr, 2, h / 2.0);
    cairo_set_font_size(cr, 15);
    cairo_show_text(cr, "Channel 250 Hz");
    cairo_destroy(cr);
    io::drawing::writePng(surface, dir / "ours.png");
    ASSERT_EQ(cairo_surface_write_to_png(surface, (dir / "cairo.png").c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
    const auto ours = decoded(dir / "ours.png");
    EXPECT_EQ(ours[0], static_cast<unsigned>(w));
    EXPECT_EQ(ours[1], static_cast<unsigned>(h));
    EXPECT_TRUE(ours == decoded(dir / "cairo.png")) << w << " by " << h;
  }
  // A file that cannot be made names itself.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 4, 4);
  const std::string missing = dir / "missing/x.png";
  try {
    io::drawing::writePng(surface, missing);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot write " + missing + ": ", 0), 0u) << e.what();
  }
  cairo_surface_destroy(surface);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(Neurogram, ValuesNearTheLargestDoubleTakeTheEndsOfTheColourScale) {
  // From -1.5e308 to 1.5e308 the range itself overflows; each value still has its colour:
  // the lowest, the middle and the highest of the scale.
  TempDir dir;
  const int columns = io::kNeurogramColumns;
  std::vector<double> v(static_cast<std::size_t>(columns) * 3);
  for (int x = 0; x < columns; ++x) {
    v[static_cast<std::size_t>(x)] = -1.5e308;
    v[static_cast<std::size_t>(columns + x)] = 0;
    v[static_cast<std::size_t>(2 * columns + x)] = 1.5e308;
  }
  io::writeNeurogram(dir / "wide.png",
                     io::NeurogramColumns{v, 1000, {250, 500, 1000}, 16000, "a title", "a scale", false});
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, (dir / "wide.png").c_str())) << image.message;
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
  auto pixel = [&](int x, int y) {
    const std::size_t k = 3 * (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x));
    return (rgb[k] << 16) | (rgb[k + 1] << 8) | rgb[k + 2];
  };
  // Channels up: the highest at the top of the plot (rows 56 to 435).
  EXPECT_EQ(pixel(500, 100), 0xfcf0a0);  // pale yellow
  EXPECT_EQ(pixel(500, 250), 0xaa2e6c);  // the middle stop
  EXPECT_EQ(pixel(500, 400), 0x100e30);  // dark blue
}

TEST(Neurogram, TextThatIsNotUtf8IsDrawnAsWellAsItCanBe) {
  // A title made from a file name in another encoding, cut bytes and stray bytes: drawn
  // with replacement characters, in every format, never a failed picture.
  TempDir dir;
  const std::vector<double> v(static_cast<std::size_t>(io::kNeurogramColumns) * 2, 0.5);
  for (const char* name : {"t.png", "t.svg", "t.pdf"}) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(
        io::writeNeurogram(dir / name, io::NeurogramColumns{v,
                                                            1000,
                                                            {500, 1000},
                                                            16000,
                                                            "caf\xe9 \xff\xfe \xe2\x82 \xed\xa0\x80 ok",
                                                            "\xc0\xaf scale",
                                                            false}));
    EXPECT_TRUE(fs::is_regular_file(std::string(dir / name)));
  }
}

// The fonts loaded on a thread ahead of a picture change none of its bytes, in any format:
// each picture drawn in a child of this process, in the same state of cairo's, with and
// without an io::Ahead that has loaded them.
TEST(Neurogram, FontsLoadedAheadChangeNoByteOfThePicture) {
  TempDir dir;
  const std::vector<double> v = output(static_cast<std::size_t>(io::kNeurogramColumns), 3);
  const io::NeurogramColumns columns{v, 1000, {500, 1000, 2000}, 16000, "a title", "a scale", false};
  const auto drawn = [&](const std::string& file, bool ahead) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        if (ahead) io::Ahead loaded{io::loadText};  // joined as it goes
        io::writeNeurogram(file, columns);
      } catch (...) {
        status = 1;
      }
      _exit(status);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file;
  };
  for (const char* format : {"png", "svg", "pdf"}) {
    const std::string without = dir / (std::string("without.") + format),
                      with = dir / (std::string("with.") + format);
    drawn(without, false);
    drawn(with, true);
    std::string a = contents(without), b = contents(with);
    if (std::string(format) == "pdf")
      for (std::string* text : {&a, &b}) {  // the second it was made in
        const std::size_t at = text->find("/CreationDate");
        if (at != std::string::npos) text->erase(at, text->find(')', at) - at);
      }
    EXPECT_FALSE(a.empty()) << format;
    EXPECT_TRUE(a == b) << "the " << format << " differs with the fonts loaded ahead";
  }
}

TEST(Neurogram, ALongTitleIsCutToTheWidth) {
  // Cut in the middle, with nothing drawn at the picture's edges.
  TempDir dir;
  const std::vector<double> v(static_cast<std::size_t>(io::kNeurogramColumns), 0.5);
  const std::string title = std::string(150, 'W') + " the middle " + std::string(150, 'M');
  io::writeNeurogram(dir / "long.png", io::NeurogramColumns{v, 1000, {1000}, 16000, title, "a scale", false});
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, (dir / "long.png").c_str())) << image.message;
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> grey(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr)) << image.message;
  int inkInside = 0;
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < io::kNeurogramWidth; ++x) {
      const bool ink = grey[static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)] < 250;
      if (x < 10 || x >= io::kNeurogramWidth - 10)
        EXPECT_FALSE(ink) << "ink at " << x << ", " << y;
      else
        inkInside += ink;
    }
  EXPECT_GT(inkInside, 1000);
}

TEST(Neurogram, AGivenRangeFixesTheColoursWhateverTheValues) {
  // Values 0, 150 and 300 on a range of 0 to 300: the lowest, middle and highest colours;
  // the same values beside a larger one keep their colours, and values beyond the range
  // take its ends.
  TempDir dir;
  const int columns = io::kNeurogramColumns;
  auto draw = [&](const std::vector<double>& levels, const std::string& name) {
    std::vector<double> v;
    for (double level : levels) v.insert(v.end(), static_cast<std::size_t>(columns), level);
    std::vector<double> fc;
    for (std::size_t k = 0; k < levels.size(); ++k) fc.push_back(250.0 * static_cast<double>(k + 1));
    io::NeurogramColumns picture{v, 1000, fc, 16000, "a title", "spikes per second", false};
    picture.range = std::make_pair(0.0, 300.0);
    io::writeNeurogram(dir / name, picture);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_file(&image, (dir / name).c_str())) << image.message;
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
    std::vector<int> colours;  // one per channel, the lowest first
    const int rows = 380 / static_cast<int>(levels.size());
    for (std::size_t k = 0; k < levels.size(); ++k) {
      const std::size_t y = static_cast<std::size_t>(435 - rows / 2 - static_cast<int>(k) * rows);
      const std::size_t i = 3 * (y * image.width + 500);
      colours.push_back((rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2]);
    }
    return colours;
  };
  EXPECT_EQ(draw({0, 150, 300}, "a.png"), (std::vector<int>{0x100e30, 0xaa2e6c, 0xfcf0a0}));
  EXPECT_EQ(draw({-50, 150, 900}, "b.png"), (std::vector<int>{0x100e30, 0xaa2e6c, 0xfcf0a0}));
}

// --- Sounds in blocks ---

// Samples within (-1, 1) that change every sample in every channel.
std::vector<double> wave(std::size_t samples) {
  std::vector<double> x(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i);
    x[i] = 0.9 * std::sin(0.0123 * t) * std::cos(0.37 * t);
  }
  return x;
}

// All a reader gives, in pieces of `piece` frames.
std::vector<double> readAll(io::SoundReader& reader, std::size_t piece) {
  std::vector<double> all, block(piece);
  while (const std::size_t n = reader.read(block.data(), piece))
    all.insert(all.end(), block.begin(), block.begin() + n);
  return all;
}

TEST(SoundReader, PiecesGiveTheWholeSoundAndRewindGivesItAgain) {
  TempDir dir;
  struct Case {
    std::string name;
    int format, channels;
    std::size_t frames;
  };
  // Each longer than the reader's buffer.
  const std::vector<Case> cases = {{"mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 150001},
                                   {"stereo.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 70001},
                                   {"three.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 3, 40001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / c.name;
    writeSound(file, c.format, c.channels, 22050, wave(c.frames * static_cast<std::size_t>(c.channels)));
    const io::Sound whole = io::readSound(file);
    EXPECT_EQ(whole.samples.size(), c.frames);
    EXPECT_EQ(whole.fileChannels, c.channels);
    EXPECT_EQ(whole.fs, 22050);
    EXPECT_EQ(whole.name, c.name);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{37}, std::size_t{100000}}) {
      io::SoundReader reader(file);
      EXPECT_EQ(reader.fs(), 22050);
      EXPECT_EQ(reader.fileChannels(), c.channels);
      EXPECT_EQ(reader.name(), c.name);
      EXPECT_EQ(reader.declaredFrames(), static_cast<std::int64_t>(c.frames));
      EXPECT_TRUE(sameBits(readAll(reader, piece), whole.samples)) << "in pieces of " << piece;
      EXPECT_FALSE(reader.failed());
      reader.rewind();
      EXPECT_TRUE(sameBits(readAll(reader, piece), whole.samples)) << "again, in pieces of " << piece;
    }
    // Back to the start from the middle.
    io::SoundReader reader(file);
    std::vector<double> some(c.frames / 2);
    EXPECT_EQ(reader.read(some.data(), some.size()), some.size());
    reader.rewind();
    EXPECT_TRUE(sameBits(readAll(reader, 4096), whole.samples));
  }
}

TEST(SoundReader, ChannelsMixToTheirSumInOrderOverTheirCount) {
  // In order, 2^53 + 1 rounds back to 2^53 and the sum is 0; summed from the last
  // channel it would be 1.
  TempDir dir;
  const double big = 9007199254740992.0;
  writeSound(dir / "three.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 3, 8000,
             {big, 1, -big, 0.5, 0.25, -0.125, -1, -1, -1});
  writeSound(dir / "two.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, 8000, {0.75, 0.5, -0.25, 1});
  const std::vector<std::pair<std::string, std::vector<double>>> cases = {{"three.wav", {0, 0.625 / 3, -1}},
                                                                          {"two.wav", {0.625, 0.375}}};
  for (const auto& [name, mono] : cases) {
    io::SoundReader reader(dir / name);
    EXPECT_TRUE(sameBits(readAll(reader, 2), mono)) << name;
    EXPECT_TRUE(sameBits(io::readSound(dir / name).samples, mono)) << name;
  }
}

TEST(SoundReader, ATruncatedFileGivesWhatItHoldsAndNoMore) {
  // 100000 frames of 16 bits cut after 70001 and a half, before the file is opened (its
  // header then tells the truth) or while it is read (the header claims all 100000).
  TempDir dir;
  const auto x = wave(100000);
  const std::string full = dir / "full.wav";
  writeSound(full, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000, x);
  std::vector<double> kept = io::readSound(full).samples;
  kept.resize(70001);
  const std::uintmax_t cut = 44 + 2 * 70001 + 1;
  for (const bool whileReading : {false, true}) {
    SCOPED_TRACE(whileReading ? "cut while reading" : "cut before");
    const std::string file = dir / "cut.wav";
    fs::copy_file(full, file, fs::copy_options::overwrite_existing);
    if (!whileReading) fs::resize_file(file, cut);
    io::SoundReader reader(file);
    if (whileReading) fs::resize_file(file, cut);
    EXPECT_EQ(reader.declaredFrames(), whileReading ? 100000 : 70001);
    EXPECT_TRUE(sameBits(readAll(reader, 37), kept));
    EXPECT_EQ(reader.read(nullptr, 0), 0u);
  }

  // A compressed file cut short: what decodes, then a read error, told from the end.
  const std::string flac = dir / "cut.flac";
  writeSound(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 16000, wave(200000));
  const auto decoded = io::readSound(flac).samples;
  fs::resize_file(flac, fs::file_size(flac) * 3 / 4);
  io::SoundReader reader(flac);
  const auto got = readAll(reader, 1000);
  EXPECT_TRUE(reader.failed());
  ASSERT_GT(got.size(), 0u);
  ASSERT_LT(got.size(), decoded.size());
  EXPECT_TRUE(sameBits(
      got, std::vector<double>(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(got.size()))));

  // One whose length libsndfile cannot know, and says is the largest there is.
  // One whose header claims 2^31 - 1 samples and holds 8000: what it holds, no more.
  const std::string claims =
      std::string(CORTI_TEST_SOURCE_DIR) + "/tests/data/sound/claims-2147483647-samples.flac";
  io::SoundReader claiming(claims);
  EXPECT_EQ(claiming.declaredFrames(), 2147483647);
  EXPECT_EQ(readAll(claiming, 4096).size(), 8000u);
  EXPECT_EQ(io::readSound(claims).samples.size(), 8000u);

  const std::string ogg = dir / "cut.ogg";
  writeSound(ogg, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 16000, wave(200000));
  fs::resize_file(ogg, fs::file_size(ogg) * 3 / 4);
  io::SoundReader unknown(ogg);
  EXPECT_GT(unknown.declaredFrames(), INT_MAX);
  const auto some = readAll(unknown, 4096);
  EXPECT_GT(some.size(), 0u);
  EXPECT_LT(some.size(), 200000u);
  EXPECT_TRUE(sameBits(io::readSound(ogg).samples, some));
}

TEST(SoundReader, RefusalsNameTheFile) {
  TempDir dir;
  std::ofstream(dir / "text.wav") << "not a sound";
  writeSound(dir / "empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000, {});
  writeSound(dir / "rate.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000, wave(100));
  {
    std::fstream f(dir / "rate.wav", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(24);  // the sample rate in the header
    f.write("\0\0\0\0", 4);
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.path().string(), "cannot read sound " + dir.path().string() + ": it is a folder"},
      {dir / "missing.wav", "cannot read sound " + (dir / "missing.wav") + ": "},
      {dir / "text.wav", "cannot read sound " + (dir / "text.wav") + ": "},
      {dir / "rate.wav",
       "cannot read sound " + (dir / "rate.wav") + ": its header gives a sample rate of 0 Hz"},
      {dir / "empty.wav", "sound " + (dir / "empty.wav") + " holds no samples"},
  };
  for (const auto& [file, message] : cases) {
    for (const bool whole : {false, true}) {
      try {
        if (whole)
          io::readSound(file);
        else
          io::SoundReader reader(file);
        ADD_FAILURE() << file << " was read";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message);
      }
    }
  }
}

}  // namespace
}  // namespace corti::test
