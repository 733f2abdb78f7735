// Bytes from the fuzzer taken as the pieces of a call: small counts, choices and doubles.
// Once the bytes run out every piece is 0, so any input, the empty one included, is a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corti::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Little-endian, as many bytes as the type has.
  template <typename T>
  T raw() {
    std::uint8_t bytes[sizeof(T)] = {};
    for (auto& b : bytes) b = byte();
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace corti::fuzz
