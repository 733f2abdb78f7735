#include "host/host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include "host/zeros.h"

struct mxArray_tag {
  corti::host::Kind kind = corti::host::Kind::Double;
  std::size_t rows = 0;
  std::size_t cols = 0;
  bool complex = false;
  corti::host::Zeros re;
  corti::host::Zeros im;
};

namespace corti::host {
namespace {

// The context of the call in progress on this thread: every matrix and block the plug-in
// made, and its console text. All of it is released when the call ends, except the
// matrices handed back as outputs.
struct Call {
  std::vector<std::unique_ptr<mxArray>> created;
  std::vector<std::unique_ptr<void, decltype(&std::free)>> blocks;
  std::string console;
};
thread_local Call* current = nullptr;

// Thrown by the error call; caught where the host called the entry.
struct Refusal {
  std::string id;
  std::string message;
};

std::string format(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, args);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::unique_ptr<mxArray> newMatrix(Kind kind, std::size_t rows, std::size_t cols, bool complex) {
  if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / cols)
    throw std::bad_alloc();
  auto m = std::make_unique<mxArray>();
  m->kind = kind;
  m->rows = rows;
  m->cols = cols;
  if (kind == Kind::Double) {
    m->complex = complex;
    m->re = Zeros(rows * cols);
    if (complex) m->im = Zeros(rows * cols);
  }
  return m;
}

}  // namespace

void ArrayDeleter::operator()(mxArray* m) const { delete m; }

Array makeReal(std::size_t rows, std::size_t cols) {
  return Array(newMatrix(Kind::Double, rows, cols, false).release());
}

Array makeComplex(std::size_t rows, std::size_t cols) {
  return Array(newMatrix(Kind::Double, rows, cols, true).release());
}

Array makeReal(std::size_t rows, std::size_t cols, const std::vector<double>& values) {
  Array m = makeReal(rows, cols);
  if (values.size() != m->re.size())
    throw std::invalid_argument("makeReal: value count does not match the matrix size");
  std::copy(values.begin(), values.end(), m->re.data());
  return m;
}

Array makeOther(Kind kind, std::size_t rows, std::size_t cols) {
  return Array(newMatrix(kind, rows, cols, false).release());
}

Kind kindOf(const mxArray* m) { return m->kind; }

CallError::CallError(std::string id, const std::string& message, std::string console)
    : std::runtime_error(message), id_(std::move(id)), console_(std::move(console)) {}

bool isPluginName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

Plugin::Plugin(std::string name, std::shared_ptr<void> library, Entry entry, Version versionText)
    : name_(std::move(name)), library_(std::move(library)), entry_(entry), version_(versionText) {}

Plugin Plugin::open(const std::filesystem::path& folder, const std::string& name) {
  if (!isPluginName(name))
    throw LoadError("'" + name + "' is not a plug-in name (letters, digits and underscores only)");
  const std::filesystem::path file = folder / (name + CORTI_PLUGIN_SUFFIX);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    throw LoadError("no plug-in named '" + name + "' in " + folder.string());
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw LoadError("cannot load " + file.string() + ": " + dlerror());
  std::shared_ptr<void> library(handle, [](void* h) { dlclose(h); });
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "mexFunction"));
  auto version = reinterpret_cast<Version>(dlsym(handle, "mexVersion"));
  if (!entry || !version)
    throw LoadError(file.string() + " is not a plug-in: it must export mexFunction and mexVersion");
  return Plugin(name, std::move(library), entry, version);
}

std::string Plugin::version() const {
  // The text is the plug-in's: one that gives none, or throws, is at fault, not the caller.
  const char* text = nullptr;
  try {
    text = version_();
  } catch (...) {
    throw LoadError(name_ + ": its mexVersion threw an exception");
  }
  if (!text) throw LoadError(name_ + ": its mexVersion gives no text");
  return text;
}

CallResult Plugin::call(int nlhs, const std::vector<const mxArray*>& inputs) const {
  if (current) throw std::logic_error("a plug-in call is already in progress on this thread");
  Call call;
  struct Enter {
    explicit Enter(Call* c) { current = c; }
    ~Enter() { current = nullptr; }
  } enter(&call);

  std::vector<mxArray*> plhs(static_cast<std::size_t>(std::max(nlhs, 16)), nullptr);
  try {
    entry_(nlhs, plhs.data(), static_cast<int>(inputs.size()), const_cast<const mxArray**>(inputs.data()));
  } catch (const Refusal& refusal) {
    throw CallError(refusal.id, refusal.message, call.console);
  } catch (const std::bad_alloc&) {
    throw CallError("corti:host:outOfMemory", name_ + ": out of memory", call.console);
  } catch (const std::exception& e) {
    // A plug-in ends a call through the error call; anything else it throws is its fault.
    throw CallError("corti:host:threw", name_ + ": the plug-in's entry threw an exception: " + e.what(),
                    call.console);
  } catch (...) {
    throw CallError("corti:host:threw", name_ + ": the plug-in's entry threw an exception of an unknown type",
                    call.console);
  }

  // Hand over what the plug-in stored; everything else it made is released with `call`.
  CallResult result;
  for (mxArray* stored : plhs) {
    if (!stored) {
      result.outputs.emplace_back();
      continue;
    }
    auto made = std::find_if(call.created.begin(), call.created.end(),
                             [stored](const auto& m) { return m.get() == stored; });
    if (made == call.created.end())
      throw CallError("corti:host:badOutput", name_ + ": stored an output that it did not create",
                      call.console);
    result.outputs.emplace_back(made->release());
    call.created.erase(made);
  }
  while (!result.outputs.empty() && !result.outputs.back()) result.outputs.pop_back();
  result.console = std::move(call.console);
  return result;
}

std::vector<std::string> listPlugins(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator items(folder, ec);
  if (ec) throw LoadError("cannot list the plug-ins in " + folder.string() + ": " + ec.message());
  for (const auto& item : items) {
    const auto& path = item.path();
    if (path.extension() == CORTI_PLUGIN_SUFFIX && isPluginName(path.stem().string()))
      names.push_back(path.stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corti::host

using corti::host::current;

extern "C" {

double* mxGetPr(const mxArray* m) { return m->kind == corti::host::Kind::Double ? m->re.data() : nullptr; }

double* mxGetPi(const mxArray* m) { return m->complex ? m->im.data() : nullptr; }

mwSize mxGetM(const mxArray* m) { return m->rows; }

mwSize mxGetN(const mxArray* m) { return m->cols; }

mwSize mxGetNumberOfElements(const mxArray* m) { return m->rows * m->cols; }

double mxGetScalar(const mxArray* m) { return m->re.empty() ? 0.0 : m->re.data()[0]; }

// A sparse matrix is a double matrix too, as on a real host; only its storage differs.
bool mxIsDouble(const mxArray* m) {
  return m->kind == corti::host::Kind::Double || m->kind == corti::host::Kind::Sparse;
}

bool mxIsComplex(const mxArray* m) { return m->complex; }

bool mxIsSparse(const mxArray* m) { return m->kind == corti::host::Kind::Sparse; }

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity) {
  auto matrix = corti::host::newMatrix(corti::host::Kind::Double, m, n, complexity == mxCOMPLEX);
  if (!current) return matrix.release();
  current->created.push_back(std::move(matrix));
  return current->created.back().get();
}

void mxDestroyArray(mxArray* m) {
  if (current) {
    auto& made = current->created;
    auto it = std::find_if(made.begin(), made.end(), [m](const auto& p) { return p.get() == m; });
    if (it != made.end()) made.erase(it);
    return;
  }
  delete m;
}

void* mxCalloc(size_t n, size_t size) {
  if (!current) throw std::logic_error("mxCalloc outside a plug-in call");
  // At least one byte, so that an empty block still has an address of its own.
  void* block = std::calloc(n == 0 || size == 0 ? 1 : n, size == 0 ? 1 : size);
  if (!block) throw std::bad_alloc();
  current->blocks.emplace_back(block, &std::free);
  return block;
}

int mexPrintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = corti::host::format(fmt, args);
  va_end(args);
  if (current)
    current->console += text;
  else
    std::fputs(text.c_str(), stdout);
  return static_cast<int>(text.size());
}

void mexErrMsgIdAndTxt(const char* id, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = corti::host::format(fmt, args);
  va_end(args);
  throw corti::host::Refusal{id, std::move(message)};
}

void mexErrMsgTxt(const char* message) { throw corti::host::Refusal{"", message}; }

}  // extern "C"
