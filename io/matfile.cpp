// MAT-files of version 4 and 5 are read here, not through matio: matio hands on a variable
// whose data does not fill what its header declares, and a plug-in would then be called on
// memory the file never filled. Of the damaged files in tests/data/mat, matio 1.5 reads
// fewer-values.mat (declared 10-by-10, holding 3 values) as 100 values, cut-in-half.mat and
// compressed-cut.mat (1000 values, the file cut short) as all 1000, and text-data.mat and
// unknown-type.mat (data that is no numbers) as numbers, each without a word. Here every
// count a file declares is checked against the bytes it holds before memory is taken for it
// (tests/matfile_test.cpp has the message each file gives). Files of version 7.3 are HDF5,
// which checks its own structure, and are read through matio; text is read through matio.
// Every file is written by matio: version 5 whole (writeVersion5), 7.3 as it arrives
// (StreamWriter); each is read back here before it counts as written.
#include "io/matfile.h"

#include <fcntl.h>
#include <hdf5.h>
#include <matio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "io/durable.h"
#include "io/libraries.h"
#include "io/outputs.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the MAT-file code assumes a little-endian machine");

namespace corti::matfile {
namespace {

// matio's functions that this file calls, by their names after "Mat_"; matio (and HDF5)
// opened the first time a file goes through it (io/libraries.h).
// clang-format off
#define CORTI_MATIO_FUNCTIONS(X)                                                                   \
  X(Close) X(CreateVer) X(LogInitFunc) X(Open) X(VarCreate) X(VarFree) X(VarRead) X(VarReadInfo) \
  X(VarReadNextInfo) X(VarWrite) X(VarWriteAppend)
// clang-format on

struct Matio {
#define CORTI_FUNCTION(name) decltype(&::Mat_##name) name;
  CORTI_MATIO_FUNCTIONS(CORTI_FUNCTION)
#undef CORTI_FUNCTION
  decltype(&::H5dont_atexit) H5dont_atexit;  // HDF5's, which matio brings in
  decltype(&::H5open) H5open;
  decltype(&::H5Eget_auto2) H5Eget_auto2;
  decltype(&::H5Eset_auto2) H5Eset_auto2;
};

const Matio& matio() {
  static const Matio calls = [] {
    void* handle = io::library::open(CORTI_MATIO_SONAME, "MAT-files");
    Matio m{};
#define CORTI_FUNCTION(name) io::library::find(handle, CORTI_MATIO_SONAME, "Mat_" #name, m.name);
    CORTI_MATIO_FUNCTIONS(CORTI_FUNCTION)
#undef CORTI_FUNCTION
    io::library::find(handle, CORTI_MATIO_SONAME, "H5dont_atexit", m.H5dont_atexit);
    io::library::find(handle, CORTI_MATIO_SONAME, "H5open", m.H5open);
    io::library::find(handle, CORTI_MATIO_SONAME, "H5Eget_auto2", m.H5Eget_auto2);
    io::library::find(handle, CORTI_MATIO_SONAME, "H5Eset_auto2", m.H5Eset_auto2);
    return m;
  }();
  return calls;
}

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
    matio().H5dont_atexit();
    matio().LogInitFunc("corti", keepFirst);
    // HDF5 started here, once: a thread that loads it ahead of a first file (load())
    // and one that opens a file meanwhile meet in this constructor, and the second waits.
    matio().H5open();
    // matio hands HDF5 a handler of errors of its own, which logs them (to keepFirst), but
    // for the thread that starts it only: HDF5 keeps one for each thread and prints the
    // errors itself on the others. The same one for every thread that writes or reads.
    matio().H5Eget_auto2(H5E_DEFAULT, &onError, &onErrorData);
  }
  H5E_auto2_t onError = nullptr;
  void* onErrorData = nullptr;
};
void silenceMatio() {
  static const Quiet once;
  thread_local bool handled = false;
  if (!handled) matio().H5Eset_auto2(H5E_DEFAULT, once.onError, once.onErrorData);
  handled = true;
}

struct Closer {
  void operator()(mat_t* m) const { matio().Close(m); }
  void operator()(matvar_t* v) const { matio().VarFree(v); }
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Why a matio call made since clearMessages() failed, or "" when it did not: `result` is
// its status (0 for success) and `error` the errno just after it.
std::string failure(int result, int error) {
  if (result == 0 && firstMessage.empty()) return "";
  if (error) return std::strerror(error);
  // An HDF5 error as matio logs it: where, then "major: ..." and "minor: ..." lines.
  const std::size_t minor = firstMessage.find("minor: ");
  if (minor != std::string::npos)
    return firstMessage.substr(minor + 7, firstMessage.find('\n', minor) - minor - 7);
  if (!firstMessage.empty()) return firstMessage;
  return "matio error " + std::to_string(result);
}

// --- Classes, as every version numbers them ---

// The class numbers of version 5 (matio's MAT_C_*): the kind of matrix a variable of that
// class is read as, or false for one corti cannot pass.
bool kindOfClass(std::uint32_t cls, bool logical, io::Kind& kind) {
  if (logical && cls >= MAT_C_INT8 && cls <= MAT_C_UINT64) {
    kind = io::Kind::Logical;
    return true;
  }
  switch (cls) {
    case MAT_C_DOUBLE:
      kind = io::Kind::Double;
      return true;
    case MAT_C_SINGLE:
      kind = io::Kind::Single;
      return true;
    case MAT_C_CHAR:
      kind = io::Kind::Char;
      return true;
    case MAT_C_SPARSE:
      kind = io::Kind::Sparse;
      return true;
    case MAT_C_CELL:
      kind = io::Kind::Cell;
      return true;
    case MAT_C_STRUCT:
      kind = io::Kind::Struct;
      return true;
    case MAT_C_INT8:
    case MAT_C_UINT8:
    case MAT_C_INT16:
    case MAT_C_UINT16:
    case MAT_C_INT32:
    case MAT_C_UINT32:
    case MAT_C_INT64:
    case MAT_C_UINT64:
      kind = io::Kind::Integer;
      return true;
    default:
      return false;
  }
}

std::string className(std::uint32_t cls) {
  switch (cls) {
    case MAT_C_OBJECT:
      return "object";
    case MAT_C_FUNCTION:
      return "function handle";
    case MAT_C_OPAQUE:
      return "opaque";
    default:
      return "unknown class " + std::to_string(cls);
  }
}

// --- Reading files of version 4 and 5 ---

// What is wrong with a file: thrown by the parser, reported with the file's name and the
// variable's, when it is known.
struct Malformed {
  std::string why;
  std::string where = {};  // "variable 'x'", "the variable at byte N", or nothing
};

// A Malformed as the Error that read() and contents() throw.
Error readError(const std::string& file, const Malformed& m) {
  if (m.where.rfind("variable '", 0) == 0)
    return Error("cannot read " + m.where + " in " + file + ": " + m.why);
  return Error("cannot read " + file + ": " + (m.where.empty() ? "" : m.where + ": ") + m.why);
}

// Element types of version 5.
enum : std::uint32_t {
  miINT8 = 1,
  miUINT8 = 2,
  miINT16 = 3,
  miUINT16 = 4,
  miINT32 = 5,
  miUINT32 = 6,
  miSINGLE = 7,
  miDOUBLE = 9,
  miINT64 = 12,
  miUINT64 = 13,
  miMATRIX = 14,
  miCOMPRESSED = 15,
  miUTF8 = 16,
  miUTF16 = 17,
  miUTF32 = 18
};

// The bytes of one numeric element of type `type`, 0 for a type that holds no numbers.
std::size_t numberSize(std::uint32_t type) {
  switch (type) {
    case miINT8:
    case miUINT8:
      return 1;
    case miINT16:
    case miUINT16:
      return 2;
    case miINT32:
    case miUINT32:
    case miSINGLE:
      return 4;
    case miDOUBLE:
    case miINT64:
    case miUINT64:
      return 8;
    default:
      return 0;
  }
}

// The number types of version 4, by the P digit of a header.
constexpr std::uint32_t kVersion4Types[] = {miDOUBLE, miSINGLE, miINT32, miINT16, miUINT16, miUINT8};

// An unsigned count a * b, or false when it does not fit.
bool product(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  if (b != 0 && a > UINT64_MAX / b) return false;
  out = a * b;
  return true;
}

// The bytes of a file from a position on: straight from the file, or inflated from the
// compressed element that starts there. Never reads past `limit` bytes of the file.
class Stream {
 public:
  Stream(std::FILE* f, std::uint64_t begin, std::uint64_t limit, bool compressed)
      : f_(f), left_(limit), compressedBytes_(limit), compressed_(compressed) {
    if (fseeko(f_, static_cast<off_t>(begin), SEEK_SET) != 0) throw Malformed{std::strerror(errno)};
    if (compressed_) {
      in_.resize(1 << 16);
      if (inflateInit(&z_) != Z_OK) throw Malformed{"zlib cannot start"};
      zOpen_ = true;
    }
  }
  ~Stream() {
    if (zOpen_) inflateEnd(&z_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Exactly n bytes; a Malformed naming what ended first otherwise.
  void read(void* to, std::size_t n) {
    if (!compressed_) {
      if (n > left_) throw Malformed{"the file ends inside it"};
      if (std::fread(to, 1, n, f_) != n)
        throw Malformed{std::ferror(f_) ? std::strerror(errno) : "the file ends inside it"};
      left_ -= n;
      return;
    }
    for (std::size_t done = 0; done < n;) {
      const std::size_t piece = std::min<std::size_t>(n - done, 1u << 30);
      z_.next_out = static_cast<Bytef*>(to) + done;
      z_.avail_out = static_cast<uInt>(piece);
      while (z_.avail_out > 0) {
        if (ended_) throw Malformed{"its compressed data ends inside it"};
        if (z_.avail_in == 0) {
          const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), left_));
          if (want == 0) throw Malformed{"the file ends inside its compressed data"};
          const std::size_t got = std::fread(in_.data(), 1, want, f_);
          if (got == 0)
            throw Malformed{std::ferror(f_) ? std::strerror(errno)
                                            : "the file ends inside its compressed data"};
          left_ -= got;
          z_.next_in = in_.data();
          z_.avail_in = static_cast<uInt>(got);
        }
        const int status = inflate(&z_, Z_NO_FLUSH);
        if (status == Z_STREAM_END)
          ended_ = true;
        else if (status != Z_OK && !(status == Z_BUF_ERROR && z_.avail_in == 0))
          throw Malformed{std::string("its compressed data is corrupt (zlib: ") +
                          (z_.msg ? z_.msg : zError(status)) + ")"};
      }
      done += piece;
    }
  }

  void skip(std::uint64_t n) {
    if (!compressed_) {
      if (n > left_) throw Malformed{"the file ends inside it"};
      if (fseeko(f_, static_cast<off_t>(n), SEEK_CUR) != 0) throw Malformed{std::strerror(errno)};
      left_ -= n;
      return;
    }
    unsigned char scrap[4096];
    while (n > 0) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scrap));
      read(scrap, piece);
      n -= piece;
    }
  }

  // How many bytes can still be read: for a compressed element what its bytes may still
  // inflate to, since zlib makes at most 1032 bytes of one.
  std::uint64_t bound() const {
    if (!compressed_) return left_;
    std::uint64_t most = 0;
    if (!product(compressedBytes_, 1032, most)) return UINT64_MAX;
    most += 1032;
    return most > z_.total_out ? most - z_.total_out : 0;
  }

 private:
  std::FILE* f_;
  std::uint64_t left_, compressedBytes_;
  bool compressed_;
  bool zOpen_ = false, ended_ = false;
  z_stream z_{};
  std::vector<unsigned char> in_;
};

// An element's contents: `left` bytes of a stream, in the file's byte order.
class Region {
 public:
  Region(Stream& s, std::uint64_t bytes, bool swap) : s_(s), left_(bytes), swap_(swap) {}

  void bytes(void* to, std::size_t n) {
    if (n > left_) throw Malformed{"its parts run past its end"};
    s_.read(to, n);
    left_ -= n;
  }
  void skip(std::uint64_t n) {
    if (n > left_) throw Malformed{"its parts run past its end"};
    s_.skip(n);
    left_ -= n;
  }
  std::uint32_t word(const unsigned char* p) const {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return swap_ ? __builtin_bswap32(w) : w;
  }
  std::uint64_t left() const { return left_; }
  bool swapped() const { return swap_; }
  Stream& stream() { return s_; }

  // A part's tag: its type and bytes, and for a small part (at most 4 bytes, packed into
  // its tag) those bytes.
  struct Tag {
    std::uint32_t type, bytes;
    bool small;
    unsigned char data[4];
  };
  Tag tag() {
    unsigned char raw[8];
    bytes(raw, 8);
    Tag t{};
    const std::uint32_t first = word(raw);
    if (first >> 16) {
      t.small = true;
      t.type = first & 0xffff;
      t.bytes = first >> 16;
      if (t.bytes > 4) throw Malformed{"a small part claims " + std::to_string(t.bytes) + " bytes"};
      std::memcpy(t.data, raw + 4, 4);
    } else {
      t.type = first;
      t.bytes = word(raw + 4);
    }
    return t;
  }
  // The bytes of a part after its tag, and its padding to a multiple of 8.
  void contents(const Tag& t, void* to) {
    if (t.small) {
      std::memcpy(to, t.data, std::min<std::size_t>(t.bytes, sizeof t.data));
      return;
    }
    bytes(to, t.bytes);
    padding(t);
  }
  void padding(const Tag& t) {
    if (!t.small && t.bytes % 8) skip(std::min<std::uint64_t>(8 - t.bytes % 8, left_));
  }

 private:
  Stream& s_;
  std::uint64_t left_;
  bool swap_;
};

// `count` numbers of `type` as doubles into `out` (nullptr: checked and skipped), read
// in pieces from `in` (or from `small`, the data of a small part).
void readNumbers(Region& r, std::uint32_t type, std::uint64_t count, double* out,
                 const unsigned char* small) {
  const std::size_t size = numberSize(type);
  const bool swap = r.swapped();
  unsigned char piece[1 << 16];
  for (std::uint64_t done = 0; done < count;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(count - done, sizeof piece / size));
    if (small)
      std::memcpy(piece, small, n * size);
    else if (!out)
      r.skip(n * size);
    else
      r.bytes(piece, n * size);
    for (std::size_t i = 0; out && i < n; ++i) {
      unsigned char e[8];
      std::memcpy(e, piece + i * size, size);
      if (swap) std::reverse(e, e + size);
      double v = 0;
      switch (type) {
        case miINT8: {
          std::int8_t x;
          std::memcpy(&x, e, 1);
          v = x;
          break;
        }
        case miUINT8:
          v = e[0];
          break;
        case miINT16: {
          std::int16_t x;
          std::memcpy(&x, e, 2);
          v = x;
          break;
        }
        case miUINT16: {
          std::uint16_t x;
          std::memcpy(&x, e, 2);
          v = x;
          break;
        }
        case miINT32: {
          std::int32_t x;
          std::memcpy(&x, e, 4);
          v = x;
          break;
        }
        case miUINT32: {
          std::uint32_t x;
          std::memcpy(&x, e, 4);
          v = x;
          break;
        }
        case miSINGLE: {
          float x;
          std::memcpy(&x, e, 4);
          v = x;
          break;
        }
        case miDOUBLE:
          std::memcpy(&v, e, 8);
          break;
        case miINT64: {
          std::int64_t x;
          std::memcpy(&x, e, 8);
          v = static_cast<double>(x);
          break;
        }
        case miUINT64: {
          std::uint64_t x;
          std::memcpy(&x, e, 8);
          v = static_cast<double>(x);
          break;
        }
      }
      out[done + i] = v;
    }
    done += n;
  }
}

const char* typeName(std::uint32_t type) {
  switch (type) {
    case miUTF8:
      return "UTF-8 text";
    case miUTF16:
      return "UTF-16 text";
    case miUTF32:
      return "UTF-32 text";
    case miMATRIX:
      return "a matrix";
    case miCOMPRESSED:
      return "compressed data";
    default:
      return nullptr;
  }
}

// The tag of a part of numbers of a double matrix: how many of which type, and they must be
// exactly `count`, in bytes the file can hold.
Region::Tag numbersTag(Region& r, std::uint64_t count, const char* what) {
  if (r.left() == 0) throw Malformed{std::string("it holds no ") + what};
  const Region::Tag t = r.tag();
  const std::size_t size = numberSize(t.type);
  if (size == 0) {
    const char* name = typeName(t.type);
    throw Malformed{std::string("its ") + what +
                    (name ? std::string(" is stored as ") + name + ", not as numbers"
                          : " is of an unknown data type (" + std::to_string(t.type) + ")")};
  }
  if (t.bytes % size || t.bytes / size != count)
    throw Malformed{std::string("its ") + what + " holds " + std::to_string(t.bytes / size) +
                    (t.bytes % size ? " and a part" : "") + " values where its size needs " +
                    std::to_string(count)};
  if (t.bytes > r.stream().bound())
    throw Malformed{std::string("its ") + what + " claims " + std::to_string(t.bytes) +
                    " bytes, more than the file holds"};
  return t;
}

// The numbers of a part whose tag numbersTag() read, into `out` when given.
void numbersPart(Region& r, const Region::Tag& t, std::uint64_t count, double* out) {
  readNumbers(r, t.type, count, out, t.small ? t.data : nullptr);
  r.padding(t);
}

// A name read from a file, fit to be shown: bytes that are not printable as '?'.
std::string printable(std::string name) {
  for (char& c : name)
    if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
  return name;
}

// A variable's header as the file declares it.
struct Declared {
  std::string name;
  std::uint32_t cls = 0;
  bool complex = false, logical = false;
  std::vector<std::int64_t> dims;
};

// The rows and columns of a declared 2-D variable, or a Malformed.
std::pair<std::size_t, std::size_t> matrixShape(const Declared& d) {
  for (std::int64_t n : d.dims)
    if (n < 0) throw Malformed{"it declares a negative dimension (" + std::to_string(n) + ")"};
  if (d.dims.size() != 2)
    throw Malformed{"it has " + std::to_string(d.dims.size()) + " dimensions; a plug-in input is a matrix"};
  return {static_cast<std::size_t>(d.dims[0]), static_cast<std::size_t>(d.dims[1])};
}

std::string shapeText(std::size_t rows, std::size_t cols) {
  return std::to_string(rows) + "-by-" + std::to_string(cols);
}

// A double matrix of `d`'s shape, its values zero until they are read.
io::Matrix newDouble(const Declared& d, std::size_t rows, std::size_t cols) {
  io::Matrix m;
  m.complex = d.complex;
  m.dims = {rows, cols};
  m.re.resize(rows * cols);
  if (d.complex) m.im.resize(rows * cols);
  return m;
}

// The data of a double matrix of `d`'s shape: whole into a new matrix, or (keep false)
// checked and skipped.
io::Matrix doubleData(Region& r, const Declared& d, bool keep) {
  const auto [rows, cols] = matrixShape(d);
  std::uint64_t count = 0, bytes = 0;
  if (!product(rows, cols, count) || !product(count, sizeof(double), bytes))
    throw Malformed{"it is " + shapeText(rows, cols) + ", more values than there can be"};
  // The data's tag first: a size that its data does not fill, or that the file cannot
  // hold, is refused before any memory is taken.
  const Region::Tag real = numbersTag(r, count, "data");
  io::Matrix m;
  if (keep) {
    try {
      m = newDouble(d, rows, cols);
    } catch (const std::bad_alloc&) {
      throw Malformed{"it is " + shapeText(rows, cols) + " (" + std::to_string(bytes >> 20) + " MiB" +
                      (d.complex ? " twice" : "") + "), more than the memory there is"};
    }
  }
  numbersPart(r, real, count, keep ? m.re.data() : nullptr);
  if (d.complex) numbersPart(r, numbersTag(r, count, "imaginary part"), count, keep ? m.im.data() : nullptr);
  return m;
}

// A variable's kind from its class, or a Malformed.
io::Kind kindOf(const Declared& d) {
  io::Kind kind;
  if (!kindOfClass(d.cls, d.logical, kind))
    throw Malformed{"it is of a class corti cannot pass (" + className(d.cls) + ")"};
  return kind;
}

// Walks the variables of a version 5 file from byte 128. `visit` gets each declared
// header with its region positioned at the data; it returns true to stop.
template <class Visit>
void walkVersion5(std::FILE* f, std::uint64_t size, bool swap, Visit visit) {
  std::uint64_t pos = 128;
  while (pos < size) {
    if (size - pos < 8)
      throw Malformed{"it ends inside the tag of an element at byte " + std::to_string(pos)};
    Stream head(f, pos, 8, false);
    unsigned char raw[8];
    head.read(raw, 8);
    std::uint32_t type, bytes;
    std::memcpy(&type, raw, 4);
    std::memcpy(&bytes, raw + 4, 4);
    if (swap) type = __builtin_bswap32(type), bytes = __builtin_bswap32(bytes);
    if (type != miMATRIX && type != miCOMPRESSED)
      throw Malformed{"an element of type " + std::to_string(type) + " at byte " + std::to_string(pos) +
                      " stands where a variable belongs"};
    const std::uint64_t end = pos + 8 + bytes;
    const bool cut = end > size;
    Stream s(f, pos + 8, cut ? size - pos - 8 : bytes, type == miCOMPRESSED);
    std::uint64_t inner = bytes;
    std::string where = "the variable at byte " + std::to_string(pos);
    Declared d;
    try {
      if (type == miCOMPRESSED) {
        Region outer(s, UINT64_MAX, swap);
        const Region::Tag t = outer.tag();
        if (t.small || t.type != miMATRIX) throw Malformed{"its compressed element holds no matrix"};
        inner = t.bytes;
      }
      pos = end;
      if (inner == 0) continue;  // an empty placeholder
      Region r(s, inner, swap);
      const Region::Tag flags = r.tag();
      if (flags.type != miUINT32 || flags.bytes != 8) throw Malformed{"its array flags are missing"};
      unsigned char fl[8];
      r.contents(flags, fl);
      const std::uint32_t word = r.word(fl);
      d.cls = word & 0xff;
      d.complex = word & 0x800;
      d.logical = word & 0x200;
      const Region::Tag dims = r.tag();
      if (dims.type != miINT32 || dims.bytes % 4 || dims.bytes < 8)
        throw Malformed{"its dimensions are missing"};
      if (dims.bytes > 4096) throw Malformed{"it claims " + std::to_string(dims.bytes / 4) + " dimensions"};
      std::vector<unsigned char> dimBytes(dims.bytes);
      r.contents(dims, dimBytes.data());
      for (std::size_t k = 0; k < dims.bytes; k += 4)
        d.dims.push_back(static_cast<std::int32_t>(r.word(dimBytes.data() + k)));
      const Region::Tag name = r.tag();
      if (name.type != miINT8 && name.type != miUTF8) throw Malformed{"its name is missing"};
      if (name.bytes > 4096) throw Malformed{"its name claims " + std::to_string(name.bytes) + " bytes"};
      d.name.resize(name.bytes);
      r.contents(name, d.name.data());
      d.name.resize(std::strlen(d.name.c_str()));
      where = "variable '" + printable(d.name) + "'";
      if (cut && type == miMATRIX) throw Malformed{"the file is cut short inside it"};
      if (visit(d, r)) return;
    } catch (Malformed& m) {
      if (m.where.empty()) m.where = where;
      throw;
    }
  }
}

// Walks the variables of a version 4 file, as walkVersion5 does.
template <class Visit>
void walkVersion4(std::FILE* f, std::uint64_t size, bool swap, Visit visit) {
  for (std::uint64_t pos = 0; pos < size;) {
    const std::string at = "the variable at byte " + std::to_string(pos);
    if (size - pos < 20) throw Malformed{"the file ends inside its header", at};
    Stream s(f, pos, size - pos, false);
    Region r(s, size - pos, swap);
    unsigned char raw[20];
    r.bytes(raw, 20);
    std::int32_t h[5];
    for (int k = 0; k < 5; ++k) h[k] = static_cast<std::int32_t>(r.word(raw + 4 * k));
    const std::int32_t mopt = h[0] % 1000, p = (mopt / 10) % 10, t = mopt % 10;
    if (h[0] < 0 || mopt / 100 != 0 || p > 5 || t > 2 || (h[0] >= 1000) != swap)
      throw Malformed{"its header is of an unknown type (" + std::to_string(h[0]) + ")", at};
    if (h[3] != 0 && h[3] != 1) throw Malformed{"its header is damaged", at};
    if (h[4] < 1 || h[4] > 4096) throw Malformed{"its name claims " + std::to_string(h[4]) + " bytes", at};
    Declared d;
    d.cls = t == 1 ? MAT_C_CHAR : t == 2 ? MAT_C_SPARSE : MAT_C_DOUBLE;
    d.complex = h[3] == 1;
    d.dims = {h[1], h[2]};
    d.name.resize(static_cast<std::size_t>(h[4]));
    r.bytes(d.name.data(), d.name.size());
    d.name.resize(std::strlen(d.name.c_str()));
    const std::string where = "variable '" + printable(d.name) + "'";
    try {
      const auto [rows, cols] = matrixShape(d);
      std::uint64_t count = 0, bytes = 0;
      const std::uint32_t type = kVersion4Types[p];
      if (!product(rows, cols, count) || !product(count, numberSize(type) * (d.complex ? 2 : 1), bytes) ||
          bytes > r.left())
        throw Malformed{"it is " + shapeText(rows, cols) + ", more values than the file holds"};
      pos += 20 + static_cast<std::uint64_t>(h[4]) + bytes;
      // The data of a version 4 matrix has no tag of its own: one made here says what the
      // header declares, so that it is read as a version 5 part would be.
      Region data(s, bytes, swap);
      if (visit(d, data, type)) return;
    } catch (Malformed& m) {
      if (m.where.empty()) m.where = where;
      throw;
    }
  }
}

// A version 4 matrix's data, as doubleData reads version 5.
io::Matrix version4Data(Region& r, const Declared& d, std::uint32_t type, bool keep) {
  const auto [rows, cols] = matrixShape(d);
  const std::uint64_t count = static_cast<std::uint64_t>(rows) * cols;
  io::Matrix m;
  if (keep) {
    try {
      m = newDouble(d, rows, cols);
    } catch (const std::bad_alloc&) {
      throw Malformed{"it is " + shapeText(rows, cols) + ", more than the memory there is"};
    }
  }
  readNumbers(r, type, count, keep ? m.re.data() : nullptr, nullptr);
  if (d.complex) readNumbers(r, type, count, keep ? m.im.data() : nullptr, nullptr);
  return m;
}

enum class Version { v4, v5, v73 };

// The version and byte order of an open file, from its first bytes.
Version versionOf(std::FILE* f, std::uint64_t size, bool& swap) {
  if (size == 0) throw Malformed{"it is empty (0 bytes)"};
  unsigned char head[128] = {};
  const std::size_t got = std::fread(head, 1, sizeof head, f);
  if (got == 128 && (std::memcmp(head + 126, "IM", 2) == 0 || std::memcmp(head + 126, "MI", 2) == 0)) {
    swap = head[126] == 'M';
    std::uint16_t version;
    std::memcpy(&version, head + 124, 2);
    if (swap) version = __builtin_bswap16(version);
    if (version == 0x0100) return Version::v5;
    if (version == 0x0200) {
      static const unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
      unsigned char at512[8] = {};
      if (size < 520 || fseeko(f, 512, SEEK_SET) != 0 || std::fread(at512, 1, 8, f) != 8 ||
          std::memcmp(at512, signature, 8) != 0)
        throw Malformed{"it has the header of a MAT-file of version 7.3 but no HDF5 data after it"};
      return Version::v73;
    }
    throw Malformed{"its MAT-file header gives an unknown version (0x" + [&] {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04x", version);
      return std::string(hex);
    }() + ")"};
  }
  // Version 4 has no file header: the first matrix header's type says the byte order.
  if (got >= 4) {
    std::int32_t type;
    std::memcpy(&type, head, 4);
    for (const bool s : {false, true}) {
      const std::int32_t t =
          s ? static_cast<std::int32_t>(__builtin_bswap32(static_cast<std::uint32_t>(type))) : type;
      if (t >= (s ? 1000 : 0) && t < (s ? 1000 : 0) + 100 && (t % 100) / 10 <= 5 && t % 10 <= 2) {
        swap = s;
        return Version::v4;
      }
    }
  }
  throw Malformed{"it is not a MAT-file"};
}

// A file opened for reading, with its size.
std::unique_ptr<std::FILE, Closer> openForReading(const std::string& file, std::uint64_t& size) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) throw Error("no such file: " + file);
    throw Error("cannot read " + file + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw Error("cannot read " + file + ": it is not a regular file");
  std::unique_ptr<std::FILE, Closer> f(std::fopen(file.c_str(), "rb"));
  if (!f) throw Error("cannot read " + file + ": " + std::strerror(errno));
  size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

// Variables of a file of version 7.3, through matio and HDF5.
Variable variable73(const matvar_t* v) {
  Declared d;
  d.cls = v->class_type;
  d.logical = v->isLogical;
  Variable out{v->name ? v->name : "", io::Kind::Double, v->isComplex != 0, {}};
  for (int k = 0; k < v->rank; ++k) out.dims.push_back(v->dims[k]);
  out.kind = kindOf(d);
  return out;
}

std::unique_ptr<mat_t, Closer> open73(const std::string& file) {
  silenceMatio();
  clearMessages();
  std::unique_ptr<mat_t, Closer> mat(matio().Open(file.c_str(), MAT_ACC_RDONLY));
  if (!mat)
    throw Malformed{"HDF5 cannot open it" + (firstMessage.empty() ? "" : " (" + failure(-1, 0) + ")")};
  return mat;
}

// A variable of a class other than double: its counts only.
io::Matrix otherMatrix(io::Kind kind, bool complex, std::size_t rows, std::size_t cols) {
  io::Matrix m;
  m.kind = kind;
  m.complex = complex;
  m.dims = {rows, cols};
  return m;
}

}  // namespace

io::Matrix read(const std::string& file, const std::string& name) {
  std::uint64_t size = 0;
  const auto f = openForReading(file, size);
  bool swap = false;
  std::string variable;  // set once the variable asked for is found
  try {
    const Version version = versionOf(f.get(), size, swap);
    io::Matrix found;
    bool seen = false;
    auto take = [&](const Declared& d, Region& r, std::uint32_t type4) {
      if (d.name != name) return false;
      seen = true;
      variable = name;
      const io::Kind kind = kindOf(d);
      const auto [rows, cols] = matrixShape(d);
      if (kind != io::Kind::Double) {
        found = otherMatrix(kind, d.complex, rows, cols);
      } else {
        found = version == Version::v4 ? version4Data(r, d, type4, true) : doubleData(r, d, true);
      }
      return true;
    };
    if (version == Version::v5)
      walkVersion5(f.get(), size, swap, [&](const Declared& d, Region& r) { return take(d, r, 0); });
    if (version == Version::v4)
      walkVersion4(f.get(), size, swap,
                   [&](const Declared& d, Region& r, std::uint32_t type) { return take(d, r, type); });
    if (version == Version::v73) {
      const auto mat = open73(file);
      clearMessages();
      std::unique_ptr<matvar_t, Closer> info(matio().VarReadInfo(mat.get(), name.c_str()));
      if (info) {
        seen = true;
        variable = name;
        const Variable v = variable73(info.get());
        if (v.dims.size() != 2)
          throw Malformed{"it has " + std::to_string(v.dims.size()) +
                          " dimensions; a plug-in input is a matrix"};
        const std::size_t rows = v.dims[0], cols = v.dims[1];
        if (v.kind != io::Kind::Double) return otherMatrix(v.kind, v.complex, rows, cols);
        Declared d;
        d.complex = v.complex;
        found = newDouble(d, rows, cols);
        const std::size_t count = rows * cols;
        if (count > 0) {
          clearMessages();
          std::unique_ptr<matvar_t, Closer> data(matio().VarRead(mat.get(), name.c_str()));
          const std::string why = failure(data && data->data ? 0 : -1, 0);
          if (!why.empty()) throw Malformed{"HDF5 cannot read its data (" + why + ")"};
          if (data->rank != 2 || data->dims[0] != rows || data->dims[1] != cols ||
              data->data_size != sizeof(double))
            throw Malformed{"its data does not have the size it declares"};
          if (v.complex) {
            const auto* z = static_cast<const mat_complex_split_t*>(data->data);
            std::memcpy(found.re.data(), z->Re, count * sizeof(double));
            std::memcpy(found.im.data(), z->Im, count * sizeof(double));
          } else {
            std::memcpy(found.re.data(), data->data, count * sizeof(double));
          }
        }
      } else if (!firstMessage.empty()) {
        throw Malformed{"HDF5 cannot read it (" + failure(-1, 0) + ")", "variable '" + name + "'"};
      }
    }
    if (!seen) throw Error("no variable '" + name + "' in " + file);
    return found;
  } catch (Malformed& m) {
    if (m.where.empty() && !variable.empty()) m.where = "variable '" + variable + "'";
    throw readError(file, m);
  } catch (const std::bad_alloc&) {
    throw Error("cannot read " + (variable.empty() ? file : "variable '" + variable + "' in " + file) +
                ": more than the memory there is");
  }
}

std::vector<Variable> contents(const std::string& file) {
  std::uint64_t size = 0;
  const auto f = openForReading(file, size);
  bool swap = false;
  std::vector<Variable> out;
  try {
    const Version version = versionOf(f.get(), size, swap);
    auto note = [&](const Declared& d, Region& r, std::uint32_t type4, bool v4) {
      const io::Kind kind = kindOf(d);
      Variable v{d.name, kind, d.complex, {}};
      for (std::int64_t n : d.dims) v.dims.push_back(static_cast<std::size_t>(n));
      if (kind == io::Kind::Double) {
        if (v4)
          version4Data(r, d, type4, false);
        else
          doubleData(r, d, false);
      }
      out.push_back(std::move(v));
      return false;
    };
    if (version == Version::v5)
      walkVersion5(f.get(), size, swap, [&](const Declared& d, Region& r) { return note(d, r, 0, false); });
    if (version == Version::v4)
      walkVersion4(f.get(), size, swap,
                   [&](const Declared& d, Region& r, std::uint32_t type) { return note(d, r, type, true); });
    if (version == Version::v73) {
      const auto mat = open73(file);
      while (true) {
        clearMessages();
        std::unique_ptr<matvar_t, Closer> info(matio().VarReadNextInfo(mat.get()));
        if (!info) break;
        out.push_back(variable73(info.get()));
      }
      if (!firstMessage.empty()) throw Malformed{"HDF5 cannot read it (" + failure(-1, 0) + ")"};
    }
  } catch (const Malformed& m) {
    throw readError(file, m);
  }
  return out;
}

std::string readText(const std::string& file, const std::string& name) {
  std::uint64_t size = 0;
  openForReading(file, size);
  try {
    silenceMatio();
    clearMessages();
    std::unique_ptr<mat_t, Closer> mat(matio().Open(file.c_str(), MAT_ACC_RDONLY));
    if (!mat) throw Malformed{"it is not a MAT-file matio reads"};
    std::unique_ptr<matvar_t, Closer> v(matio().VarRead(mat.get(), name.c_str()));
    if (!v) throw Error("no variable '" + name + "' in " + file);
    const std::size_t count = v->rank == 2 ? v->dims[0] * v->dims[1] : 0;
    if (v->class_type != MAT_C_CHAR || v->rank != 2 || (count && v->dims[0] != 1) || (count && !v->data))
      throw Malformed{"it is not a row of text", "variable '" + name + "'"};
    std::string text;
    for (std::size_t k = 0; k < count; ++k) {
      if (v->data_type == MAT_T_UINT16 || v->data_type == MAT_T_UTF16)
        text += static_cast<char>(static_cast<const std::uint16_t*>(v->data)[k]);
      else if (v->data_type == MAT_T_UINT8 || v->data_type == MAT_T_UTF8)
        text += static_cast<char>(static_cast<const std::uint8_t*>(v->data)[k]);
      else
        throw Malformed{"its characters are of a type corti does not know", "variable '" + name + "'"};
    }
    return text;
  } catch (const Malformed& m) {
    throw readError(file, m);
  }
}

// --- Writing ---

namespace {

constexpr std::size_t kMaxVersion5Bytes = INT32_MAX;
// A variable's element of version 5 apart from its data: array flags, dimensions and the
// longest name, each with its tag.
constexpr std::size_t kVersion5Header = 16 + 16 + 8 + 64;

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
  return matio().VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, data,
                           MAT_F_DONT_COPY_DATA | (complex ? MAT_F_COMPLEX : 0));
}

// A view's values as matio takes them: the real part, or `z` holding both parts. matio
// takes them as writable, but only reads them.
void* dataOf(const io::MatrixView& m, mat_complex_split_t& z) {
  z = {const_cast<double*>(m.re), const_cast<double*>(m.im)};
  return m.complex ? static_cast<void*>(&z) : z.Re;
}

// The variables as a MAT-file of version 5, uncompressed, into a new `file`, by matio.
// The file is made here, never through a link or over a file, and matio then opens it by
// its name (its own open would follow a link and truncate a file), so it must still be the
// file made here once matio has closed it. matio does not always say when a write failed:
// a write that the file's size limit cut short returns success with errno set, a later one
// an error number without the reason; errno is looked at after each call, and what is read
// back has the last word (writeNew).
void writeVersion5(const std::string& file, const Named& vars) {
  silenceMatio();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw Error("cannot create " + file + ": " + std::strerror(errno));
  struct stat created {};
  std::string why;
  if (::fstat(fd, &created) != 0) why = std::strerror(errno);
  // The reason of a failed call: its result, or errno set by a write it did not report.
  const auto failed = [](int result) { return failure(result != 0 ? result : errno != 0 ? -1 : 0, errno); };
  std::unique_ptr<mat_t, Closer> mat;
  if (why.empty()) {
    clearMessages();
    mat.reset(matio().CreateVer(file.c_str(), "MATLAB 5.0 MAT-file, written by corti", MAT_FT_MAT5));
    why = failed(mat ? 0 : -1);
  }
  for (const auto& [name, m] : vars) {
    if (!why.empty()) break;
    mat_complex_split_t z{};
    std::unique_ptr<matvar_t, Closer> var(doubleMatrix(name, m.rows, m.cols, dataOf(m, z), m.complex));
    clearMessages();
    why = failed(var ? matio().VarWrite(mat.get(), var.get(), MAT_COMPRESSION_NONE) : -1);
  }
  if (mat) {
    clearMessages();
    const std::string closing = failed(matio().Close(mat.release()));
    if (why.empty()) why = closing;
  }
  struct stat now {};
  if (why.empty() &&
      (::lstat(file.c_str(), &now) != 0 || now.st_dev != created.st_dev || now.st_ino != created.st_ino))
    why = "it was replaced while it was written";
  ::close(fd);
  if (why.empty()) return;
  ::unlink(file.c_str());
  throw Error("cannot write " + file + ": " + why);
}

}  // namespace

bool fitsVersion5(std::size_t rows, std::size_t cols, bool complex) {
  if (rows > INT32_MAX || cols > INT32_MAX) return false;
  std::uint64_t count = 0;
  if (!product(rows, cols, count)) return false;
  const std::uint64_t parts = complex ? 2 : 1;
  return count <= (kMaxVersion5Bytes - kVersion5Header) / (8 * parts) - 1;
}

void writeNew(const std::string& file, const Named& vars) {
  std::set<std::string> names;
  bool version5 = true;
  for (const auto& [name, m] : vars) {
    if (!isVariableName(name)) throw variableError(name, file, "not a variable name");
    if (!names.insert(name).second)
      throw variableError(name, file, "a variable of that name is already written");
    version5 = version5 && fitsVersion5(m.rows, m.cols, m.complex);
  }
  if (!version5) {
    // A file of version 7.3 checks what it reads back itself, as it is committed.
    StreamWriter w(file);
    for (const auto& [name, m] : vars) w.add(name, m);
    w.commit();
    return;
  }
  writeVersion5(file, vars);
  std::string why;
  try {
    const std::vector<Variable> back = contents(file);
    if (back.size() != vars.size())
      why = std::to_string(back.size()) + " variables read back of " + std::to_string(vars.size());
    for (std::size_t k = 0; why.empty() && k < back.size(); ++k) {
      const auto& [name, m] = vars[k];
      const Variable& v = back[k];
      if (v.name != name || v.kind != io::Kind::Double || v.complex != m.complex ||
          v.dims != std::vector<std::size_t>{m.rows, m.cols})
        why = "variable '" + name + "' does not read back as it was written";
    }
  } catch (const Error& e) {
    why = e.what();
  }
  if (!why.empty()) {
    ::unlink(file.c_str());
    throw Error("cannot write " + file + ": " + why);
  }
}

void write(const std::string& file, const Named& vars) {
  files::Outputs out({file});
  writeNew(out.temporary(0), vars);
  out.commit();
}

namespace {

constexpr std::size_t kMaxBufferRows = 8192;
constexpr std::size_t kMaxBufferBytes = std::size_t{4} << 20;
const char* const kTempSuffix = ".corti-tmp-XXXXXX";

// A writer's hold on its temporary (type F_WRLCK), or a look at one (F_RDLCK): a lock of
// the open file description, which HDF5's own flock() of the file does not meet and which
// goes with the process however it ends. False when it is held elsewhere, or the file
// system keeps no locks.
bool lockFile(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

std::string folderOf(const std::string& file) {
  const std::string folder = std::filesystem::path(file).parent_path().string();
  return folder.empty() ? "." : folder;
}

}  // namespace

void openLibrary() { silenceMatio(); }

struct StreamWriter::State {
  // A declared variable: its rows gather in `buffer`, column c at c * capacity.
  struct Variable {
    std::string name;
    std::size_t cols = 0;
    std::size_t capacity = 0;
    std::vector<double> buffer;  // allocated at the first row
    std::size_t buffered = 0;    // rows in the buffer
    std::size_t total = 0;       // rows appended
    bool single = false;         // written as single precision
    // On the writer's thread: a full buffer of it is there, and what comes back of one.
    bool writing = false;
    std::vector<double> spare;
  };

  // The writes of a writer on a thread of its own, in the order of the calls that asked
  // for them. A job is called with false, to let go of what it holds unwritten, once a
  // job before it has failed or the writer goes; the first failure is kept for the next
  // call to throw.
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void(bool)>> jobs;
    bool busy = false;  // a job is running
    // Whether the thread has begun on the jobs: at the first full buffer of rows, or at
    // commit(). Until then the jobs wait, so that a file of frames or of whole matrices is
    // written after the chain, beside the picture, rather than beside the chain's threads
    // (1.02 to 1.03 times slower so), and matio and HDF5, unless loaded ahead, load then.
    bool started = false;
    bool stopping = false;
    std::exception_ptr failure;
    bool thrown = false;  // the failure has been thrown to a caller
    std::thread thread;
  };

  std::string file, temporary;
  std::unique_ptr<mat_t, Closer> mat;
  int fd = -1;  // the temporary as created, kept open to tell it from a file put in its place
  struct stat created {};
  std::set<std::string> names;
  std::deque<Variable> variables;                  // where they stay, for the writer's thread
  std::map<std::string, matfile::Variable> whole;  // the whole matrices added, as they must read back
  std::atomic<bool> failed{false};                 // a write failed: the file is never put in place
  bool committed = false;
  matio_compression compression = MAT_COMPRESSION_NONE;  // of the writes made from here on
  std::unique_ptr<Queue> queue;                          // none: each call writes before it returns

  ~State() { stop(); }

  // From here on, writes on a thread of its own; in the calls as before when the system
  // starts no thread.
  void background() {
    if (queue) return;
    queue = std::make_unique<Queue>();
    try {
      queue->thread = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
      queue.reset();
    }
  }

  // `job(true)` now, or on the writer's thread after the jobs asked for before it (with
  // `begin`, the writer's thread begins on them).
  void later(std::function<void(bool)> job, bool begin = false) {
    if (!queue) return job(true);
    std::lock_guard<std::mutex> hold(queue->mutex);
    queue->jobs.push_back(std::move(job));
    queue->started = queue->started || begin;
    queue->changed.notify_all();
  }

  // The writer's thread: the jobs in order until it is stopped.
  void serve() {
    std::unique_lock<std::mutex> lock(queue->mutex);
    for (;;) {
      queue->changed.wait(lock, [&] { return queue->stopping || (queue->started && !queue->jobs.empty()); });
      if (queue->jobs.empty()) {
        // Stopped: a file not committed is closed here, by the thread that wrote it.
        lock.unlock();
        mat.reset();
        return;
      }
      std::function<void(bool)> job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
      const bool run = !queue->failure && !queue->stopping;
      queue->busy = true;
      lock.unlock();
      std::exception_ptr thrown;
      try {
        job(run);
      } catch (...) {
        thrown = std::current_exception();
      }
      job = nullptr;
      lock.lock();
      if (thrown && !queue->failure) queue->failure = thrown;
      queue->busy = false;
      queue->changed.notify_all();
    }
  }

  // Throws the failure of a job on the writer's thread, the first time a call asks (a
  // write failing as it asks, with its reason).
  void rethrow() {
    if (!queue) return;
    std::exception_ptr failure;
    {
      std::unique_lock<std::mutex> lock(queue->mutex);
      if (failed) queue->changed.wait(lock, [&] { return queue->failure || !queue->busy; });
      if (queue->failure && !queue->thrown) {
        failure = queue->failure;
        queue->thrown = true;
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  // Until every job asked for has been done.
  void drain() {
    if (!queue) return;
    std::unique_lock<std::mutex> lock(queue->mutex);
    queue->started = true;
    queue->changed.notify_all();
    queue->changed.wait(lock, [&] { return queue->jobs.empty() && !queue->busy; });
  }

  // The writer's thread ended, the jobs not yet done let go unwritten.
  void stop() {
    if (!queue || !queue->thread.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(queue->mutex);
      queue->stopping = true;
    }
    queue->changed.notify_all();
    queue->thread.join();
  }

  // The file through matio, made at the first write into the temporary made at once: so
  // matio and HDF5 (milliseconds to load) need not be there before the caller goes on.
  // A failure fails the writer.
  void open() {
    if (mat) return;
    silenceMatio();
    // matio opens the temporary by its name: one put in its place meanwhile (a link to
    // another file, say) is not opened, let alone truncated.
    const std::string replaced = "its temporary " + temporary + " was replaced";
    std::string why = stillOurs(temporary) ? "" : replaced;
    if (why.empty()) {
      clearMessages();
      mat.reset(matio().CreateVer(temporary.c_str(), nullptr, MAT_FT_MAT73));
      why = failure(mat ? 0 : -1, errno);
    }
    if (why.empty() && !stillOurs(temporary)) why = replaced;
    if (why.empty()) return;
    mat.reset();
    failed = true;
    throw Error("cannot create " + file + ": " + why);
  }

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
    open();
    clearMessages();
    const int result = !var     ? -1
                       : append ? matio().VarWriteAppend(mat.get(), var, compression, 1)
                                : matio().VarWrite(mat.get(), var, compression);
    const std::string why = failure(result, errno);
    if (why.empty()) return;
    failed = true;
    throw variableError(name, file, why);
  }

  // Writes the buffered rows of `v` to the end of its variable. A buffer that is not full
  // (only the last write of a variable finds one) is first compacted to its rows. On the
  // writer's thread, the buffer goes with the job and the rows after it gather in another,
  // once the one before it is written: two buffers at most for each variable.
  void flush(Variable& v) {
    if (v.buffered == 0) return;
    if (v.buffered < v.capacity)
      for (std::size_t c = 1; c < v.cols; ++c)
        std::memmove(&v.buffer[c * v.buffered], &v.buffer[c * v.capacity], v.buffered * sizeof(double));
    auto rows = std::make_shared<std::vector<double>>();
    rows->swap(v.buffer);
    if (queue) {
      std::unique_lock<std::mutex> lock(queue->mutex);
      queue->changed.wait(lock, [&] { return !v.writing; });
      v.buffer.swap(v.spare);
      v.writing = true;
    }
    const std::size_t n = v.buffered, cols = v.cols;
    v.buffered = 0;
    later(
        [this, &v, rows, n, cols](bool run) {
          try {
            if (run) writeRows(v.name, v.single, n, cols, rows->data());
          } catch (...) {
            giveBack(v, *rows);
            throw;
          }
          giveBack(v, *rows);
        },
        n == v.capacity);
  }

  // A buffer whose rows are written (or never will be) back to its variable, for the rows
  // after them.
  void giveBack(Variable& v, std::vector<double>& rows) {
    if (!queue) return v.buffer.swap(rows);
    std::lock_guard<std::mutex> hold(queue->mutex);
    v.spare.swap(rows);
    v.writing = false;
  }

  // n rows of `cols` columns at `data` (column-major) to the end of variable `name`.
  void writeRows(const std::string& name, bool single, std::size_t n, std::size_t cols, double* data) {
    std::unique_ptr<matvar_t, Closer> var;
    std::vector<float> narrow;
    if (single) {
      // Each value rounded to the nearest single, as a cast does.
      narrow.resize(n * cols);
      for (std::size_t k = 0; k < narrow.size(); ++k) narrow[k] = static_cast<float>(data[k]);
      std::size_t dims[2] = {n, cols};
      var.reset(matio().VarCreate(name.c_str(), MAT_C_SINGLE, MAT_T_SINGLE, 2, dims, narrow.data(),
                                  MAT_F_DONT_COPY_DATA));
    } else {
      var.reset(doubleMatrix(name, n, cols, data, false));
    }
    write(name, var.get(), true);
  }

  // Why the closed file at `temp` does not hold what was written, or "".
  std::string readBack(const std::string& temp) const {
    std::map<std::string, matfile::Variable> expected = whole;
    for (const Variable& v : variables)
      expected[v.name] =
          matfile::Variable{v.name,
                            v.single && v.total && v.cols ? io::Kind::Single : io::Kind::Double,
                            false,
                            {v.total, v.cols}};
    try {
      std::size_t found = 0;
      for (const matfile::Variable& back : contents(temp)) {
        const auto it = expected.find(back.name);
        if (it == expected.end()) return "it holds a variable '" + back.name + "' that was not written";
        const matfile::Variable& v = it->second;
        if (back.kind != v.kind || back.complex != v.complex || back.dims != v.dims)
          return "variable '" + v.name + "' does not read back as it was written";
        ++found;
      }
      if (found != expected.size())
        return std::to_string(expected.size() - found) + " of its variables do not read back";
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }

  // The file closed, checked to read back every variable with its size, synced to the
  // disk, put in place and the folder synced (io/durable.h).
  void finish() {
    open();
    clearMessages();
    const int closed = matio().Close(mat.release());
    std::string why = failure(closed, errno);
    if (why.empty() && !stillOurs(temporary)) why = "its temporary " + temporary + " was replaced";
    if (why.empty()) why = readBack(temporary);
    // On the disk before it takes the name, and the name on the disk before this returns;
    // the temporary stays locked until it has the name.
    if (why.empty()) {
      try {
        files::syncFd(fd, temporary);
      } catch (const files::Error& e) {
        why = e.what();
      }
    }
    if (why.empty() && std::rename(temporary.c_str(), file.c_str()) != 0) why = std::strerror(errno);
    if (!why.empty()) {
      failed = true;
      throw Error("cannot write " + file + ": " + why);
    }
    committed = true;
    ::close(fd);
    fd = -1;
    try {
      files::syncFolder(folderOf(file));
    } catch (const files::Error& e) {
      throw Error(e.what());
    }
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

StreamWriter::StreamWriter(const std::string& file, Writing writing)
    : file_(file), state_(std::make_unique<State>()) {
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
  // Locked from here until it is renamed or removed, so that no one takes it for one left
  // by a writer that died; another's cleaning may take one made a moment ago for such a
  // one, so it counts as this writer's once it is locked and still there.
  for (int attempt = 0; state_->fd < 0; ++attempt) {
    std::string pattern = (target.parent_path() / (base + kTempSuffix)).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw Error("cannot create " + file + ": " + std::strerror(errno));
    struct stat now {};
    const bool locked = lockFile(fd, F_WRLCK) || (errno != EAGAIN && errno != EACCES);
    if (locked && ::fstat(fd, &state_->created) == 0 && ::lstat(pattern.c_str(), &now) == 0 &&
        now.st_ino == state_->created.st_ino && now.st_dev == state_->created.st_dev) {
      state_->fd = fd;
      state_->temporary = temp_ = pattern;
    } else {
      ::close(fd);
      if (attempt == 100) throw Error("cannot create " + file + ": its temporary keeps vanishing");
    }
  }
  if (::fchmod(state_->fd, files::newFileMode()) == 0) {
    if (writing == Writing::onItsThread) state_->background();
    return;
  }
  const std::string why = std::strerror(errno);
  ::unlink(temp_.c_str());
  ::close(state_->fd);
  throw Error("cannot create " + file + ": " + why);
}

StreamWriter::~StreamWriter() {
  state_->stop();
  if (state_->committed) return;
  state_->mat.reset();
  // Removed while it is still locked, so that no one else removes a file of that name.
  if (state_->fd >= 0) {
    ::unlink(temp_.c_str());
    ::close(state_->fd);
  }
}

bool StreamWriter::held(const std::string& temporary) {
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool live = false;
  struct stat st {
  }, now{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (!lockFile(fd, F_RDLCK) && (errno == EAGAIN || errno == EACCES))
      live = true;
    else if (::lstat(temporary.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
      ::unlink(temporary.c_str());
  }
  ::close(fd);
  return live;
}

void StreamWriter::add(const std::string& name, const io::MatrixView& m) {
  state_->rethrow();
  state_->claim(name);
  const bool empty = m.rows == 0 || m.cols == 0, complex = m.complex && !empty;
  // On the writer's thread the job writes from a copy: the caller's values may be gone by
  // the time it runs.
  io::MatrixView from = m;
  std::shared_ptr<std::vector<double>> values;
  if (state_->queue && !empty) {
    const std::size_t n = m.rows * m.cols;
    values = std::make_shared<std::vector<double>>(m.re, m.re + n);
    if (complex) values->insert(values->end(), m.im, m.im + n);
    from = {m.rows, m.cols, values->data(), complex ? values->data() + n : nullptr, complex};
  }
  state_->later([state = state_.get(), name, from, empty, complex, values](bool run) {
    if (!run) return;
    mat_complex_split_t z{};
    std::unique_ptr<matvar_t, Closer> var(
        doubleMatrix(name, from.rows, from.cols, empty ? nullptr : dataOf(from, z), complex));
    state->write(name, var.get(), false);
  });
  state_->whole[name] = matfile::Variable{name, io::Kind::Double, complex, {m.rows, m.cols}};
}

void StreamWriter::addText(const std::string& name, const std::string& text) {
  state_->rethrow();
  state_->claim(name);
  // As 16-bit characters, which is how readers of version 7.3 take text.
  auto data = std::make_shared<std::vector<std::uint16_t>>(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) (*data)[k] = static_cast<unsigned char>(text[k]);
  state_->later([state = state_.get(), name, data](bool run) {
    if (!run) return;
    std::size_t dims[2] = {1, data->size()};
    std::unique_ptr<matvar_t, Closer> var(matio().VarCreate(name.c_str(), MAT_C_CHAR, MAT_T_UINT16, 2, dims,
                                                            data->empty() ? nullptr : data->data(),
                                                            MAT_F_DONT_COPY_DATA));
    state->write(name, var.get(), false);
  });
  state_->whole[name] = matfile::Variable{name, io::Kind::Char, false, {1, text.size()}};
}

void StreamWriter::compress() {
  state_->later([state = state_.get()](bool run) {
    if (run) state->compression = MAT_COMPRESSION_ZLIB;
  });
}

int StreamWriter::declare(const std::string& name, std::size_t cols, bool single) {
  state_->rethrow();
  if (state_->variables.size() >= static_cast<std::size_t>(INT_MAX))
    throw variableError(name, file_, "too many variables");
  state_->claim(name);
  State::Variable v;
  v.name = name;
  v.cols = cols;
  v.capacity = bufferRows(cols);
  v.single = single;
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
  state_->rethrow();
  if (state_->committed) throw variableError(v.name, file_, "the file is already committed");
  if (state_->failed) throw variableError(v.name, file_, "an earlier write to the file failed");
  if (rows == 0) return;
  if (v.cols == 0) {
    v.total += rows;
    return;
  }
  if (!block) throw variableError(v.name, file_, "no rows given");
  for (std::size_t done = 0; done < rows;) {
    // The first buffer, or (on the writer's thread) the second.
    if (v.buffer.empty()) v.buffer.resize(v.capacity * v.cols);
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
  state_->rethrow();
  if (state_->failed) throw Error("cannot write " + file_ + ": an earlier write to it failed");
  for (State::Variable& v : state_->variables) {
    if (v.total == 0 || v.cols == 0) {
      // Never a row, or no columns: an empty total-by-cols matrix.
      state_->later([state = state_.get(), &v](bool run) {
        if (!run) return;
        std::unique_ptr<matvar_t, Closer> var(doubleMatrix(v.name, v.total, v.cols, nullptr, false));
        state->write(v.name, var.get(), false);
      });
    } else {
      state_->flush(v);
    }
  }
  // Closed, read back, synced and put in place by the thread that wrote it (HDF5 keeps
  // some of its state by thread), after everything else.
  state_->later(
      [state = state_.get()](bool run) {
        if (run) state->finish();
      },
      true);
  state_->drain();
  state_->stop();
  state_->rethrow();
  state_->queue.reset();
  for (State::Variable& v : state_->variables) {
    std::vector<double>().swap(v.buffer);
    std::vector<double>().swap(v.spare);
  }
  if (!state_->committed) throw Error("cannot write " + file_ + ": an earlier write to it failed");
}

}  // namespace corti::matfile
