// y = softclip(x): the hyperbolic tangent of every element; a row comes back as a column.
#include "compression/softclip.h"
#include "frame/entry.h"
#include "frame/usage.h"

namespace corti::entry {

void softclip(frame::Host& host) {
  const frame::Plugin plugin{"softclip", usage::softclip};
  frame::requireInputs(plugin, host, 1);
  const frame::Matrix x = frame::input(plugin, host, 1, "x");
  int rows = x.rows, cols = x.cols;
  if (rows == 1) {
    rows = cols;
    cols = 1;
  }
  double* out = host.real(0, rows, cols);
  if (frame::noElement(rows, cols)) return;
  host.run([&] { corti::softclip::trans(x.re, rows, cols, out); });
}

}  // namespace corti::entry
