#include "tools/corti/matfile.h"

#include <fcntl.h>
#include <hdf5.h>
#include <matio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

namespace corti::matfile {
namespace {

// matio reports on stderr by itself; its failures are reported here instead. The first
// message it logs after clearMessages() is kept: it also logs the HDF5 errors of a write
// that it does not pass on (the data of a 7.3 variable goes to the file when matio closes
// the dataset, and that result is dropped), so for a 7.3 file a message means a failure.
thread_local std::string firstMessage;
void keepFirst(int level, char* message) {
  if ((level == MATIO_LOG_LEVEL_ERROR || level == (MATIO_LOG_LEVEL_CRITICAL)) && message &&
      firstMessage.empty())
    firstMessage = message;
}
void clearMessages() {
  firstMessage.clear();
  errno = 0;
}
struct Quiet {
  Quiet() {
    // At exit HDF5 closes whatever files are still open; one whose last write failed it
    // cannot close, and it loops or crashes trying. Every file here is closed (or given
    // up) by its writer, so HDF5 is not to close anything at exit. This only takes effect
    // before HDF5's first use, which is why it is here.
    H5dont_atexit();
    Mat_LogInitFunc("corti", keepFirst);
  }
};
void silenceMatio() { static Quiet once; }

struct Closer {
  void operator()(mat_t* m) const { Mat_Close(m); }
  void operator()(matvar_t* v) const { Mat_VarFree(v); }
};

host::Kind kindOf(const matvar_t* v) {
  if (v->isLogical) return host::Kind::Logical;
  switch (v->class_type) {
    case MAT_C_DOUBLE: return host::Kind::Double;
    case MAT_C_SINGLE: return host::Kind::Single;
    case MAT_C_CHAR: return host::Kind::Char;
    case MAT_C_SPARSE: return host::Kind::Sparse;
    case MAT_C_CELL: return host::Kind::Cell;
    case MAT_C_STRUCT: return host::Kind::Struct;
    case MAT_C_INT8: case MAT_C_UINT8: case MAT_C_INT16: case MAT_C_UINT16:
    case MAT_C_INT32: case MAT_C_UINT32: case MAT_C_INT64: case MAT_C_UINT64:
      return host::Kind::Integer;
    default: throw Error("variable '" + std::string(v->name) + "' is of a class corti cannot pass");
  }
}

}  // namespace

host::Array read(const std::string& file, const std::string& name) {
  silenceMatio();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) throw Error("no such file: " + file);
  std::unique_ptr<mat_t, Closer> mat(Mat_Open(file.c_str(), MAT_ACC_RDONLY));
  if (!mat) throw Error("not a readable MAT-file: " + file);
  std::unique_ptr<matvar_t, Closer> var(Mat_VarRead(mat.get(), name.c_str()));
  if (!var) throw Error("no variable '" + name + "' in " + file);
  if (var->rank != 2)
    throw Error("variable '" + name + "' in " + file + " has " + std::to_string(var->rank) +
                " dimensions; a plug-in input is a matrix");
  const std::size_t rows = var->dims[0], cols = var->dims[1];
  const host::Kind kind = kindOf(var.get());
  if (kind != host::Kind::Double) return host::makeOther(kind, rows, cols);

  host::Array m = var->isComplex ? host::makeComplex(rows, cols) : host::makeReal(rows, cols);
  const std::size_t count = rows * cols;
  if (count == 0) return m;
  if (!var->data) throw Error("variable '" + name + "' in " + file + " holds no data");
  if (var->isComplex) {
    const auto* z = static_cast<const mat_complex_split_t*>(var->data);
    std::memcpy(mxGetPr(m.get()), z->Re, count * sizeof(double));
    std::memcpy(mxGetPi(m.get()), z->Im, count * sizeof(double));
  } else {
    std::memcpy(mxGetPr(m.get()), var->data, count * sizeof(double));
  }
  return m;
}

struct Writer::Mat {
  std::unique_ptr<mat_t, Closer> handle;
};

Writer::Writer(const std::string& file) : file_(file), mat_(std::make_unique<Mat>()) {
  silenceMatio();
  temp_ = file + ".part" + std::to_string(::getpid());
  mat_->handle.reset(Mat_CreateVer(temp_.c_str(), nullptr, MAT_FT_MAT5));
  if (!mat_->handle) throw Error("cannot create " + file);
}

Writer::~Writer() {
  if (!mat_->handle) return;
  mat_->handle.reset();
  std::error_code ec;
  std::filesystem::remove(temp_, ec);
}

void Writer::add(const std::string& name, const mxArray* m) {
  std::size_t dims[2] = {mxGetM(m), mxGetN(m)};
  mat_complex_split_t z{mxGetPr(m), mxGetPi(m)};
  const bool complex = mxIsComplex(m);
  std::unique_ptr<matvar_t, Closer> var(
      Mat_VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims,
                    complex ? static_cast<void*>(&z) : static_cast<void*>(mxGetPr(m)),
                    MAT_F_DONT_COPY_DATA | (complex ? MAT_F_COMPLEX : 0)));
  if (!var || Mat_VarWrite(mat_->handle.get(), var.get(), MAT_COMPRESSION_NONE) != 0)
    throw Error("cannot write variable '" + name + "' to " + file_);
}

void Writer::commit() {
  mat_->handle.reset();
  std::error_code ec;
  std::filesystem::rename(temp_, file_, ec);
  if (ec) {
    const std::string reason = ec.message();
    std::filesystem::remove(temp_, ec);
    throw Error("cannot write " + file_ + ": " + reason);
  }
}

void write(const std::string& file,
           const std::vector<std::pair<std::string, const mxArray*>>& vars) {
  Writer writer(file);
  for (const auto& [name, m] : vars) writer.add(name, m);
  writer.commit();
}

namespace {

constexpr std::size_t kMaxBufferRows = 8192;
constexpr std::size_t kMaxBufferBytes = std::size_t{4} << 20;
const char* const kTempSuffix = ".corti-tmp-XXXXXX";

// Why a matio call made since clearMessages() failed, or "" when it did not: `result` is
// its status (0 for success) and `error` the errno just after it.
std::string failure(int result, int error) {
  if (result == 0 && firstMessage.empty()) return "";
  if (error) return std::strerror(error);
  // An HDF5 error as matio logs it: where, then "major: ..." and "minor: ..." lines.
  const std::size_t minor = firstMessage.find("minor: ");
  if (minor != std::string::npos) return firstMessage.substr(minor + 7, firstMessage.find('\n', minor) - minor - 7);
  if (!firstMessage.empty()) return firstMessage;
  return "matio error " + std::to_string(result);
}

// The process's file-creation mask, without changing it (umask() sets it as it reads it,
// which another thread could observe).
mode_t creationMask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// What the host would accept as a variable's name: a letter, then letters, digits and
// underscores, at most 63 in all.
bool isVariableName(const std::string& name) {
  if (name.empty() || name.size() > 63 || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

Error variableError(const std::string& name, const std::string& file, const std::string& why) {
  return Error("cannot write variable '" + name + "' to " + file + ": " + why);
}

// A double matrix over `data` (real, or split complex), which it does not own.
matvar_t* doubleMatrix(const std::string& name, std::size_t rows, std::size_t cols, void* data,
                       bool complex) {
  std::size_t dims[2] = {rows, cols};
  return Mat_VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, data,
                       MAT_F_DONT_COPY_DATA | (complex ? MAT_F_COMPLEX : 0));
}

}  // namespace

struct StreamWriter::State {
  // A declared variable: its rows gather in `buffer`, column c at c * capacity.
  struct Variable {
    std::string name;
    std::size_t cols = 0;
    std::size_t capacity = 0;
    std::vector<double> buffer;  // allocated at the first row
    std::size_t buffered = 0;    // rows in the buffer
    std::size_t total = 0;       // rows appended
  };

  std::string file;
  std::unique_ptr<mat_t, Closer> mat;
  int fd = -1;  // the temporary as created, kept open to tell it from a file put in its place
  struct stat created {};
  std::set<std::string> names;
  std::vector<Variable> variables;
  bool failed = false;  // a write failed: the file is never put in place
  bool committed = false;

  // Throws unless variables can still be written, and the name can be taken.
  void claim(const std::string& name) {
    if (committed) throw variableError(name, file, "the file is already committed");
    if (failed) throw variableError(name, file, "an earlier write to the file failed");
    if (!isVariableName(name)) throw variableError(name, file, "not a variable name");
    if (names.count(name)) throw variableError(name, file, "a variable of that name is already written");
    names.insert(name);
  }

  // Writes `var` as variable `name`, whole or (append) as the next rows of it.
  void write(const std::string& name, matvar_t* var, bool append) {
    clearMessages();
    const int result = !var ? -1
                       : append ? Mat_VarWriteAppend(mat.get(), var, MAT_COMPRESSION_NONE, 1)
                                : Mat_VarWrite(mat.get(), var, MAT_COMPRESSION_NONE);
    const std::string why = failure(result, errno);
    if (why.empty()) return;
    failed = true;
    throw variableError(name, file, why);
  }

  // Writes the buffered rows of `v` to the end of its variable. A buffer that is not full
  // (only the last write of a variable finds one) is first compacted to its rows.
  void flush(Variable& v) {
    if (v.buffered == 0) return;
    if (v.buffered < v.capacity)
      for (std::size_t c = 1; c < v.cols; ++c)
        std::memmove(&v.buffer[c * v.buffered], &v.buffer[c * v.capacity], v.buffered * sizeof(double));
    std::unique_ptr<matvar_t, Closer> var(doubleMatrix(v.name, v.buffered, v.cols, v.buffer.data(), false));
    write(v.name, var.get(), true);
    v.buffered = 0;
  }

  bool stillOurs(const std::string& temp) const {
    struct stat now {};
    return ::lstat(temp.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == created.st_dev &&
           now.st_ino == created.st_ino;
  }
};

std::size_t StreamWriter::bufferRows(std::size_t cols) {
  return std::clamp<std::size_t>(kMaxBufferBytes / (sizeof(double) * std::max<std::size_t>(cols, 1)), 1,
                                 kMaxBufferRows);
}

StreamWriter::StreamWriter(const std::string& file) : file_(file), state_(std::make_unique<State>()) {
  silenceMatio();
  state_->file = file;
  namespace fs = std::filesystem;
  const fs::path target(file);
  std::error_code ec;
  if (target.filename().empty() || fs::is_directory(target, ec))
    throw Error("cannot create " + file + ": not a file name");
  // Beside the file, under a name no one can guess and that did not exist before (so not
  // a link planted there), made readable as a file made by open() would be.
  std::string base = target.filename().string();
  if (base.size() > 200) base.resize(200);
  std::string pattern = (target.parent_path() / (base + kTempSuffix)).string();
  state_->fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (state_->fd < 0) throw Error("cannot create " + file + ": " + std::strerror(errno));
  temp_ = pattern;
  std::string why;
  if (::fstat(state_->fd, &state_->created) != 0 || ::fchmod(state_->fd, 0666 & ~creationMask()) != 0) {
    why = std::strerror(errno);
  } else {
    clearMessages();
    state_->mat.reset(Mat_CreateVer(temp_.c_str(), nullptr, MAT_FT_MAT73));
    why = failure(state_->mat ? 0 : -1, errno);
    if (why.empty() && !state_->stillOurs(temp_)) why = "its temporary " + temp_ + " was replaced";
  }
  if (why.empty()) return;
  state_->mat.reset();
  ::close(state_->fd);
  ::unlink(temp_.c_str());
  throw Error("cannot create " + file + ": " + why);
}

StreamWriter::~StreamWriter() {
  if (state_->committed) return;
  state_->mat.reset();
  if (state_->fd >= 0) ::close(state_->fd);
  ::unlink(temp_.c_str());
}

void StreamWriter::add(const std::string& name, const mxArray* m) {
  if (!mxIsDouble(m)) throw variableError(name, file_, "not a double matrix");
  state_->claim(name);
  const bool complex = mxIsComplex(m);
  const bool empty = mxGetM(m) == 0 || mxGetN(m) == 0;
  mat_complex_split_t z{mxGetPr(m), mxGetPi(m)};
  void* data = empty ? nullptr : complex ? static_cast<void*>(&z) : static_cast<void*>(mxGetPr(m));
  std::unique_ptr<matvar_t, Closer> var(doubleMatrix(name, mxGetM(m), mxGetN(m), data, complex && !empty));
  state_->write(name, var.get(), false);
}

int StreamWriter::declare(const std::string& name, std::size_t cols) {
  if (state_->variables.size() >= static_cast<std::size_t>(INT_MAX))
    throw variableError(name, file_, "too many variables");
  state_->claim(name);
  State::Variable v;
  v.name = name;
  v.cols = cols;
  v.capacity = bufferRows(cols);
  state_->variables.push_back(std::move(v));
  return static_cast<int>(state_->variables.size() - 1);
}

std::size_t StreamWriter::rows(int variable) const {
  if (variable < 0 || static_cast<std::size_t>(variable) >= state_->variables.size())
    throw Error("no variable of handle " + std::to_string(variable) + " in " + file_);
  return state_->variables[static_cast<std::size_t>(variable)].total;
}

void StreamWriter::append(int variable, const double* block, std::size_t rows) {
  if (variable < 0 || static_cast<std::size_t>(variable) >= state_->variables.size())
    throw Error("cannot write to " + file_ + ": no variable of handle " + std::to_string(variable));
  State::Variable& v = state_->variables[static_cast<std::size_t>(variable)];
  if (state_->committed) throw variableError(v.name, file_, "the file is already committed");
  if (state_->failed) throw variableError(v.name, file_, "an earlier write to the file failed");
  if (rows == 0) return;
  if (v.cols == 0) {
    v.total += rows;
    return;
  }
  if (!block) throw variableError(v.name, file_, "no rows given");
  if (v.buffer.empty()) v.buffer.resize(v.capacity * v.cols);
  for (std::size_t done = 0; done < rows;) {
    const std::size_t piece = std::min(rows - done, v.capacity - v.buffered);
    for (std::size_t c = 0; c < v.cols; ++c)
      std::memcpy(&v.buffer[c * v.capacity + v.buffered], block + c * rows + done, piece * sizeof(double));
    v.buffered += piece;
    v.total += piece;
    done += piece;
    if (v.buffered == v.capacity) state_->flush(v);
  }
}

void StreamWriter::commit() {
  if (state_->committed) throw Error("cannot write " + file_ + ": it is already committed");
  if (state_->failed) throw Error("cannot write " + file_ + ": an earlier write to it failed");
  for (State::Variable& v : state_->variables) {
    if (v.total == 0 || v.cols == 0) {
      // Never a row, or no columns: an empty total-by-cols matrix.
      std::unique_ptr<matvar_t, Closer> var(doubleMatrix(v.name, v.total, v.cols, nullptr, false));
      state_->write(v.name, var.get(), false);
    } else {
      state_->flush(v);
    }
    std::vector<double>().swap(v.buffer);
  }
  clearMessages();
  const int closed = Mat_Close(state_->mat.release());
  std::string why = failure(closed, errno);
  ::close(state_->fd);
  state_->fd = -1;
  if (why.empty() && !state_->stillOurs(temp_)) why = "its temporary " + temp_ + " was replaced";
  if (why.empty() && std::rename(temp_.c_str(), file_.c_str()) != 0) why = std::strerror(errno);
  if (!why.empty()) {
    state_->failed = true;
    throw Error("cannot write " + file_ + ": " + why);
  }
  state_->committed = true;
}

}  // namespace corti::matfile
