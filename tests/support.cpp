/*
 * Gives the test suites their shared tools: host matrices built from plain values, plug-in calls
 * checked against recorded data, and runs of the corti command as a child process. Command runs go
 * through one fork-and-exec helper and one wait helper, and differ in where output goes: into
 * files in a temporary folder, or to a pseudo-terminal read while the command runs. Each child
 * must be waited for exactly once, since waiting reaps it and frees its process id. Recorded calls
 * are parsed on first use and then shared by reference for the rest of the test program.
 */
#include "tests/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corti::test {

std::filesystem::path pluginFolder() { return CORTI_TEST_PLUGIN_DIR; }

host::Plugin plugin(const std::string& name) { return host::Plugin::open(pluginFolder(), name); }

host::Array matrix(std::size_t rows, std::size_t cols, const std::vector<double>& values) {
  return host::makeReal(rows, cols, values);
}

host::Array scalar(double value) { return host::makeReal(1, 1, {value}); }

host::Array column(const std::vector<double>& values) { return host::makeReal(values.size(), 1, values); }

std::vector<double> values(const mxArray* m) {
  const double* re = mxGetPr(m);
  return std::vector<double>(re, re + mxGetNumberOfElements(m));
}

// Copies the bytes with memcpy, which is well defined where a pointer cast between the types is
// not. 1.0 gives 0x3FF0000000000000.
std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Comparing bits tells 0.0 from -0.0, which == would call equal; the isnan pair accepts NaNs whose
// bits differ.
bool same(double a, double b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

double fromBits(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Only host::CallError counts as a refusal; any other exception passes through to the test.
// Outputs and console text of a call that returns normally are dropped.
Refusal refusal(const host::Plugin& plugin, int nlhs, const std::vector<const mxArray*>& inputs) {
  try {
    plugin.call(nlhs, inputs);
  } catch (const host::CallError& e) {
    return {e.id(), e.what(), e.console()};
  }
  return {};
}

namespace {

// "in R C V..." (or cin, out, cout): the matrix, complex ones with their R*C real parts
// before their R*C imaginary parts.
host::Array workedMatrix(std::istringstream& words, bool complex, const std::string& line) {
  std::size_t rows = 0, cols = 0;
  words >> rows >> cols;
  const std::size_t n = rows * cols;
  host::Array m = complex ? host::makeComplex(rows, cols) : host::makeReal(rows, cols);
  std::string word;
  // With n = 2, "cin 1 2 1 2 3 4" puts 1 and 2 in the real part at k = 0 and 1, then 3 and 4 in
  // the imaginary part at k - n = 0 and 1, giving 1+3i and 2+4i.
  for (std::size_t k = 0; k < (complex ? 2 * n : n); ++k) {
    if (!(words >> word)) throw std::runtime_error("worked_calls.txt: too few values in '" + line + "'");
    // strtod reads the data's 17-digit decimals exactly, and Inf and NaN.
    const double v = std::strtod(word.c_str(), nullptr);
    (k < n ? mxGetPr(m.get())[k] : mxGetPi(m.get())[k - n]) = v;
  }
  if (words >> word) throw std::runtime_error("worked_calls.txt: too many values in '" + line + "'");
  return m;
}

}  // namespace

const std::vector<WorkedCall>& workedCalls() {
  // The static is filled once, so references handed out stay valid. If parsing throws, it stays
  // uninitialised and the next caller parses again.
  static const std::vector<WorkedCall> calls = [] {
    std::vector<WorkedCall> all;
    std::ifstream file(std::string(CORTI_TEST_SOURCE_DIR) + "/tests/data/worked_calls.txt");
    if (!file) throw std::runtime_error("cannot read tests/data/worked_calls.txt");
    for (std::string line; std::getline(file, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string key;
      words >> key;
      if (key == "call") {
        all.emplace_back();
        words >> all.back().name >> all.back().plugin;
      } else if (all.empty()) {
        throw std::runtime_error("worked_calls.txt: '" + line + "' before the first call");
      } else if (key == "console") {
        // 8 is the length of "console " with its space, so the text keeps its own leading and
        // trailing spaces. getline took the newline off and none is put back.
        all.back().console += line.substr(8);
      } else if (key == "in" || key == "cin") {
        all.back().inputs.push_back(workedMatrix(words, key == "cin", line));
      } else if (key == "out" || key == "cout") {
        all.back().outputs.push_back(workedMatrix(words, key == "cout", line));
      } else {
        throw std::runtime_error("worked_calls.txt: cannot read '" + line + "'");
      }
    }
    return all;
  }();
  return calls;
}

const WorkedCall& worked(const std::string& name) {
  for (const WorkedCall& c : workedCalls())
    if (c.name == name) return c;
  throw std::runtime_error("no worked call '" + name + "' in tests/data/worked_calls.txt");
}

// The pointers are borrowed: `call` must outlive the vector.
std::vector<const mxArray*> inputsOf(const WorkedCall& call) {
  std::vector<const mxArray*> prhs;
  for (const auto& m : call.inputs) prhs.push_back(m.get());
  return prhs;
}

void expectGuard(const std::string& name, double fill, const std::vector<const mxArray*>& rest,
                 std::size_t nOutputs, const std::string& message, const std::vector<GuardCase>& cases,
                 const std::function<bool(std::size_t, double)>& processed) {
  const auto p = plugin(name);
  for (const GuardCase& c : cases) {
    const auto x = matrix(c.rows, c.cols, std::vector<double>(c.rows * c.cols, fill));
    std::vector<const mxArray*> prhs{x.get()};
    prhs.insert(prhs.end(), rest.begin(), rest.end());
    // The call passes nlhs = 1 whatever nOutputs is, so a larger nOutputs also requires the
    // plug-in to fill outputs beyond the one asked for.
    const auto result = p.call(1, prhs);
    const std::string shape = std::to_string(c.rows) + "x" + std::to_string(c.cols);
    EXPECT_EQ(result.console, c.guarded ? message : "") << name << " " << shape;
    ASSERT_GE(result.outputs.size(), nOutputs) << name << " " << shape;
    for (std::size_t out = 0; out < nOutputs; ++out) {
      const mxArray* y = result.outputs[out].get();
      ASSERT_NE(y, nullptr) << name << " " << shape;
      EXPECT_EQ(mxGetM(y), c.rows);
      EXPECT_EQ(mxGetN(y), c.cols);
      for (double e : values(y)) {
        if (c.guarded)
          EXPECT_EQ(bits(e), 0u) << name << " " << shape;  // all zeros, no kernel run
        else
          EXPECT_TRUE(processed(out, e)) << name << " " << shape << ": output " << out + 1 << " " << e;
      }
    }
  }
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corti-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so the path is taken from `pattern` only afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

namespace {
std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

namespace {

// Starts the corti command with `args`, standard input from /dev/null and the descriptors
// `out` and `err` as its standard output and error; with an address space of at most
// `memory` bytes when that is not 0.
pid_t start(const std::vector<std::string>& args, int out, int err, std::size_t memory = 0) {
  std::vector<std::string> argv{CORTI_TEST_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // These pointers lead into the strings of `argv`, which must not change or grow before execv.
  // The null pointer added next ends the list, as execv requires.
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    // The child leaves by _exit, so it neither flushes stdio buffers copied from the test program
    // nor runs its exit handlers. Status 127 means the command never started.
    if (in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (memory) {
      // Set after the fork, so that only the child is limited; the limit survives execv.
      const rlimit limit{memory, memory};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  return pid;
}

// The exit status of a finished run, or -1 and the signal that ended it.
int finish(pid_t pid, int* signal = nullptr) {
  int status = 0;
  waitpid(pid, &status, 0);
  if (signal) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the command with standard output and error into files in `dir`.
pid_t startInto(const TempDir& dir, const std::vector<std::string>& args, std::size_t memory = 0) {
  const std::string out = dir / "stdout", err = dir / "stderr";
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (o < 0 || e < 0) throw std::runtime_error("cannot open the output files");
  const pid_t pid = start(args, o, e, memory);
  // The child holds its own copies, so closing these does not cut off its output.
  close(o);
  close(e);
  return pid;
}

}  // namespace

CommandRun corti(const std::vector<std::string>& args) { return cortiWithin(0, args); }

CommandRun cortiWithin(std::size_t memory, const std::vector<std::string>& args) {
  TempDir dir;
  const pid_t pid = startInto(dir, args, memory);
  int signal = 0;
  const int status = finish(pid, &signal);
  // Both files are read after the child has ended and before `dir` removes them on return.
  return {status, slurp(dir / "stdout"), slurp(dir / "stderr"), signal};
}

// dir_ is declared before pid_, so the folder exists when the child starts.
Background::Background(const std::vector<std::string>& args) : pid_(startInto(dir_, args)) {}

Background::~Background() {
  if (done_) return;
  kill(pid_, SIGKILL);
  // Reaps the killed child, before dir_ is destroyed and its folder removed.
  finish(pid_);
}

void Background::signal(int number) {
  // Once the child is reaped, the system may give its id to another process.
  if (!done_) kill(pid_, number);
}

bool Background::running() {
  if (done_) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, so that wait() can still collect its status. With
  // WNOHANG, waitid also returns 0 for a child still running, and si_pid staying 0 tells the two
  // apart.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

CommandRun Background::wait() {
  // The first call blocks and stores the result; later ones return it without waiting on the pid
  // again.
  if (!done_) {
    int signal = 0;
    const int status = finish(pid_, &signal);
    result_ = {status, slurp(dir_ / "stdout"), slurp(dir_ / "stderr"), signal};
    done_ = true;
  }
  return result_;
}

bool eventually(const std::function<bool()>& condition) {
  // 12000 sleeps of 5 ms make 60 s, plus the time the condition itself takes. The check after the
  // loop covers the last sleep.
  for (int k = 0; k < 12000; ++k) {
    if (condition()) return true;
    usleep(5000);
  }
  return condition();
}

CommandRun cortiOnTerminal(const std::vector<std::string>& args) {
  int master = -1, terminal = -1;
  if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  const int null = open("/dev/null", O_WRONLY);
  const pid_t pid = start(args, null, terminal);
  close(null);
  // The read loop ends only when no process holds the terminal side open, so the parent must drop
  // its copy first.
  close(terminal);
  std::string text;
  char buffer[512];
  ssize_t got;
  while ((got = read(master, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  close(master);
  // Waiting comes after reading: a child that filled the terminal's buffer would otherwise block
  // and never exit.
  const int status = finish(pid);
  return {status, "", text};
}

// What a program prints on standard output and its exit status; status -1 when it is not
// installed.
std::pair<int, std::string> programOutput(const std::string& program, const std::vector<std::string>& args) {
  if (!std::filesystem::exists(program)) return {-1, ""};
  std::string command = program;
  // Single quotes keep the shell from splitting or expanding an argument: "a b" stays one word.
  // The program path itself goes in unquoted.
  for (const std::string& a : args) command += " '" + a + "'";  // none holds a quote
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  // 128 stands for a command whose shell did not exit normally.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, out};
}

}  // namespace corti::test
