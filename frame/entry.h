// What every plug-in entry shares: the checks that keep a bad call from reading what it was
// not given, output creation, the channel-count guard and the kernel call.
//
// An entry is host-free: it sees its call through a Host (the inputs as the caller passed
// them, a maker of zero-filled outputs, the console and a way to run the kernel), so that
// every host runs the same checks in the same order: the plug-in's mexFunction for the
// stand-in host and for Octave (frame/mex_entry.cpp), and the Python module (python/).
//
// A refused call throws a Refusal with an identifier "corti:PLUGIN:REASON" and a message
// that names the plug-in and how it is called. The reasons:
//   nargin     fewer inputs than the plug-in reads
//   notDouble  an input that is not a full (non-sparse) double matrix
//   tooLarge   a row or column count beyond a 32-bit signed count
//   empty      a scalar input with no element
// and the plug-ins' own, documented with them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace corti::frame {

// How a plug-in names itself in its refusals.
struct Plugin {
  const char* name;   // "haircell"
  const char* usage;  // "haircell(signal, fs)"
};

// A refused call. Hosts report `message()`, "haircell: DETAIL. Usage: USAGE", or, where the
// host itself puts the plug-in's name first (Octave), `text`, "DETAIL. Usage: USAGE".
class Refusal : public std::runtime_error {
 public:
  Refusal(std::string identifier, const std::string& plugin, std::string text);
  const std::string& identifier() const { return identifier_; }
  const std::string& text() const { return text_; }
  std::string message() const { return what(); }

 private:
  std::string identifier_;
  std::string text_;
};

// The kernel call of an entry, handed to the host to run: a reference to a callable that
// lives until the host returns.
class KernelCall {
 public:
  template <typename F>
  KernelCall(const F& f) : object_(&f), call_([](const void* o) { (*static_cast<const F*>(o))(); }) {}
  void operator()() const { call_(object_); }

 private:
  const void* object_;
  void (*call_)(const void*);
};

// A double input as plain data: real part, imaginary part (nullptr when the input is real).
struct Data {
  const double* re;
  const double* im;
};

// A complex output's data.
struct ComplexData {
  double* re;
  double* im;
};

// One call as the entry sees it. Inputs are numbered from 0 here; the checks below and the
// messages count them from 1, as a script does.
class Host {
 public:
  // How many inputs the call passed.
  virtual int inputs() const = 0;
  // Input k is a full double matrix, real or complex.
  virtual bool isDouble(int k) const = 0;
  // Its counts, as the host holds them (a host may hold more than an int counts).
  virtual std::uint64_t rows(int k) const = 0;
  virtual std::uint64_t cols(int k) const = 0;
  // Its data, column-major; asked for only after the checks, of a double input.
  virtual Data data(int k) = 0;
  // Its first real element; asked for only of a double input with an element.
  virtual double first(int k) = 0;

  // A zero-filled output in `slot` (from 0), rows-by-cols, column-major; it is the call's
  // output at once, also when the entry returns without calling its kernel.
  virtual double* real(int slot, int rows, int cols) = 0;
  virtual ComplexData complex(int slot, int rows, int cols) = 0;

  // Console text, as the plug-in prints it.
  virtual void print(const char* text) = 0;

  // Runs the kernel: the last step of every entry that gets to it.
  virtual void run(KernelCall kernel) = 0;

 protected:
  ~Host() = default;
};

// An entry: checks the call, creates its outputs and runs its kernel through `host`; throws
// Refusal when the call is refused.
using Entry = void (*)(Host& host);

// Refuses the call. `reason` completes the identifier; the detail is printf-formatted and
// followed by the plug-in's usage.
[[noreturn]] void refuse(const Plugin& plugin, const char* reason, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Refuses a call with fewer than `needed` inputs.
void requireInputs(const Plugin& plugin, const Host& host, int needed);

// A double input as the kernels take it: its data and counts.
struct Matrix {
  const double* re;
  const double* im;
  int rows;
  int cols;
};

// Input `position` (1-based), refused unless it is a full double matrix whose counts fit an
// int. Real or complex: a caller reading only the real part ignores `im`.
Matrix input(const Plugin& plugin, Host& host, int position, const char* what);

// The first real element of input `position`, refused when it is not a double or is empty.
double scalar(const Plugin& plugin, Host& host, int position, const char* what);

// The channel-count guard: with fewer samples than channels it prints
// "More channels than samples?" and returns true, and the entry returns without calling
// its kernel.
bool moreChannelsThanSamples(Host& host, int nSamples, int nChannels);

// Whether a signal of rows-by-cols has no element: its outputs, as made, are then the whole
// result, and the entry returns without running its kernel, however many rows or columns
// the other side counts.
inline bool noElement(int rows, int cols) { return rows == 0 || cols == 0; }

}  // namespace corti::frame
