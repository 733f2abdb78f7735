// Libraries loaded ahead of their first use, on a thread of their own.
#pragma once

#include <initializer_list>
#include <thread>

namespace corti::io {

// Libraries loaded on a thread of its own from construction on, one after another in the
// order given, while the caller goes on; joined when it goes. A load that fails is left:
// the work that needs the library loads it itself, and says what failed. A load whose
// library another thread asks for meanwhile is waited for there (each is opened once).
class Ahead {
 public:
  explicit Ahead(std::initializer_list<void (*)()> loads);
  ~Ahead();
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

 private:
  std::thread thread_;
};

}  // namespace corti::io
