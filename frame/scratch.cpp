#include "frame/scratch.h"

#include "frame/nfarray.h"

namespace corti {
namespace {
thread_local ScratchScope* innermost = nullptr;
}

ScratchScope::ScratchScope() : outer_(innermost) { innermost = this; }

ScratchScope::~ScratchScope() { innermost = outer_; }

double* ScratchScope::take(int n) {
  // One element at least, so that every block has an address of its own.
  const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 1;
  blocks_.push_back(std::make_unique<double[]>(count));
  return blocks_.back().get();
}

ScratchScope* ScratchScope::current() { return innermost; }

}  // namespace corti

double* NFArray(int n) {
  if (corti::ScratchScope* scope = corti::ScratchScope::current()) return scope->take(n);
  thread_local corti::ScratchScope ambient;
  return ambient.take(n);
}
