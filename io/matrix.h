// Matrices as the files hold them, in plain C++: what a MAT-file variable is read into, and
// the views of double matrices that MAT-files and the picture are written from. No host's
// matrix type reaches io/; a front end adapts its own to these.
#pragma once

#include <cstddef>
#include <vector>

namespace corti::io {

// The classes of variable a MAT-file holds that corti tells apart.
enum class Kind { Double, Single, Char, Logical, Integer, Sparse, Cell, Struct };

// A double matrix that someone else owns: rows-by-cols, column-major, the imaginary part
// beside the real one when it is complex (im is not read otherwise).
struct MatrixView {
  std::size_t rows = 0, cols = 0;
  const double* re = nullptr;
  const double* im = nullptr;
  bool complex = false;
};

// A variable as a MAT-file declares it: its class, whether it is complex and its
// dimensions, with the values of a double matrix (re and, when complex, im, column-major;
// both empty for any other class).
struct Matrix {
  Kind kind = Kind::Double;
  bool complex = false;
  std::vector<std::size_t> dims;
  std::vector<double> re, im;

  std::size_t rows() const { return dims.size() > 0 ? dims[0] : 0; }
  std::size_t cols() const { return dims.size() > 1 ? dims[1] : 0; }
  // A double matrix as a view of its values.
  MatrixView view() const { return {rows(), cols(), re.data(), complex ? im.data() : nullptr, complex}; }
};

}  // namespace corti::io
