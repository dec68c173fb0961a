// A token played from a script of USB transfers: the device layer's fuzz
// target reads its input as such a script, and the program that makes the
// seed corpus records scripts from the simulated token.
//
// Script: operation u8, setup u8, then transfers to the end of the input,
// each: status u8, length u16 big-endian, the bytes. Status bits 0-2 are
// the transfer's UsbStatus (6 and 7 read as kOk); bit 3 marks the bytes as
// the plain answer that the token pads and enciphers under the command
// channel before it sends them, when the channel is on. Setup bit 0: the
// channel is on from the start (under kScriptChannelKey); bit 1: the token
// has application version 2.0 (PINs under a MAC), else 2.1.
#ifndef VO_FUZZ_TOKEN_SCRIPT_H
#define VO_FUZZ_TOKEN_SCRIPT_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "fake_token_owner.h"
#include "test_device.h"
#include "usb_bus.h"

using ByteString = std::vector<unsigned char>;

struct TokenTransfer {
  static constexpr uint8_t kPlain = 0x08;
  uint8_t status = 0;
  ByteString bytes;
};

struct TokenScript {
  static constexpr uint8_t kChannelOn = 0x01;
  static constexpr uint8_t kVersion20 = 0x02;
  uint8_t operation = 0;
  uint8_t setup = 0;
  std::deque<TokenTransfer> transfers;

  static TokenScript Decode(const uint8_t* data, size_t size);
  ByteString Encode() const;
};

extern const unsigned char kScriptChannelKey[8];

// The device class itself, save that it takes no device lock across
// processes: the exchanges run in this process alone.
class CLocalDevice : public CTestDevice {
 public:
  using CTestDevice::CTestDevice;
  CK_RV Lock() override {
    OnLocked(UsbInterface());
    return CKR_OK;
  }
  CK_RV Unlock() override {
    OnUnlocking(UsbInterface());
    return CKR_OK;
  }
};

// Hands out the script's transfers to the device's reads; writes and claims
// always succeed. Once the script is used up the token is gone.
class CScriptedInterface : public CUsbInterface {
 public:
  CScriptedInterface(std::deque<TokenTransfer> transfers, const CTestDevice* device)
      : transfers_(std::move(transfers)), device_(device) {}
  UsbStatus Open() override { return UsbStatus::kOk; }
  UsbStatus Close() override { return UsbStatus::kOk; }
  UsbStatus WritePipe(uint8_t, const unsigned char*, size_t, uint32_t) override {
    return transfers_.empty() ? UsbStatus::kNoDevice : UsbStatus::kOk;
  }
  UsbStatus ReadPipe(uint8_t pipe, unsigned char* buffer, size_t* length,
                     uint32_t timeoutMs) override;
  UsbStatus ClearPipeStallBothEnds(uint8_t) override { return UsbStatus::kOk; }

 private:
  std::deque<TokenTransfer> transfers_;
  const CTestDevice* device_;
};

// The answer bytes as the token sends them under the channel: 80, zeros up
// to a whole block, enciphered block by block.
ByteString WrapAnswerForChannel(const ByteString& plain, const unsigned char key[8]);

// The device's setup a script asks for: channel and version.
void ApplyScriptSetup(CTestDevice& device, uint8_t setup);

// What the module asks of a token, one operation per number; each starts
// from a device set up as the script says.
size_t TokenOperationCount();
const char* TokenOperationName(size_t operation);
void RunTokenOperation(CTestDevice& device, FakeTokenOwner& owner, size_t operation);

#endif
