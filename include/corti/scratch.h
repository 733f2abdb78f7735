/*
** corti/scratch.h: where the kernels take their scratch memory when no host gives it.
**
** The whole-signal calls (corti::NAME::trans) keep their per-channel state in scratch
** arrays. Inside a plug-in the host hands them out for one call; called directly, a kernel
** takes them from the innermost ScratchScope open on its thread. The block-by-block calls
** (reset and process) take none: their state lives in arrays the caller owns.
*/
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace corti {

/*
** While a ScratchScope is open on a thread, the kernels on that thread take their scratch
** arrays from it, and every array it handed out is released when it closes. Scopes nest:
** the innermost open one serves. A kernel called with no scope open takes its arrays from a
** scope that lives until the thread ends, and that memory grows with every call, so a
** caller that runs kernels repeatedly opens one around each call (or each batch of calls).
**
** A scope belongs to the thread that opened it and must be closed there, innermost first
** (a local variable does both). It can be neither copied nor moved.
*/
class ScratchScope {
 public:
  ScratchScope();
  ~ScratchScope();
  ScratchScope(const ScratchScope&) = delete;
  ScratchScope& operator=(const ScratchScope&) = delete;

  /* n doubles, all zero, owned by the scope: valid until it closes, never freed by the
  ** caller. */
  double* take(int n);

  /* The arrays taken from this scope so far. */
  std::size_t blocks() const { return blocks_.size(); }

  /* The innermost scope open on the calling thread, or nullptr when there is none. */
  static ScratchScope* current();

 private:
  std::vector<std::unique_ptr<double[]>> blocks_;
  ScratchScope* outer_;
};

}  // namespace corti
