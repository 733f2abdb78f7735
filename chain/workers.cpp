#include "chain/workers.h"

#include <algorithm>
#include <system_error>

#ifdef __linux__
#include <sched.h>
#endif

namespace corti::chain {

Workers::Workers(int count) : count_(1) {
  const int wanted = count > 1 ? count : 1;
  threads_.reserve(static_cast<std::size_t>(wanted - 1));
  for (int k = 1; k < wanted; ++k) {
    try {
      threads_.emplace_back([this, k] { member(k); });
    } catch (const std::system_error&) {
      break;  // no room for another thread's stack: the ones started share the work
    }
    count_ = k + 1;
  }
}

Workers::~Workers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Workers::member(int k) {
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(int)>* job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      start_.wait(lock, [&] { return stopping_ || k >= kept_ || round_ != seen; });
      if (stopping_ || k >= kept_) return;
      seen = round_;
      job = job_;
    }
    std::exception_ptr failed;
    try {
      (*job)(k);
    } catch (...) {
      failed = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed && !failure_) failure_ = failed;
    if (--pending_ == 0) done_.notify_one();
  }
}

void Workers::run(const std::function<void(int)>& share) {
  if (count_ == 1) return share(0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &share;
    pending_ = count_ - 1;
    failure_ = nullptr;
    ++round_;
  }
  start_.notify_all();
  std::exception_ptr failed;
  try {
    share(0);
  } catch (...) {
    failed = std::current_exception();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return pending_ == 0; });
  job_ = nullptr;
  if (!failed) failed = failure_;
  if (failed) std::rethrow_exception(failed);
}

namespace {
std::mutex aheadMutex;
std::unique_ptr<Workers> ahead;  // started by startAhead() and not yet taken
int aheadCount = 0;              // the count it was started for
}  // namespace

void Workers::startAhead(int count) {
  auto crew = std::make_unique<Workers>(count);
  const std::lock_guard<std::mutex> hold(aheadMutex);
  ahead = std::move(crew);
  aheadCount = count;
}

std::unique_ptr<Workers> Workers::of(int count) {
  std::unique_ptr<Workers> crew;
  {
    const std::lock_guard<std::mutex> hold(aheadMutex);
    if (ahead && aheadCount >= count) crew = std::move(ahead);
  }
  if (!crew) return std::make_unique<Workers>(count);
  // The members beyond `count` leave, between jobs.
  const int kept = std::max(count, 1);
  if (kept < crew->count_) {
    {
      const std::lock_guard<std::mutex> hold(crew->mutex_);
      crew->kept_ = kept;
    }
    crew->start_.notify_all();
    for (std::size_t k = static_cast<std::size_t>(kept) - 1; k < crew->threads_.size(); ++k)
      crew->threads_[k].join();
    crew->threads_.resize(static_cast<std::size_t>(kept) - 1);
    crew->count_ = kept;
  }
  return crew;
}

int cores() {
#ifdef __linux__
  // The cores this process may run on: fewer than the machine's under taskset or a
  // container's limit, where one thread per core of the machine would crowd them.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
  return static_cast<int>(std::thread::hardware_concurrency());
}

int threadsFor(int threads, int nChannels) {
  int n = threads;
  if (n == 0) n = cores();
  return std::max(1, std::min(n, nChannels));
}

}  // namespace corti::chain
