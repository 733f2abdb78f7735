// Scratch memory for kernels called directly, without a host.
#pragma once

#include <memory>
#include <vector>

namespace corti {

// While a ScratchScope is open on a thread, NFArray on that thread takes its blocks from
// it; they are released when the scope closes. Scopes nest. A kernel called with no scope
// open takes its blocks from a scope that lives until the thread ends, so callers that run
// kernels repeatedly should open one around each call.
class ScratchScope {
 public:
  ScratchScope();
  ~ScratchScope();
  ScratchScope(const ScratchScope&) = delete;
  ScratchScope& operator=(const ScratchScope&) = delete;

  // n doubles, all zero.
  double* take(int n);
  // Blocks taken so far.
  std::size_t blocks() const { return blocks_.size(); }

  // The innermost open scope of this thread, or nullptr.
  static ScratchScope* current();

 private:
  std::vector<std::unique_ptr<double[]>> blocks_;
  ScratchScope* outer_;
};

}  // namespace corti
