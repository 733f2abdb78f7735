// What the tests share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "io/matrix.h"
#include "tools/corti/host_matrix.h"

namespace corti::test {

// The plug-in folder of this build.
std::filesystem::path pluginFolder();

// Loads a plug-in of this build.
host::Plugin plugin(const std::string& name);

// A real rows-by-cols host matrix from values in column-major order.
host::Array matrix(std::size_t rows, std::size_t cols, const std::vector<double>& values);
host::Array scalar(double value);
// A column holding values.
host::Array column(const std::vector<double>& values);

// The values of a host matrix's real part, column-major.
std::vector<double> values(const mxArray* m);
// The same of a matrix read from a MAT-file.
inline std::vector<double> values(const io::Matrix& m) { return m.re; }

// The bits of a double, for exact comparisons that also hold for NaN.
std::uint64_t bits(double v);
double fromBits(std::uint64_t b);
// The same value: the same bits, or NaN for NaN. The sign and payload of a NaN are not
// the arithmetic's: which operand's NaN an operation passes on depends on the order the
// compiler gives the operands of an addition or multiplication, in the scalar form as in
// the vector form.
bool same(double a, double b);

// How a call was refused: the error's identifier and message, and what the plug-in printed
// before it. Empty identifier and message when the call returned normally.
struct Refusal {
  std::string id;
  std::string message;
  std::string console;
};
Refusal refusal(const host::Plugin& plugin, int nlhs, const std::vector<const mxArray*>& inputs);

// A signal shape for the channel-count guard; `guarded` when it has fewer rows than columns.
struct GuardCase {
  std::size_t rows, cols;
  bool guarded;
};

// Calls plug-in `name` with a signal of each shape, every element `fill`, then the inputs
// `rest`. Each of its first `nOutputs` outputs has the signal's shape. A guarded shape prints
// `message` and leaves every output zero; any other prints nothing, and
// `processed(output, element)` holds for every element of every output (output from 0).
void expectGuard(const std::string& name, double fill, const std::vector<const mxArray*>& rest,
                 std::size_t nOutputs, const std::string& message, const std::vector<GuardCase>& cases,
                 const std::function<bool(std::size_t, double)>& processed);

// A worked plug-in call of tests/data/worked_calls.txt, which the C++, Octave and Python
// suites each check: its inputs and the outputs it gives, as host matrices, and its
// console text, every piece of it run together.
struct WorkedCall {
  std::string name, plugin;
  std::vector<host::Array> inputs, outputs;
  std::string console;
};
const std::vector<WorkedCall>& workedCalls();
// The one named so; the test fails at once without it.
const WorkedCall& worked(const std::string& name);
// Its inputs as the host takes them.
std::vector<const mxArray*> inputsOf(const WorkedCall& call);

// A folder of its own for one test, removed when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// One run of the corti command.
struct CommandRun {
  int status;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
  int signal = 0;  // the signal that ended it, if one did
};
CommandRun corti(const std::vector<std::string>& args);
// The same in an address space of at most `memory` bytes, to see what running out of
// memory does; not in a sanitizer build, whose shadow memory alone takes more.
CommandRun cortiWithin(std::size_t memory, const std::vector<std::string>& args);
// True in a build under AddressSanitizer.
constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// A run of the corti command that goes on while the test acts on it.
class Background {
 public:
  explicit Background(const std::vector<std::string>& args);
  ~Background();  // one still running is killed
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  void signal(int number);
  bool running();
  int pid() const { return pid_; }
  CommandRun wait();

 private:
  TempDir dir_;
  int pid_ = -1;
  bool done_ = false;
  CommandRun result_{-1, "", ""};
};

// Waits until `condition` holds, looking every few milliseconds; false after a minute.
bool eventually(const std::function<bool()>& condition);
// The same with standard error on a terminal (and standard output discarded): err is what
// the terminal received.
CommandRun cortiOnTerminal(const std::vector<std::string>& args);

// What a program prints on standard output and its exit status; status -1 when it is not
// installed.
std::pair<int, std::string> programOutput(const std::string& program, const std::vector<std::string>& args);

}  // namespace corti::test
