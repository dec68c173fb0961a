// The read-only configuration record compiled into the module. The module
// reads no configuration file and no environment variable: what it needs
// is here.
#ifndef VO_RUNTIME_MODULE_CONFIG_H
#define VO_RUNTIME_MODULE_CONFIG_H

#include <cstdint>

struct ModuleConfigRecord {
  char RecordId[40];
  unsigned char Reserved1[4];
  uint16_t StoreVersion;  // high byte major, low byte minor
  unsigned char Reserved2[16];
  char IpcPrefix[40];
  char ProviderId[60];
  char CspDescription[270];
  char CspFileName[270];
  uint32_t InitRecordWord;
  unsigned char Reserved3;
  char LibraryDescription[33];
  char LibraryManufacturer[98];
  char TokenManufacturer[33];
  char DefaultTokenLabel[33];
  char TokenModel[17];
  uint32_t UserPinMinLen;
  uint32_t UserPinMaxLen;
  uint32_t SoPinMinLen;
  uint32_t SoPinMaxLen;
  unsigned char Reserved4[12];
  unsigned char DeviceId[4];
  char RegistryPath[270];
  char CspLanguagePath[270];
  char CertLanguagePath[270];
  char MgrLanguagePath[270];
  char ConfigFileName[270];
};

extern const ModuleConfigRecord ModuleConfig;

#endif
