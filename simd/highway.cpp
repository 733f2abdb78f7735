// The two functions of Highway's library that its vector dispatch (HWY_DYNAMIC_DISPATCH)
// calls: the targets this machine runs, and the one chosen among them. They are defined
// here, in each of corti's libraries that dispatches and hidden in it, so that none of them
// needs Highway's library when it is loaded: that library's static initialiser times the
// clock for its benchmark tools, some 4.5 ms that every process would pay before main. On
// the first call the library is opened by its soname and its own two functions are called
// from then on: Highway still detects the targets and keeps the one chosen, and a program
// that links the library itself (the tests, that force the targets) has this same one, in
// the same state, opened.
//
// Without HWY_SHARED_DEFINE, Highway's header declares its functions without visibility of
// their own: defined here, they take this library's, hidden.
#undef HWY_SHARED_DEFINE
#include "simd/highway.h"

#include <hwy/targets.h>

#include <cstdint>

#include "simd/library.h"

namespace corti::simd {
namespace {

struct Highway {
  std::int64_t (*supportedTargets)();
  hwy::ChosenTarget& (*getChosenTarget)();
};

// The library's functions, the library opened on the first call; any thread may ask, and
// one that asks while another opens it waits. Looked up by their C++ names, of the symbol
// version the library gives them (CORTI_HWY_VERSION, empty for none).
const Highway& highway() {
  static const Highway calls = [] {
    const char* version = CORTI_HWY_VERSION[0] ? CORTI_HWY_VERSION : nullptr;
    void* handle = library::open(CORTI_HWY_SONAME, "the vector targets");
    Highway h{};
    library::find(handle, CORTI_HWY_SONAME, "_ZN3hwy16SupportedTargetsEv", h.supportedTargets, version);
    library::find(handle, CORTI_HWY_SONAME, "_ZN3hwy15GetChosenTargetEv", h.getChosenTarget, version);
    return h;
  }();
  return calls;
}

}  // namespace

void loadHighway() { highway(); }

}  // namespace corti::simd

namespace hwy {

std::int64_t SupportedTargets() { return corti::simd::highway().supportedTargets(); }

// Called on every dispatch: the library's one chosen target, found once.
ChosenTarget& GetChosenTarget() {
  static ChosenTarget& chosen = corti::simd::highway().getChosenTarget();
  return chosen;
}

}  // namespace hwy
