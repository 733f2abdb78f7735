/*
 * Turns the dynamic loader's failures into exceptions: the handle from open is passed to symbol,
 * and neither ever returns null.
 */
#include "simd/library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace corti::library {

void* open(const char* soname, const char* what) {
  // RTLD_NOW binds undefined functions here, so an unresolved one fails in this call, not midway
  // through a later one.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message once read, so it is called just once and kept.
    const char* why = ::dlerror();
    throw std::runtime_error(std::string("cannot load ") + soname + " (" + what +
                             "): " + (why ? why : "not found"));
  }
  return handle;
}

void* symbol(void* handle, const char* soname, const char* name, const char* version) {
  void* found = version ? ::dlvsym(handle, name, version) : ::dlsym(handle, name);
  if (found == nullptr)
    throw std::runtime_error(std::string("cannot load ") + soname + ": it has no " + name +
                             (version ? std::string("@") + version : std::string()));
  return found;
}

}  // namespace corti::library
