// The input of the store's fuzz target: the token's three store files and
// what the slot does with them.
//
//   flags u8   bit 0: the user is logged in (the private area loads too);
//              bit 1: then an object is stored and the first one destroyed
//   the header file 0xA001, 474 bytes (zeros where the input ends)
//   the length of the public area file 0xA002, u16 big-endian, its bytes
//   the private area file 0xA003: the rest
#ifndef VO_FUZZ_STORE_INPUT_H
#define VO_FUZZ_STORE_INPUT_H

#include <cstdint>
#include <vector>

#include "buddy_store.h"
#include "fuzz_input.h"

struct StoreInput {
  static constexpr uint8_t kLoggedIn = 1;
  static constexpr uint8_t kChange = 2;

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
