// [y, state] = phasorfilter(b, a, signal) or phasorfilter(b, a, signal, state): the signal
// vector through one complex recursive filter per row of b and a (numerator and denominator
// coefficients, complex or real); column ch of y is twice the real part of channel ch's
// output, and state the final delay line of the last channel, 1-by-(L + 1) complex with
// L = max(columns of b, columns of a), newest value first.
//
// Refusals of its own, besides the frame's:
//   rowMismatch     a has not the row count of b (one row per channel in both)
//   noCoefficients  b or a without a column while there is a channel: b(ch, 1) and a(ch, 1)
//                   are always used
//   stateTooShort   a fourth input with fewer than L elements
//   tooLarge        L + 1 state elements beyond a 32-bit signed count
//
// The fourth input is copied into state before the filters run, and every channel starts
// from rest, so with at least one channel it reaches neither output; with no channel
// (b and a with no rows) state returns its first L values followed by a 0.
#include <climits>
#include <cstddef>

#include "filterbanks/phasorfilter.h"
#include "filterbanks/signal_vector.h"
#include "frame/entry.h"
#include "frame/usage.h"

namespace corti::entry {

void phasorfilter(frame::Host& host) {
  const frame::Plugin plugin{"phasorfilter", usage::phasorfilter};
  frame::requireInputs(plugin, host, 3);
  const frame::Matrix b = frame::input(plugin, host, 1, "b");
  const frame::Matrix a = frame::input(plugin, host, 2, "a");
  if (a.rows != b.rows)
    frame::refuse(plugin, "rowMismatch",
                  "input 2 (a) must have one row per channel like input 1 (b), got %d row%s for %d "
                  "channel%s",
                  a.rows, a.rows == 1 ? "" : "s", b.rows, b.rows == 1 ? "" : "s");
  const int nChannels = b.rows;
  if (nChannels > 0 && (b.cols == 0 || a.cols == 0))
    frame::refuse(plugin, "noCoefficients",
                  "every channel needs its first numerator and denominator coefficients, got %d "
                  "column%s in input 1 (b) and %d in input 2 (a)",
                  b.cols, b.cols == 1 ? "" : "s", a.cols);
  const int L = b.cols >= a.cols ? b.cols : a.cols;
  if (L == INT_MAX)
    frame::refuse(plugin, "tooLarge", "%d coefficient columns would need a state of one element more than %d",
                  L, INT_MAX);
  const frame::Matrix signal = frame::input(plugin, host, 3, "signal");
  const int nSamples = filterbanks::vectorLength(signal);
  const bool stateGiven = host.inputs() == 4;
  frame::Matrix given{};
  if (stateGiven) {
    given = frame::input(plugin, host, 4, "state");
    const std::size_t n = static_cast<std::size_t>(given.rows) * static_cast<std::size_t>(given.cols);
    if (n < static_cast<std::size_t>(L))
      frame::refuse(plugin, "stateTooShort",
                    "input 4 (state) must hold at least L = max(columns of b, columns of a) = %d "
                    "elements, got %zu",
                    L, n);
  }

  double* y = host.real(0, nSamples, nChannels);
  const frame::ComplexData state = host.complex(1, 1, L + 1);
  if (stateGiven) {
    // A real state has imaginary parts 0, as the new output already holds.
    for (int j = 0; j < L; ++j) state.re[j] = given.re[j];
    if (given.im)
      for (int j = 0; j < L; ++j) state.im[j] = given.im[j];
  }
  host.run([&] {
    corti::phasorfilter::trans(y, signal.re, nSamples, b.re, b.im, b.cols, a.re, a.im, a.cols, state.re,
                               state.im, nChannels);
  });
}

}  // namespace corti::entry
