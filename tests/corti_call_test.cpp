// The corti command end to end: corti call, list and demo.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "io/matfile.h"
#include "tests/support.h"

namespace corti::test {
namespace {

TEST(CortiCall, ReproducesTheHaircellWorkedStartThroughMatFiles) {
  TempDir dir;
  const WorkedCall& start = worked("haircell_start");  // 95, 95, 0 at 10 kHz (tests/data)
  matfile::write(dir / "x.mat", {{"x", cli::matrixView(start.inputs[0].get())}});
  const CommandRun run = corti({"call", "haircell", dir / "x.mat:x", "10000", "-o", dir / "y.mat"});
  ASSERT_EQ(mxGetScalar(start.inputs[1].get()), 10000);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const auto y = matfile::read(dir / "y.mat", "out1");
  ASSERT_EQ(y.rows(), 3u);
  ASSERT_EQ(y.cols(), 1u);
  const auto v = values(y), expected = values(start.outputs[0].get());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(v[i]), bits(expected[i])) << i;
}

TEST(CortiCall, GuardMessageGoesToStdoutWithALineEndAndIsANormalReturn) {
  TempDir dir;
  const auto row = matrix(1, 4, {1, 2, 3, 4});
  matfile::write(dir / "row.mat", {{"row", cli::matrixView(row.get())}});
  const CommandRun run = corti({"call", "haircell", dir / "row.mat:row", "16000", "-o", dir / "y.mat"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "More channels than samples?\n");
  EXPECT_EQ(values(matfile::read(dir / "y.mat", "out1")), std::vector<double>(4, 0.0));
}

TEST(CortiCall, NumbersAndShownOutputs) {
  const CommandRun run = corti({"call", "haircell", "-5", "1e4"});
  ASSERT_EQ(run.status, 0) << run.err;
  char expected[128];
  const double c0 = 0x1.5391c31837c7cp-10;
  std::snprintf(expected, sizeof expected, "out1 = 1-by-1 real\n  %.17g\n",
                ((0 - 0.25 * c0) - 0.658 * c0) + c0);
  EXPECT_EQ(run.out, expected);
  for (const char* n : {"NaN", "Inf", "-Inf"})
    EXPECT_EQ(corti({"call", "haircell", n, "10000"}).status, 0) << n;
}

TEST(CortiCall, ComplexAndEmptyMatricesRoundTrip) {
  TempDir dir;
  auto z = host::makeComplex(2, 3);
  for (int k = 0; k < 6; ++k) {
    mxGetPr(z.get())[k] = k;
    mxGetPi(z.get())[k] = -k;
  }
  const auto empty = host::makeReal(0, 5);
  matfile::write(dir / "in.mat", {{"z", cli::matrixView(z.get())}, {"e", cli::matrixView(empty.get())}});
  const auto back = matfile::read(dir / "in.mat", "z");
  ASSERT_TRUE(back.complex);
  EXPECT_EQ(values(back), values(z.get()));
  EXPECT_EQ(std::vector<double>(back.im.data(), back.im.data() + 6),
            std::vector<double>(mxGetPi(z.get()), mxGetPi(z.get()) + 6));
  // A 0-by-5 signal trips the guard and comes back 0-by-5.
  const CommandRun run = corti({"call", "haircell", dir / "in.mat:e", "8000", "-o", dir / "out.mat"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto out = matfile::read(dir / "out.mat", "out1");
  EXPECT_EQ(out.rows(), 0u);
  EXPECT_EQ(out.cols(), 5u);
}

TEST(CortiCall, NargoutKeepsTheFirstOutputsAtLeastOne) {
  // haircell makes one output; --nargout 0 still keeps it, as y = f(...) does.
  TempDir dir;
  const CommandRun run = corti({"call", "--nargout", "0", "haircell", "0", "10000", "-o", dir / "y.mat"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NO_THROW(matfile::read(dir / "y.mat", "out1"));
}

TEST(CortiCall, FailuresExitNonZeroWithAMessageAndWriteNothing) {
  TempDir dir;
  const auto text = host::makeReal(1, 1, {1});
  matfile::write(dir / "in.mat", {{"v", cli::matrixView(text.get())}});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string in = dir / "in.mat";
  const std::vector<Case> cases = {
      {{"call", "nosuch", "1"}, 1, "no plug-in named 'nosuch'"},
      {{"call", "../plugins/haircell", "1", "2"}, 2, "is not a plug-in name"},
      {{"call", "haircell.so", "1", "2"}, 2, "is not a plug-in name"},
      {{"call", "haircell", "1"}, 1, "[corti:haircell:nargin]"},
      {{"call", "haircell", dir / "missing.mat:x", "1"}, 1, "no such file"},
      {{"call", "haircell", in + ":nosuch", "1"}, 1, "no variable 'nosuch'"},
      {{"call", "haircell", "12abc", "1"}, 2, "neither a number nor FILE.mat:VAR"},
      {{"call", "haircell", "1", "2", "--bogus"}, 2, "unknown option '--bogus'"},
      {{"call", "--nargout", "x", "haircell", "1", "2"}, 2, "--nargout takes a whole number"},
      // Checked before it is converted: NaN has no int.
      {{"call", "--nargout", "nan", "haircell", "1", "2"},
       2,
       "--nargout takes a whole number from 0 to 1000, got 'nan'"},
      {{"call", "--nargout", "1e300", "haircell", "1", "2"},
       2,
       "--nargout takes a whole number from 0 to 1000"},
      {{"call", "", "1", "2"}, 2, "'' is not a plug-in name"},
      {{"call"}, 2, "which plug-in?"},
      {{"call", "--plugins", dir / "nowhere", "haircell", "1", "2"},
       1,
       "no plug-in folder " + (dir / "nowhere")},
      // A file cut short is refused, not read into memory it never filled.
      {{"call", "softclip", std::string(CORTI_TEST_SOURCE_DIR) + "/tests/data/mat/cut-in-half.mat:x"},
       1,
       "cut-in-half.mat: the file is cut short inside it"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"-o", dir / "out.mat"});
    const CommandRun run = corti(args);
    EXPECT_EQ(run.status, c.status) << c.args[1];
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mat")) << c.args[1];
  }
}

// A MAT-file of version 5 whose variable x, `rows` zeros in a column, is one compressed
// element: a file of a few hundred kB that needs 8 * rows bytes once read.
void writeCompressedZeros(const std::string& file, std::uint32_t rows) {
  std::string head;
  auto word = [&head](std::uint32_t w) { head.append(reinterpret_cast<const char*>(&w), 4); };
  const std::uint32_t dataBytes = 8 * rows;
  word(14), word(56 + dataBytes);                       // miMATRIX and its bytes
  word(6), word(8), word(6), word(0);                   // array flags: a real double matrix
  word(5), word(8), word(rows), word(1);                // dimensions
  word(1), word(1), head.append("x\0\0\0\0\0\0\0", 8);  // name, padded to 8 bytes
  word(9), word(dataBytes);                             // miDOUBLE data
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 1), Z_OK);
  std::string packed;
  std::vector<unsigned char> zeros(1 << 20, 0), out(1 << 16);
  auto feed = [&](const unsigned char* in, std::size_t n, int flush) {
    z.next_in = const_cast<unsigned char*>(in);
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      packed.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(reinterpret_cast<const unsigned char*>(head.data()), head.size(), Z_NO_FLUSH);
  for (std::uint64_t left = dataBytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    left -= n;
    feed(zeros.data(), n, left ? Z_NO_FLUSH : Z_FINISH);
  }
  deflateEnd(&z);
  std::string header(116, ' ');
  header.replace(0, 10, "MATLAB 5.0");
  header.append(8, '\0');
  header += std::string("\x00\x01IM", 4);
  std::ofstream f(file, std::ios::binary);
  const std::uint32_t tag[2] = {15, static_cast<std::uint32_t>(packed.size())};  // miCOMPRESSED
  f << header;
  f.write(reinterpret_cast<const char*>(tag), sizeof tag);
  f << packed;
}

TEST(CortiCommand, MemoryThatRunsOutIsSaidWithWhatNeededIt) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address space than the limit";
  TempDir dir;
  writeCompressedZeros(dir / "zeros.mat", 25000000);  // 200 MB once read
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"call", "softclip", dir / "zeros.mat:x", "-o", dir / "out.mat"},
       "corti: cannot read variable 'x' in " + (dir / "zeros.mat") +
           ": it is 25000000-by-1 (190 MiB), more than the memory there is\n"},
      {{"call", "gammatonedesign", "16000", "1e7", "100", "4000", "-o", dir / "out.mat"},
       "corti: gammatonedesign refused the call: gammatonedesign: out of memory [corti:host:outOfMemory]\n"},
      {{"chain", "--channels", "2000", "-o", dir / "out"},
       "corti: not enough memory for 2000 channels in blocks of 4000 samples: give fewer --channels or a "
       "smaller --block\n"},
  };
  // corti itself runs in about 40 MB.
  for (const auto& c : cases) {
    const CommandRun run = cortiWithin(std::size_t{128} << 20, c.args);
    EXPECT_EQ(run.status, 1) << c.args[1];
    EXPECT_EQ(run.err, c.message);
  }
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    files.insert(e.path().filename().string());
  EXPECT_EQ(files, std::set<std::string>{"zeros.mat"});
}

TEST(CortiCall, NonDoubleMatVariablesAreRefusedByThePlugIn) {
  // A text variable, written by hand as a MAT-file would hold it, is refused by the frame.
  TempDir dir;
  const std::string file = dir / "t.mat";
  {
    // MAT5: 128-byte header, then a miMATRIX element holding a 1-by-2 char array "hi".
    std::string header(116, ' ');
    header.replace(0, 10, "MATLAB 5.0");
    header += std::string(8, '\0');
    header += std::string("\x00\x01IM", 4);
    const unsigned char body[] = {14, 0, 0, 0, 48,  0, 0,   0,                          // miMATRIX, 48 bytes
                                  6,  0, 0, 0, 8,   0, 0,   0, 4, 0, 0, 0, 0, 0, 0, 0,  // flags: mxCHAR_CLASS
                                  5,  0, 0, 0, 8,   0, 0,   0, 1, 0, 0, 0, 2, 0, 0, 0,  // dims 1-by-2
                                  1,  0, 1, 0, 't', 0, 0,   0,   // name "t" (small element)
                                  4,  0, 4, 0, 'h', 0, 'i', 0};  // miUTF16 data, small element
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(header.data(), 1, header.size(), f);
    std::fwrite(body, 1, sizeof body, f);
    std::fclose(f);
  }
  const CommandRun run = corti({"call", "haircell", file + ":t", "10000"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("[corti:haircell:notDouble]"), std::string::npos) << run.err;
}

TEST(CortiCall, OutputsGoIntoARegularFileOrNowhere) {
  // A device, a FIFO or a folder is refused and left as it is; a link's target is replaced
  // and the link kept.
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "folder");
  std::ofstream(dir / "target.mat") << "earlier";
  std::filesystem::create_symlink("target.mat", dir / "link.mat");
  for (const std::string& file : {std::string("/dev/null"), dir / "fifo", dir / "folder"}) {
    const CommandRun run = corti({"call", "softclip", "1", "-o", file});
    EXPECT_EQ(run.status, 1) << file;
    EXPECT_NE(run.err.find("corti: cannot write " + file + ": it is a"), std::string::npos) << run.err;
  }
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  ASSERT_EQ(::lstat((dir / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  const CommandRun run = corti({"call", "softclip", "1", "-o", dir / "link.mat"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.mat"));
  EXPECT_EQ(values(matfile::read(dir / "target.mat", "out1")), std::vector<double>{std::tanh(1.0)});
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"fifo", "folder", "link.mat", "target.mat"}));
}

TEST(CortiCall, APlugInThatThrowsFailsTheCallAndNamesItself) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"throwsint",
       "throwsint: the plug-in's entry threw an exception of an unknown type [corti:host:threw]"},
      {"throwserror",
       "throwserror: the plug-in's entry threw an exception: its state is broken [corti:host:threw]"}};
  for (const auto& [name, message] : cases) {
    const CommandRun run = corti({"call", "--plugins", CORTI_TEST_PROBE_DIR, name, "1"});
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
}

TEST(CortiList, ReportsAPlugInAtFaultAndListsTheRest) {
  const CommandRun run = corti({"list", "--plugins", CORTI_TEST_PROBE_DIR});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "corti: noversion: its mexVersion gives no text\n");
  for (const char* line :
       {"probe            MATLAB R11 native\n", "throwserror      faulty 1\n", "throwsint        faulty 1\n"})
    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
  const CommandRun nowhere = corti({"list", "--plugins", "/nonexistent"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err, "corti: no plug-in folder /nonexistent: No such file or directory\n");
}

TEST(CortiList, ListsEveryPlugInWithItsVersion) {
  const CommandRun run = corti({"list"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("haircell         MATLAB R11 native\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("probe"), std::string::npos);
}

TEST(CortiHelp, SaysHowToCall) {
  EXPECT_NE(corti({"--help"}).out.find("call PLUGIN IN..."), std::string::npos);
  const CommandRun help = corti({"call", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("FILE.mat:VAR"), std::string::npos);
  EXPECT_NE(help.out.find("--nargout N"), std::string::npos);
  EXPECT_EQ(corti({}).status, 2);
  EXPECT_EQ(corti({"frobnicate"}).status, 2);
}

TEST(CortiDemo, WritesTheBurstAndTheCleftContents) {
  TempDir dir;
  const CommandRun run = corti({"demo", "-o", dir / "out"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("haircell: 4000 samples at 16000 Hz"), std::string::npos) << run.out;
  const auto y = matfile::read(dir / "out/demo.mat", "y");
  EXPECT_EQ(y.rows(), 4000u);
  EXPECT_EQ(values(matfile::read(dir / "out/demo.mat", "fs")), std::vector<double>{16000});
}

}  // namespace
}  // namespace corti::test
