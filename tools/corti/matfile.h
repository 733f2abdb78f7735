// Host matrices to and from MAT-files: version 5 whole, version 7.3 as the data arrives.
#pragma once

#include <cstddef>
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

// A MAT-file of version 7.3 (HDF5), written while the data arrives: whole matrices, and
// variables whose rows arrive in blocks. Created at once under a temporary name in the
// destination folder (a folder that cannot be written fails here, with the reason);
// commit() puts it in place; destroyed before commit(), it removes the temporary.
//
// A declared variable's rows are gathered in a buffer of bufferRows(cols) rows and written
// a full buffer at a time, so the file holds the same variables, laid out the same way,
// however the rows were cut, and memory stays at one buffer per declared variable.
class StreamWriter {
 public:
  explicit StreamWriter(const std::string& file);
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // A whole real or complex double matrix.
  void add(const std::string& name, const mxArray* m);
  // A real variable of `cols` columns whose rows come by append(); returns its handle.
  // One that never gets a row is written as a 0-by-cols matrix.
  int declare(const std::string& name, std::size_t cols);
  // The next `rows` rows of `variable`: rows-by-cols, column-major.
  void append(int variable, const double* block, std::size_t rows);
  // Writes what is still buffered, closes the file and renames it into place.
  void commit();

  const std::string& file() const { return file_; }
  // The temporary the data goes to until commit(): FILE.corti-tmp-XXXXXX beside FILE.
  const std::string& temporary() const { return temp_; }
  // The rows appended to `variable` so far.
  std::size_t rows(int variable) const;
  // The rows a declared variable of `cols` columns gathers before they go to the file:
  // 8192, fewer for wide variables so that a buffer stays within 4 MiB.
  static std::size_t bufferRows(std::size_t cols);

 private:
  struct State;
  std::string file_;
  std::string temp_;
  std::unique_ptr<State> state_;
};

}  // namespace corti::matfile
