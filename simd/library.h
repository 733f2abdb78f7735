// Shared libraries opened when first needed rather than when the program starts: Highway's
// for the vector targets (simd/highway.h), cairo's and matio's for the pictures and the
// MAT-files (io/libraries.h). Each is opened by the soname it was built against, for good:
// RTLD_LOCAL, so that nothing else binds to what it brings in, and never closed, so that it
// stays until the process ends, as one linked in would.
#pragma once

namespace corti::library {

// The library of that soname, opened; throws std::runtime_error naming it, `what` it is
// for and the loader's reason when it cannot be.
void* open(const char* soname, const char* what);
// Its function `name`, of the symbol version `version` when one is given (a library whose
// functions are versioned); throws std::runtime_error when it has none.
void* symbol(void* handle, const char* soname, const char* name, const char* version = nullptr);
template <class F>
void find(void* handle, const char* soname, const char* name, F& function, const char* version = nullptr) {
  function = reinterpret_cast<F>(symbol(handle, soname, name, version));
}

}  // namespace corti::library
