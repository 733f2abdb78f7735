// Every plug-in against the calls that a script can make and that it must not read: too few
// inputs, inputs of another class, and scalar inputs without an element. Each ends in the
// frame's refusal with its exact identifier and message, and no call reads a missing input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "frame/plugins.h"
#include "tests/support.h"

namespace corti::test {
namespace {

enum class Role { Matrix, Scalar };

struct Input {
  const char* what;  // as the plug-in names it in its messages
  Role role;
};

struct Entry {
  const char* name;
  const char* usage;
  std::vector<Input> inputs;  // those read in every call, in order
  std::vector<double> valid;  // a value for each input that makes the call valid
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = {
      {"chirpcascade",
       "[y, L] = chirpcascade(signal, fc, fs)",
       {{"signal", Role::Matrix}, {"fc", Role::Scalar}, {"fs", Role::Scalar}},
       {0.5, 1000, 16000}},
      {"phasorfilter",
       "[y, state] = phasorfilter(b, a, signal) or [y, state] = phasorfilter(b, a, signal, state) "
       "with one row of b and of a per channel",
       {{"b", Role::Matrix}, {"a", Role::Matrix}, {"signal", Role::Matrix}},
       {1, 1, 0.5}},
      {"haircell", "y = haircell(signal, fs)", {{"signal", Role::Matrix}, {"fs", Role::Scalar}}, {10, 10000}},
      {"haircellparam",
       "y = haircellparam(signal, fs) or y = haircellparam(signal, fs, params)",
       {{"signal", Role::Matrix}, {"fs", Role::Scalar}},
       {10, 10000}},
      {"logadapt",
       "[level, ratio] = logadapt(signal, fs)",
       {{"signal", Role::Matrix}, {"fs", Role::Scalar}},
       {10, 10000}},
      {"adaptstage", "y = adaptstage(signal, s)", {{"signal", Role::Matrix}, {"s", Role::Scalar}}, {10, 0.5}},
      {"deadtime",
       "y = deadtime(signal, fs)",
       {{"signal", Role::Matrix}, {"fs", Role::Scalar}},
       {0.5, 10000}},
      {"softclip", "y = softclip(x)", {{"x", Role::Matrix}}, {0.5}},
      {"gammatonedesign",
       "[b, a, fc] = gammatonedesign(fs, nChannels, fLow, fHigh) with b complex nChannels-by-1, "
       "a complex nChannels-by-5, fc nChannels-by-1 in Hz, for y = phasorfilter(b, a, signal)",
       {{"fs", Role::Scalar}, {"nChannels", Role::Scalar}, {"fLow", Role::Scalar}, {"fHigh", Role::Scalar}},
       {16000, 4, 100, 4000}},
  };
  return all;
}

std::string message(const Entry& e, const std::string& detail) {
  return std::string(e.name) + ": " + detail + ". Usage: " + e.usage;
}

TEST(BadInput, TheTableCoversEveryPlugIn) {
  std::vector<std::string> names;
  for (const auto& e : entries()) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, host::listPlugins(pluginFolder()));
}

TEST(BadInput, ValidCallsAreNotRefused) {
  for (const auto& e : entries()) {
    std::vector<host::Array> held;
    std::vector<const mxArray*> prhs;
    for (double v : e.valid) prhs.push_back(held.emplace_back(scalar(v)).get());
    EXPECT_EQ(refusal(plugin(e.name), 1, prhs).id, "") << e.name;
  }
}

TEST(BadInput, TooFewInputs) {
  for (const auto& e : entries()) {
    const int needed = static_cast<int>(e.inputs.size());
    std::vector<host::Array> held;
    std::vector<const mxArray*> prhs;
    for (int given = 0; given < needed; ++given) {
      const Refusal r = refusal(plugin(e.name), 1, prhs);
      EXPECT_EQ(r.id, std::string("corti:") + e.name + ":nargin") << e.name << " " << given;
      EXPECT_EQ(r.message, message(e, "expects at least " + std::to_string(needed) + " input" +
                                          (needed == 1 ? "" : "s") + ", got " + std::to_string(given)));
      prhs.push_back(held.emplace_back(scalar(e.valid[given])).get());
    }
  }
}

// The entry's valid call with input `position` (0-based) replaced, refused with `reason`
// and the message "input N (what) DETAIL".
void expectRefusedWith(const Entry& e, std::size_t position, host::Array replacement,
                       const std::string& reason, const std::string& detail) {
  std::vector<host::Array> held;
  std::vector<const mxArray*> prhs;
  for (std::size_t k = 0; k < e.inputs.size(); ++k)
    prhs.push_back(held.emplace_back(k == position ? std::move(replacement) : scalar(e.valid[k])).get());
  const Refusal r = refusal(plugin(e.name), 1, prhs);
  EXPECT_EQ(r.id, std::string("corti:") + e.name + ":" + reason) << e.name << " " << position;
  EXPECT_EQ(r.message, message(e, "input " + std::to_string(position + 1) + " (" + e.inputs[position].what +
                                      ") " + detail));
}

TEST(BadInput, InputsOfAnotherClass) {
  const host::Kind others[] = {host::Kind::Char,   host::Kind::Logical, host::Kind::Integer,
                               host::Kind::Single, host::Kind::Sparse,  host::Kind::Cell,
                               host::Kind::Struct};
  for (const auto& e : entries())
    for (std::size_t position = 0; position < e.inputs.size(); ++position)
      for (host::Kind kind : others)
        expectRefusedWith(e, position, host::makeOther(kind, 1, 1), "notDouble",
                          "must be a full double matrix");
}

TEST(BadInput, ScalarsWithoutAnElement) {
  for (const auto& e : entries())
    for (std::size_t position = 0; position < e.inputs.size(); ++position)
      if (e.inputs[position].role == Role::Scalar)
        for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{0, 0}, {1, 0}, {0, 3}})
          expectRefusedWith(e, position, host::makeReal(rows, cols), "empty",
                            "must hold a value, got an empty matrix");
}

TEST(BadInput, CountsBeyondThirtyTwoBits) {
  for (const auto& e : entries())
    for (std::size_t position = 0; position < e.inputs.size(); ++position)
      if (e.inputs[position].role == Role::Matrix)
        expectRefusedWith(e, position, host::makeReal(0, 2147483648u), "tooLarge",
                          "has 2147483648 columns, more than 2147483647");
}

// A call through the entry layer of inputs that are only shapes (a scalar holds its value),
// counting the kernels it runs and keeping the shapes of the outputs it makes.
class ShapeHost final : public frame::Host {
 public:
  struct Shape {
    std::uint64_t rows, cols;
    double value;
  };
  explicit ShapeHost(std::vector<Shape> inputs) : in_(std::move(inputs)) {}
  int inputs() const override { return static_cast<int>(in_.size()); }
  bool isDouble(int) const override { return true; }
  std::uint64_t rows(int k) const override { return in_[k].rows; }
  std::uint64_t cols(int k) const override { return in_[k].cols; }
  frame::Data data(int k) override {
    return {in_[k].rows * in_[k].cols == 1 ? &in_[k].value : nullptr, nullptr};
  }
  double first(int k) override { return in_[k].value; }
  double* real(int slot, int rows, int cols) override {
    shapes.resize(std::max<std::size_t>(shapes.size(), slot + 1));
    shapes[slot] = {rows, cols};
    return nullptr;  // no element to write
  }
  frame::ComplexData complex(int, int, int) override { throw std::logic_error("no complex output here"); }
  void print(const char*) override {}
  void run(frame::KernelCall kernel) override {
    ++kernels;
    kernel();
  }
  int kernels = 0;
  std::vector<std::pair<int, int>> shapes;

 private:
  std::vector<Shape> in_;
};

TEST(BadInput, SignalsWithoutAnElementRunNoKernel) {
  // However long the other side, a signal with no element has nothing to compute: its
  // outputs are made with its shape and the call returns at once, instead of stepping
  // through 2^31 - 1 empty rows or columns.
  struct Case {
    const char* name;
    frame::Entry entry;
    double second;  // the scalar input after the signal, if any
    int outputs;
  };
  const Case cases[] = {
      {"haircell", entry::haircell, 10000, 1}, {"haircellparam", entry::haircellparam, 10000, 1},
      {"logadapt", entry::logadapt, 10000, 2}, {"adaptstage", entry::adaptstage, 0.5, 1},
      {"deadtime", entry::deadtime, 10000, 1}, {"softclip", entry::softclip, 0, 1}};
  const std::pair<std::uint64_t, std::uint64_t> shapes[] = {{0, 2147483647}, {2147483647, 0}, {0, 0}};
  for (const Case& c : cases) {
    for (const auto& [rows, cols] : shapes) {
      std::vector<ShapeHost::Shape> in{{rows, cols, 0}};
      if (c.entry != entry::softclip) in.push_back({1, 1, c.second});
      ShapeHost host(in);
      c.entry(host);
      EXPECT_EQ(host.kernels, 0) << c.name << " " << rows << "x" << cols;
      ASSERT_EQ(host.shapes.size(), static_cast<std::size_t>(c.outputs)) << c.name;
      for (const auto& shape : host.shapes)
        EXPECT_EQ(shape, (std::pair<int, int>(static_cast<int>(rows), static_cast<int>(cols)))) << c.name;
    }
  }
}

}  // namespace
}  // namespace corti::test
