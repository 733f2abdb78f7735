#include "io/ahead.h"

#include <system_error>
#include <utility>
#include <vector>

namespace corti::io {

Ahead::Ahead(std::initializer_list<void (*)()> loads) {
  std::vector<void (*)()> each;
  for (void (*load)() : loads)
    if (load) each.push_back(load);
  try {
    thread_ = std::thread([each = std::move(each)] {
      for (void (*load)() : each) {
        try {
          load();
        } catch (...) {
          // Loaded again, and the failure said, where the library is needed.
        }
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: each library is loaded where it is needed.
  }
}

Ahead::~Ahead() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace corti::io
