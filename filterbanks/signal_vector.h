// The signal of the filterbank plug-ins: one vector, a row or a column.
#pragma once

#include "frame/entry.h"

namespace corti::filterbanks {

// The number of samples in a signal read as one vector: its row count when it has exactly
// one column, its column count otherwise, so that a matrix gives its first (column count)
// stored values. A signal with no rows holds no samples, whatever its column count.
inline int vectorLength(const frame::Matrix& signal) {
  if (signal.rows == 0) return 0;
  return signal.cols == 1 ? signal.rows : signal.cols;
}

}  // namespace corti::filterbanks
