#include "io/libraries.h"

namespace corti::io {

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
