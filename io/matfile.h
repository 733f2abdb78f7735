// Matrices to and from MAT-files: whole ones of version 5 (or 7.3 when a variable is too
// large for version 5), and version 7.3 written as the data arrives. Variables are read
// into plain matrices and written from plain views (io/matrix.h).
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "io/matrix.h"

namespace corti::matfile {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Variable `name` of `file`: double matrices (real or complex, of any 2-D shape, empty
// ones included) with their data; other classes with their counts only. Files of version
// 4 and 5 are read here, every count checked against what the file holds; those of
// version 7.3 through HDF5. Throws Error, naming the file and the variable, when either
// cannot be read: a file cut short, data that does not fill the declared size, a type or
// class corti does not know, data too large for memory.
io::Matrix read(const std::string& file, const std::string& name);

// Text variable `name` of `file` (char, 1-by-n), as StreamWriter::addText wrote it.
// Throws Error as read() does.
std::string readText(const std::string& file, const std::string& name);

// What a MAT-file declares of a variable.
struct Variable {
  std::string name;
  io::Kind kind;
  bool complex;
  std::vector<std::size_t> dims;
};
// Every variable of `file`, in order, with the checks of read() but no data kept.
std::vector<Variable> contents(const std::string& file);

// What version 5 can hold: a variable's element, at most 2^31 - 1 bytes, and counts that
// fit 32 bits. A matrix beyond that goes into a file of version 7.3.
bool fitsVersion5(std::size_t rows, std::size_t cols, bool complex);

using Named = std::vector<std::pair<std::string, io::MatrixView>>;

// Writes the named double matrices into `file`, which must not exist yet: version 5 when
// every variable fits it, otherwise 7.3. The file is read back before this returns, and
// anything but the names and sizes written is an Error. A file that failed is removed.
void writeNew(const std::string& file, const Named& vars);

// The same into `file` as it is replaced whole or not at all: written beside it, then
// put in place (see io/outputs.h).
void write(const std::string& file, const Named& vars);

// matio and HDF5 opened and started now, as the first MAT-file read or written does
// otherwise (some 8 ms), for a thread of libraries loaded ahead (io::Ahead). Throws
// std::runtime_error when they cannot be opened.
void openLibrary();

// A MAT-file of version 7.3 (HDF5), written while the data arrives: whole matrices, and
// variables whose rows arrive in blocks. Created at once under a temporary name in the
// destination folder (a folder that cannot be written fails here, with the reason) and
// locked there until it is renamed or removed, so that held() tells it from one left by a
// writer that died; commit() checks that it reads back every variable with its size,
// syncs it to the disk, puts it in place and syncs the folder (io/durable.h);
// destroyed before commit(), it removes the temporary.
//
// A declared variable's rows are gathered in a buffer of bufferRows(cols) rows and written
// a full buffer at a time, so the file holds the same variables, laid out the same way,
// however the rows were cut, and memory stays at one buffer per declared variable.
//
// Writing::onItsThread: the writes (and matio and HDF5's loading, some 8 ms, at the first)
// go on a thread of the writer's own, in the order of the calls, while the caller goes on:
// each call takes a copy of what it is given, or the full buffer, and returns; a variable
// then holds two buffers at most, and a caller whose buffer fills before the one before it
// is written waits for it. A write that fails there is thrown, with its reason, by the next
// call (at the latest by commit()); the refusals of the calls themselves (a name, a handle,
// a committed file) come as before.
enum class Writing { inTheCalls, onItsThread };

class StreamWriter {
 public:
  explicit StreamWriter(const std::string& file, Writing writing = Writing::inTheCalls);
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // A whole real or complex double matrix.
  void add(const std::string& name, const io::MatrixView& m);
  // A text variable (char, 1-by-n; ASCII).
  void addText(const std::string& name, const std::string& text);
  // A real variable of `cols` columns whose rows come by append(); returns its handle.
  // One that never gets a row is written as a 0-by-cols matrix. With `single` the values
  // are stored in single precision (each rounded to the nearest float).
  int declare(const std::string& name, std::size_t cols, bool single = false);
  // Every variable written from here on deflated (HDF5's zlib filter, on chunks of the
  // rows as they are appended).
  void compress();
  // The next `rows` rows of `variable`: rows-by-cols, column-major.
  void append(int variable, const double* block, std::size_t rows);
  // Writes what is still buffered, closes the file, reads its variables back and renames
  // it into place.
  void commit();

  const std::string& file() const { return file_; }
  // The temporary the data goes to until commit(): FILE.corti-tmp-XXXXXX beside FILE.
  const std::string& temporary() const { return temp_; }
  // Whether a live writer holds `temporary` (one of these temporaries). When none does,
  // its writer died and it is removed; a name that is not a regular file's is left alone.
  static bool held(const std::string& temporary);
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
