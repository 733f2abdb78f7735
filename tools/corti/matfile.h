// Host matrices to and from MAT-files (version 5).
#pragma once

#include <memory>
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

// The same one variable at a time, so that a caller need not hold every matrix at once.
// The temporary file is created at once (a folder that cannot be written fails here);
// commit() renames it to `file`, and a Writer destroyed before commit() removes it.
class Writer {
 public:
  explicit Writer(const std::string& file);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void add(const std::string& name, const mxArray* m);
  void commit();

 private:
  struct Mat;
  std::string file_;
  std::string temp_;
  std::unique_ptr<Mat> mat_;
};

}  // namespace corti::matfile
