#include "tools/corti/matfile.h"

#include <matio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace corti::matfile {
namespace {

// matio reports on stderr by itself; its failures are reported here instead.
void quiet(int, char*) {}
struct Quiet {
  Quiet() { Mat_LogInitFunc("corti", quiet); }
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

}  // namespace corti::matfile
