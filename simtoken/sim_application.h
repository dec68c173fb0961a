// The simulated token's file system and administration: the master file,
// the vendor application with its files, the device's identity and
// information, application initialisation, erasing, the PIN transport key
// and the display settings. Everything that outlives a power-up lives in
// the token's state file.
#ifndef VO_SIMTOKEN_SIM_APPLICATION_H
#define VO_SIMTOKEN_SIM_APPLICATION_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim_token.h"

class CSimApplication {
 public:
  using Bytes = CSimToken::Bytes;

  struct Options {
    // Byte 7 of the device information: the application version, major in
    // the high nibble. 2.0 takes the PINs of the application initialisation
    // under a MAC, every other version wrapped under the transport key.
    uint8_t versionByte = 0x21;
  };

  // Sizes of the files the application initialisation creates.
  static constexpr size_t kHeaderFileSize = 474;
  static constexpr size_t kPublicFileSize = 15000;
  static constexpr size_t kPrivateFileSize = 10000;
  static constexpr size_t kPinCounterFileSize = 16;

  // Registers the instructions with the token.
  CSimApplication(CSimToken& token, const Options& options);

  // What the application initialisation does: the application with empty
  // files and the PINs, the header's serial field filled in. An empty SO
  // PIN keeps the one the token has.
  // It reaches the state file in one save.
  bool Create(const Bytes& userPin, const Bytes& soPin);
  // What the module's formatting leaves on a created application: the
  // store's header in file A001 (the label, the token flags, the sizes of
  // the two record files, the serial already there) and empty directories.
  bool FormatStore(const std::string& label, uint32_t flags);
  bool Exists() const;
  // What makes a state read from the file no whole state of the serial and
  // the application (its files and PINs all there, or none of them), with
  // its line; empty when it is whole.
  static std::string WhatIsNotWhole(const CTokenState& state);
  // Runs after the application was created anew or erased: what other
  // parts keep for the application (counters, keys) goes with it.
  void AddResetHook(std::function<void()> hook);
  // The 32-byte device data: device id, zeros, the serial text.
  Bytes DeviceData() const;

 private:
  enum class Directory { kMaster, kApplication };

  void PowerUp();
  uint16_t Select(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t ReadBinary(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t UpdateBinary(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t Vendor(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t Hardware(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t TransportKey(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t InitApplication(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t Erase(const CSimToken::Apdu& apdu, Bytes* answer);

  Bytes DeviceInformation() const;
  // The state entry of a file of the application; empty for other ids.
  static std::string FileEntry(uint16_t fileId);

  void RunResetHooks();

  CSimToken& token_;
  Options options_;
  std::vector<std::function<void()>> resetHooks_;
  Directory directory_ = Directory::kMaster;
  uint16_t currentFile_ = 0;  // 0: no file selected
};

#endif
