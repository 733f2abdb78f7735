// Host matrices to and from MAT-files (version 5).
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

namespace corti::matfile {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Variable `name` of `file` as a host matrix: double matrices (real or complex, of any
// 2-D shape, empty ones included) with their data; other classes with their counts only,
// as a real host would pass them. Throws Error when the file or variable cannot be read.
host::Array read(const std::string& file, const std::string& name);

// Writes the named double matrices into a new `file`, replacing it whole or not at all:
// the data goes to a temporary file beside it that is renamed at the end.
void write(const std::string& file, const std::vector<std::pair<std::string, const mxArray*>>& vars);

}  // namespace corti::matfile
