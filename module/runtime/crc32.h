// The standard CRC-32 (ISO-HDLC, IEEE 802.3) that turns IPC names into keys.
#ifndef VO_RUNTIME_CRC32_H
#define VO_RUNTIME_CRC32_H

#include <cstddef>
#include <cstdint>
#include <string>

class CCRC32 {
 public:
  CCRC32();
  virtual ~CCRC32() = default;

  uint32_t Calculate(const std::string& text) const;
  uint32_t Calculate(const void* data, size_t length) const;

 private:
  uint32_t table_[256];
};

#endif
