// A fuzzer's input read front to back as little-endian numbers and bytes;
// past its end every byte reads as 0.
#pragma once

#include <cstddef>
#include <cstdint>

class input_reader {
public:
  input_reader(const uint8_t *d, size_t n) : d_(d), n_(n) {}
  bool done() const { return i_ >= n_; }
  size_t offset() const { return i_; }   // of the next byte
  uint8_t u8() { return i_ < n_ ? d_[i_++] : 0; }
  uint16_t u16() { return (uint16_t)(u8() | (u8() << 8)); }
  uint32_t u32() { return (uint32_t)u16() | ((uint32_t)u16() << 16); }
  uint64_t u64() { return (uint64_t)u32() | ((uint64_t)u32() << 32); }
  // Up to n bytes copied into out (the rest stays as it was).
  void bytes(void *out, size_t n) {
    for (size_t k = 0; k < n && i_ < n_; k++)
      ((uint8_t *)out)[k] = d_[i_++];
  }

private:
  const uint8_t *d_;
  size_t n_;
  size_t i_ = 0;
};
