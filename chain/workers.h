// A fixed crew of threads for the chain's channel blocks: one job at a time, run by every
// member with its number, the caller as 0, and the call returning when every member is
// done.
#pragma once

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corti::chain {

class Workers {
 public:
  // `count` members: count - 1 threads beside the caller, none for count <= 1; fewer when
  // the system starts no more threads (count() says how many).
  explicit Workers(int count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  int count() const { return count_; }

  // Members started now for the next crew of `count` that this process asks for (of()),
  // which then starts no thread: a thread cannot start while another thread loads a
  // library (the loader's lock), so a command that loads libraries on a thread of its own
  // starts its crew first.
  static void startAhead(int count);
  // A crew of `count`: the one started ahead when it has at least that many (those beyond
  // stopped), else a new one.
  static std::unique_ptr<Workers> of(int count);

  // share(k) for k = 0 .. count() - 1, share 0 on the calling thread. Returns when all are
  // done; an exception of a share is thrown here, after the others have finished.
  void run(const std::function<void(int share)>& share);

 private:
  void member(int k);

  int count_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  const std::function<void(int)>* job_ = nullptr;
  std::uint64_t round_ = 0;
  int pending_ = 0;
  bool stopping_ = false;
  int kept_ = INT_MAX;  // members numbered from here on leave
  std::exception_ptr failure_;
};

// The cores the process may run on (its CPU affinity where the system has one), else the
// machine's; 0 when unknown.
int cores();

// The threads a setting of `threads` gives for nChannels channels: 0 asks for one per core
// the process may run on; never more than the channels, never fewer than 1.
int threadsFor(int threads, int nChannels);

}  // namespace corti::chain
