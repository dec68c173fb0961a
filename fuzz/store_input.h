// The input of the store's fuzz target: the token's three store files and
// what the slot does with them.
//
//   flags u8   bit 0: the user is logged in (the private area loads too);
//              bit 1: then an object is stored and the first one destroyed;
//              bit 2: the area files as short as the input gives them (else
//              zeros up to the sizes the header gives, at most 64 KiB);
//              bits 4 to 7: for targets that store objects, which of them
//              go to the private area
//   the header file 0xA001, 474 bytes (zeros where the input ends)
//   the length of the public area file 0xA002, u16 big-endian, its bytes
//   the private area file 0xA003: the rest
#ifndef VO_FUZZ_STORE_INPUT_H
#define VO_FUZZ_STORE_INPUT_H

#include <cstdint>
#include <vector>

#include "buddy_store.h"
#include "byte_helpers.h"
#include "fuzz_input.h"

struct StoreInput {
  static constexpr uint8_t kLoggedIn = 1;
  static constexpr uint8_t kChange = 2;
  static constexpr uint8_t kShortAreas = 4;

  uint8_t flags = 0;
  std::vector<unsigned char> header;
  std::vector<unsigned char> publicArea;
  std::vector<unsigned char> privateArea;

  static StoreInput Decode(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    StoreInput decoded;
    decoded.flags = input.Byte();
    decoded.header = input.Take(kStoreHeaderFileSize);
    decoded.header.resize(kStoreHeaderFileSize, 0);
    decoded.publicArea = input.Take(input.Word());
    decoded.privateArea = input.Rest();
    return decoded;
  }

  // The corpus keeps each area up to its last record: the rest of the file
  // the header describes is zeros, unless the flag keeps the file short.
  void FillAreas() {
    if ((flags & kShortAreas) != 0) return;
    const uint32_t publicSize = LoadUInt32(header.data() + kStoreHeaderPublicSize);
    const uint32_t privateSize = LoadUInt32(header.data() + kStoreHeaderPrivateSize);
    if (publicSize <= 0xFFFF && publicArea.size() < publicSize) publicArea.resize(publicSize, 0);
    if (privateSize <= 0xFFFF && privateArea.size() < privateSize)
      privateArea.resize(privateSize, 0);
  }

  std::vector<unsigned char> Encode() const {
    std::vector<unsigned char> bytes = {flags};
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.push_back(static_cast<unsigned char>(publicArea.size() >> 8));
    bytes.push_back(static_cast<unsigned char>(publicArea.size() & 0xFF));
    bytes.insert(bytes.end(), publicArea.begin(), publicArea.end());
    bytes.insert(bytes.end(), privateArea.begin(), privateArea.end());
    return bytes;
  }
};

#endif
