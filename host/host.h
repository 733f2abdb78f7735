// The stand-in host, as the host side (the corti command, tests, benchmarks) uses it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/mex_api.h"

#define CORTI_HOST_CXX __attribute__((visibility("default")))

namespace corti::host {

struct CORTI_HOST_CXX ArrayDeleter {
  void operator()(mxArray* m) const;
};
// A host matrix owned by host-side code.
using Array = std::unique_ptr<mxArray, ArrayDeleter>;

// Zero-filled double matrices.
CORTI_HOST_CXX Array makeReal(std::size_t rows, std::size_t cols);
CORTI_HOST_CXX Array makeComplex(std::size_t rows, std::size_t cols);
// A real matrix holding `values` column-major (rows * cols of them).
CORTI_HOST_CXX Array makeReal(std::size_t rows, std::size_t cols, const std::vector<double>& values);

// Matrices of the other classes a real host can pass (text, integers, logicals, sparse, cell,
// struct). They carry their counts only: a plug-in must refuse them before reading data.
// A Sparse matrix answers true to both mxIsDouble and mxIsSparse, as on a real host.
enum class Kind { Double, Single, Char, Logical, Integer, Sparse, Cell, Struct };
CORTI_HOST_CXX Array makeOther(Kind kind, std::size_t rows, std::size_t cols);
CORTI_HOST_CXX Kind kindOf(const mxArray* m);

// What a call gave back.
struct CallResult {
  // Slot k holds output k + 1 as the plug-in stored it (nullptr for a slot it left empty);
  // slots after the last stored one are dropped.
  std::vector<Array> outputs;
  // Everything the plug-in printed, unchanged.
  std::string console;
};

// A call that did not return normally: refused by the plug-in through the error call, or
// ended by a failure of the host (memory). Nothing of the call survives.
class CORTI_HOST_CXX CallError : public std::runtime_error {
 public:
  CallError(std::string id, const std::string& message, std::string console);
  const std::string& id() const { return id_; }
  // What the plug-in printed before it refused.
  const std::string& console() const { return console_; }

 private:
  std::string id_;
  std::string console_;
};

// A plug-in could not be found or loaded.
class CORTI_HOST_CXX LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True for a plain plug-in name: letters, digits and underscores, not empty.
CORTI_HOST_CXX bool isPluginName(const std::string& name);

// A plug-in loaded from its file NAME.so in a plug-in folder.
class CORTI_HOST_CXX Plugin {
 public:
  // Refuses a name that is not plain before touching the file system.
  static Plugin open(const std::filesystem::path& folder, const std::string& name);

  const std::string& name() const { return name_; }
  // The plug-in's mexVersion text; throws LoadError when it gives none or throws.
  std::string version() const;

  // Calls the entry with nlhs and the inputs, as a script call would; throws CallError when
  // the call is refused, runs out of memory or the entry throws anything (the identifier
  // corti:host:threw). The output table has room for max(nlhs, 16) outputs.
  CallResult call(int nlhs, const std::vector<const mxArray*>& inputs) const;

 private:
  using Entry = void (*)(int, mxArray*[], int, const mxArray*[]);
  using Version = const char* (*)();
  Plugin(std::string name, std::shared_ptr<void> library, Entry entry, Version version);

  std::string name_;
  std::shared_ptr<void> library_;
  Entry entry_;
  Version version_;
};

// The names of the plug-ins in a folder (files NAME.so with a plain NAME), sorted; throws
// LoadError when the folder cannot be read.
CORTI_HOST_CXX std::vector<std::string> listPlugins(const std::filesystem::path& folder);

}  // namespace corti::host
