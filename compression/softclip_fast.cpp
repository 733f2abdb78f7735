// softclip in the fast mathematics mode.
#include "compression/softclip.h"
#include "simd/fastmath.h"

namespace corti::softclip {

void transFast(const double* in, int rows, int cols, double* out) {
  if (rows <= 0 || cols <= 0) return;  // no element
  fastmath::tanh(in, out, static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
}

}  // namespace corti::softclip
