#include "host/zeros.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

namespace corti::host {

Zeros::Zeros(std::size_t n) : size_(n) {
  if (n == 0) return;
  if (n > (std::numeric_limits<std::size_t>::max() - 2 * kMappedBytes) / sizeof(double))
    throw std::bad_alloc();
  const std::size_t bytes = n * sizeof(double);
  if (bytes < kMappedBytes) {
    data_ = static_cast<double*>(std::calloc(n, sizeof(double)));
    if (!data_) throw std::bad_alloc();
    return;
  }
  // Whole huge pages on a huge-page boundary: map one page more than needed, then give
  // back what lies before the boundary and after the end.
  const std::size_t length = (bytes + kMappedBytes - 1) / kMappedBytes * kMappedBytes;
  void* const map =
      mmap(nullptr, length + kMappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(map);
  const std::uintptr_t aligned = (start + kMappedBytes - 1) / kMappedBytes * kMappedBytes;
  if (aligned > start) munmap(map, aligned - start);
  const std::size_t after = kMappedBytes - (aligned - start);
  if (after > 0) munmap(reinterpret_cast<void*>(aligned + length), after);
  data_ = reinterpret_cast<double*>(aligned);
  mapped_ = length;
  madvise(data_, length, MADV_HUGEPAGE);  // advice: without huge pages the block still works
}

Zeros::~Zeros() { release(); }

Zeros::Zeros(Zeros&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

Zeros& Zeros::operator=(Zeros&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void Zeros::release() noexcept {
  if (mapped_ > 0)
    munmap(data_, mapped_);
  else
    std::free(data_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace corti::host
