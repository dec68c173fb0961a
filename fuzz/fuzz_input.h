// Reads a fuzz input front to back. Past its end every number reads as 0
// and every run of bytes is empty, so a target never checks for the end
// before it reads.
#ifndef VO_FUZZ_FUZZ_INPUT_H
#define VO_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Big-endian, as a person writes it in a seed file.
  uint16_t Word() {
    const uint16_t high = Byte();
    return static_cast<uint16_t>(high << 8 | Byte());
  }
  // Up to n bytes; fewer at the end of the input.
  std::vector<unsigned char> Take(size_t n) {
    const size_t count = n < size_ - at_ ? n : size_ - at_;
    std::vector<unsigned char> bytes(data_ + at_, data_ + at_ + count);
    at_ += count;
    return bytes;
  }
  std::vector<unsigned char> Rest() { return Take(size_ - at_); }
  size_t Left() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Stops the run so that the fuzzer keeps the input: for a property of the
// code under test that does not hold, where no sanitizer would notice.
#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) __builtin_trap(); \
  } while (0)

#endif
