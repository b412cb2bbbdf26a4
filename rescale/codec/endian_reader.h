#pragma once

// Unsigned integers read from file content in one byte order, where the
// content holds them: what the header checks of TIFF and BMP content read.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace morvane {

class endian_reader {
 public:
  endian_reader(const unsigned char* data, std::size_t size, bool little_endian)
      : data_(data), size_(size), little_endian_(little_endian) {}

  // The `bytes`-byte integer (at most 8) at offset `at`; nothing where the
  // content ends before it.
  std::optional<std::uint64_t> number(std::uint64_t at, unsigned bytes) const {
    if (at > size_ || size_ - at < bytes) return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) {
      unsigned shift = 8 * (little_endian_ ? i : bytes - 1 - i);
      value |= std::uint64_t{data_[at + i]} << shift;
    }
    return value;
  }

 private:
  const unsigned char* data_;
  std::size_t size_;
  bool little_endian_;
};

}  // namespace morvane
