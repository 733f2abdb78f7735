#include "io/libraries.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace corti::io {

namespace library {

// RTLD_LOCAL: nothing else binds to what it brings in. The handle is never closed: the
// library stays until the process ends, as one linked in would.
void* open(const char* soname, const char* what) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw std::runtime_error(std::string("cannot load ") + soname + " (" + what +
                             "): " + (why ? why : "not found"));
  }
  return handle;
}

void* symbol(void* handle, const char* soname, const char* name) {
  void* found = ::dlsym(handle, name);
  if (found == nullptr)
    throw std::runtime_error(std::string("cannot load ") + soname + ": it has no " + name);
  return found;
}

}  // namespace library

const Cairo& cairo() {
  static const Cairo calls = [] {
    void* handle = library::open(CORTI_CAIRO_SONAME, "the pictures' drawing");
    Cairo c{};
#define CORTI_FUNCTION(name) library::find(handle, CORTI_CAIRO_SONAME, "cairo_" #name, c.name);
    CORTI_CAIRO_FUNCTIONS(CORTI_FUNCTION)
#undef CORTI_FUNCTION
    return c;
  }();
  return calls;
}

}  // namespace corti::io
