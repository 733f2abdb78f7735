#include "chain/workers.h"

#include <algorithm>

namespace corti::chain {

Workers::Workers(int count) : count_(count > 1 ? count : 1) {
  threads_.reserve(static_cast<std::size_t>(count_ - 1));
  for (int k = 1; k < count_; ++k) threads_.emplace_back([this, k] { member(k); });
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
      start_.wait(lock, [&] { return stopping_ || round_ != seen; });
      if (stopping_) return;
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

int threadsFor(int threads, int nChannels) {
  int n = threads;
  if (n == 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, std::min(n, nChannels));
}

}  // namespace corti::chain
