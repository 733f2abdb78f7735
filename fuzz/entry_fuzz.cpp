// One plug-in's entry through the stand-in host, called with matrices of random shapes,
// classes and values: every call must return, or be refused through the error call,
// without reading or writing outside what the host gave it (AddressSanitizer) and without
// undefined behaviour (UndefinedBehaviorSanitizer).
//
// An input is read as (see fuzz/seeds.py, which writes the seeds this way):
//   byte    nlhs, 0 to 20 (its value modulo 21)
//   byte    nrhs, 0 to 7 (modulo 8)
//   then per input
//     byte  class: modulo 16, 0-9 a real double matrix, 10-12 a complex one, 13-14 a
//           matrix of another class (the next byte chooses which), 15 a double matrix with
//           no element whose other count is a 32-bit value
//     u16   rows, u16 cols (little-endian); a double matrix keeps to a few thousand
//           elements over all inputs, a matrix of another class has its counts only
//     per value (real parts, then imaginary parts)
//       byte  below 0x80, one of a table of values that matter to the model (rates,
//             levels, 0, extremes, NaN, infinities); otherwise the next 8 bytes are the
//             double itself
//
// gammatonedesign makes a bank of as many channels as its second input asks: calls
// asking for more than kMaxChannels are skipped, since memory in proportion to the bank
// asked for is no fault.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/input.h"
#include "host/host.h"

namespace {

using corti::host::Array;
using corti::host::Kind;

constexpr std::size_t kMaxElements = 4096;  // over all double inputs of one call
constexpr double kMaxChannels = 4096;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// clang-format off
const double kValues[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 0.9, 0.99, 2.0, 3.0, 7.0, 8.0, 10.0,     // small counts, coefficients
    95.0, 100.0, 1000.0, 4000.0, 6400.0, 60.0, 120.0, 140.0,                  // levels, frequencies
    10000.0, 16000.0, 44100.0, 48000.0, 96000.0, 1e5, 1e6,                    // sampling rates
    5.05, 300.0, 2000.0, 2500.0, 6580.0, 66.31,                               // hair-cell parameters
    1e-3, 1e-6, 1e-12, 1e-300, 2.2250738585072014e-308, 5e-324,               // tiny and subnormal
    1e160, 1e300, -1e300, 1.5e308, DBL_MAX, -DBL_MAX,                         // huge
    2147483647.0, 2147483648.0, -2147483648.0, 4294967296.0,                  // 32-bit limits
    kInf, -kInf, kNaN, -kNaN};
// clang-format on
constexpr std::size_t kValueCount = sizeof kValues / sizeof kValues[0];

double value(corti::fuzz::Input& in) {
  const std::uint8_t pick = in.byte();
  if (pick < 0x80) return kValues[pick % kValueCount];
  return in.raw<double>();
}

const Kind kOthers[] = {Kind::Single, Kind::Char, Kind::Logical, Kind::Integer,
                        Kind::Sparse, Kind::Cell, Kind::Struct};

Array matrix(corti::fuzz::Input& in, std::size_t& budget) {
  const unsigned what = in.byte() % 16u;
  std::size_t rows = in.raw<std::uint16_t>(), cols = in.raw<std::uint16_t>();
  if (what == 13 || what == 14) return corti::host::makeOther(kOthers[in.byte() % 7u], rows, cols);
  if (what == 15) {
    // No element, the other count up to 2^32 - 1: past 2^31 - 1 the frame refuses it. Counts
    // from 2^16 to 2^31 - 1 are taken modulo 2^16, since a plug-in may step through the
    // rows of an empty signal and billions of empty steps take seconds a call.
    const std::uint32_t other = in.raw<std::uint32_t>();
    const std::size_t big = other > (1u << 16) && other <= 0x7fffffffu ? other % (1u << 16) : other;
    return (rows & 1) ? corti::host::makeReal(0, big) : corti::host::makeReal(big, 0);
  }
  // Shrunk to the budget, keeping the shape's orientation where it can.
  if (rows * cols > budget) {
    rows = rows % (budget + 1);
    cols = rows == 0 ? cols % (budget + 1) : cols % (budget / rows + 1);
  }
  budget -= rows * cols;
  const bool complex = what >= 10;
  Array m = complex ? corti::host::makeComplex(rows, cols) : corti::host::makeReal(rows, cols);
  const std::size_t n = rows * cols;
  double* re = mxGetPr(m.get());
  for (std::size_t k = 0; k < n; ++k) re[k] = value(in);
  if (complex) {
    double* im = mxGetPi(m.get());
    for (std::size_t k = 0; k < n; ++k) im[k] = value(in);
  }
  return m;
}

std::optional<corti::host::Plugin> plugin;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plugin = corti::host::Plugin::open(CORTI_FUZZ_PLUGIN_DIR, CORTI_FUZZ_PLUGIN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corti::fuzz::Input in(data, size);
  const int nlhs = in.byte() % 21;
  const int nrhs = in.byte() % 8;
  std::size_t budget = kMaxElements;
  std::vector<Array> inputs;
  for (int k = 0; k < nrhs; ++k) inputs.push_back(matrix(in, budget));
  if (std::strcmp(CORTI_FUZZ_PLUGIN, "gammatonedesign") == 0 && inputs.size() >= 2 &&
      corti::host::kindOf(inputs[1].get()) == Kind::Double && mxGetNumberOfElements(inputs[1].get()) > 0 &&
      std::fabs(mxGetPr(inputs[1].get())[0]) > kMaxChannels)
    return -1;  // not added to the corpus

  std::vector<const mxArray*> prhs;
  for (const auto& m : inputs) prhs.push_back(m.get());
  try {
    const corti::host::CallResult result = plugin->call(nlhs, prhs);
    // Every output is a whole matrix of the host's: read it to the end.
    double sum = 0;
    for (const auto& out : result.outputs) {
      if (!out || !mxIsDouble(out.get())) continue;
      const std::size_t n = mxGetNumberOfElements(out.get());
      for (const double* part : {mxGetPr(out.get()), mxGetPi(out.get())})
        if (part)
          for (std::size_t k = 0; k < n; ++k) sum += part[k];
    }
    volatile double kept = sum;
    (void)kept;
  } catch (const corti::host::CallError& e) {
    // A refusal is the plug-in's, through the error call, with an identifier of the form
    // corti:PLUGIN:REASON; anything else the host caught (the entry threw, or stored a
    // matrix it did not make) is a fault of the plug-in.
    static const std::string own = std::string("corti:") + CORTI_FUZZ_PLUGIN + ":";
    if (e.id().compare(0, own.size(), own) != 0 || e.id().size() == own.size()) std::abort();
  }
  return 0;
}
