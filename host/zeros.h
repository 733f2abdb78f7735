// The values of a host matrix: n doubles, all zero when made. A large block is fresh pages
// from the system, never written here: the kernel that fills it is the first to touch it,
// and it comes in huge pages where the system gives them, one first-touch fault per 2 MiB
// instead of one per 4 KiB.
#pragma once

#include <cstddef>

namespace corti::host {

class Zeros {
 public:
  Zeros() = default;
  explicit Zeros(std::size_t n);  // throws std::bad_alloc
  ~Zeros();
  Zeros(Zeros&& other) noexcept;
  Zeros& operator=(Zeros&& other) noexcept;
  Zeros(const Zeros&) = delete;
  Zeros& operator=(const Zeros&) = delete;

  double* data() const { return data_; }  // nullptr when empty
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Blocks of at least this many bytes are mapped pages of their own.
  static constexpr std::size_t kMappedBytes = std::size_t{2} << 20;

 private:
  void release() noexcept;

  double* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // the bytes mapped at data_; 0 for a block of calloc
};

}  // namespace corti::host
