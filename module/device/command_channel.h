// The enciphered command channel: the token hands out a single-DES session
// key under its RSA-1024 key; every later command and answer is padded and
// enciphered with it, block by block, each block's key chained to the
// cipher block before it.
#ifndef VO_DEVICE_COMMAND_CHANNEL_H
#define VO_DEVICE_COMMAND_CHANNEL_H

#include <cstddef>

#include "t4k_device.h"

// Room of a wrapped command.
constexpr size_t kWrappedCommandRoom = 4160;

// CKR_OK with the channel on, or plain when the token does not know the
// set-up (6D00); CKR_VO_CONFIRM_TIMEOUT, CKR_ARGUMENTS_BAD for an unusable
// configured key, CKR_DEVICE_ERROR otherwise.
CK_RV SetupChannel(CTokent4kRUDO& device);
// Copies or enciphers a serialised command into out (room *outLength,
// becomes the length). False when it does not fit.
bool WrapCommand(CTokent4kRUDO& device, const unsigned char* command, size_t length,
                 unsigned char* out, size_t* outLength);
// Copies or deciphers and unpads one answer transfer. False when the
// padding is missing or the plain bytes do not fit *outLength.
bool UnwrapResponse(CTokent4kRUDO& device, const unsigned char* answer, size_t length,
                    unsigned char* out, size_t* outLength);
void ChainEncrypt(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                  size_t length);
void ChainDecrypt(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                  size_t length);
// One block of single DES through the crypto library.
void DesBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8],
              bool encrypt);
void XorBytes(unsigned char* target, const unsigned char* source, size_t n);
// False while the version is unknown; else decides the PIN wrapping.
bool CheckVersion(CTokent4kRUDO& device);

#endif
