// The stand-in host's matrices to and from the plain ones of io/ (io/matrix.h): what
// corti call and corti demo pass between a plug-in and a MAT-file.
#pragma once

#include <algorithm>
#include <stdexcept>

#include "host/host.h"
#include "io/matrix.h"

namespace corti::cli {

// A view of a host matrix's values; it must be a full double matrix, as every plug-in
// output is.
inline io::MatrixView matrixView(const mxArray* m) {
  if (!mxIsDouble(m) || mxIsSparse(m)) throw std::invalid_argument("not a full double matrix");
  return {mxGetM(m), mxGetN(m), mxGetPr(m), mxGetPi(m), mxIsComplex(m)};
}

// A host matrix of what a MAT-file declares: a double matrix with its values, any other
// class with its counts only, as a real host would pass them.
inline host::Array hostMatrix(const io::Matrix& m) {
  switch (m.kind) {
    case io::Kind::Double:
      break;
    case io::Kind::Single:
      return host::makeOther(host::Kind::Single, m.rows(), m.cols());
    case io::Kind::Char:
      return host::makeOther(host::Kind::Char, m.rows(), m.cols());
    case io::Kind::Logical:
      return host::makeOther(host::Kind::Logical, m.rows(), m.cols());
    case io::Kind::Integer:
      return host::makeOther(host::Kind::Integer, m.rows(), m.cols());
    case io::Kind::Sparse:
      return host::makeOther(host::Kind::Sparse, m.rows(), m.cols());
    case io::Kind::Cell:
      return host::makeOther(host::Kind::Cell, m.rows(), m.cols());
    case io::Kind::Struct:
      return host::makeOther(host::Kind::Struct, m.rows(), m.cols());
  }
  host::Array out = m.complex ? host::makeComplex(m.rows(), m.cols()) : host::makeReal(m.rows(), m.cols());
  std::copy(m.re.begin(), m.re.end(), mxGetPr(out.get()));
  if (m.complex) std::copy(m.im.begin(), m.im.end(), mxGetPi(out.get()));
  return out;
}

}  // namespace corti::cli
