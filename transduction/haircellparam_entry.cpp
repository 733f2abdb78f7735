// haircellparam(signal, fs) or haircellparam(signal, fs, params): the cleft contents of the
// Meddis model with the parameters A, B, g, y, l, r, x taken from the first seven elements
// of params when exactly three inputs are passed, and the fixed constants otherwise.
//
// Besides the common refusals: shortParams, a params input of fewer than seven elements.
#include <cstddef>

#include "frame/entry.h"
#include "frame/usage.h"
#include "transduction/haircellparam.h"

namespace corti::entry {

void haircellparam(frame::Host& host) {
  const frame::Plugin plugin{"haircellparam", usage::haircellparam};
  frame::requireInputs(plugin, host, 2);
  const frame::Matrix signal = frame::input(plugin, host, 1, "signal");
  const double fs = frame::scalar(plugin, host, 2, "fs");
  meddis::Physiology p = corti::haircellparam::defaults;
  if (host.inputs() == 3) {
    const frame::Matrix params = frame::input(plugin, host, 3, "params");
    const std::size_t n = static_cast<std::size_t>(params.rows) * static_cast<std::size_t>(params.cols);
    if (n < 7)
      frame::refuse(plugin, "shortParams",
                    "input 3 (params) must hold the seven parameters A, B, g, y, l, r, x, got %zu "
                    "element%s",
                    n, n == 1 ? "" : "s");
    const double* v = params.re;
    p = {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
  }
  double* out = host.real(0, signal.rows, signal.cols);
  if (frame::moreChannelsThanSamples(host, signal.rows, signal.cols)) return;
  if (frame::noElement(signal.rows, signal.cols)) return;
  host.run([&] {
    corti::haircellparam::trans(signal.re, fs, signal.rows, signal.cols, out, p.A, p.B, p.g, p.y, p.l, p.r,
                                p.x);
  });
}

}  // namespace corti::entry
