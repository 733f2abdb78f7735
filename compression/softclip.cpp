#include "compression/softclip.h"

#include <cmath>
#include <cstddef>

namespace corti::softclip {

void trans(const double* in, int rows, int cols, double* out) {
  if (rows <= 0 || cols <= 0) return;  // no element
  const std::ptrdiff_t stride = rows;
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) {
      const std::ptrdiff_t n = i + stride * j;
      out[n] = std::tanh(in[n]);
    }
  }
}

}  // namespace corti::softclip
