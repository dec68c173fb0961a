// DES as the secure-messaging commands use it: the ECB functions for single
// and two-key triple DES, the single-DES CBC-MAC and the retail MAC, the
// chained-key cipher, and a few byte functions of the same code. Every
// block is enciphered by the crypto library's DES.
//
// Every buffer function works on a private copy of its input (output and
// input may be the same buffer) and refuses input larger than its working
// buffer: 128 bytes after padding for single-DES ECB, 256 for triple-DES
// ECB, 255 data bytes for the MACs.
#ifndef VO_DEVICE_DES_MAC_H
#define VO_DEVICE_DES_MAC_H

#include <cstddef>
#include <cstdint>

constexpr size_t kDesEcbRoom = 128;
constexpr size_t kDes3EcbRoom = 256;
constexpr size_t kDesMacMaxData = 255;

void DesEncryptBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8]);
void DesDecryptBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8]);

// ISO/IEC 9797-1 padding method 2 at *position, which moves past it.
void PadIso9797M2(unsigned char* buffer, size_t* position);

// Encrypt, padding only a partial last block. Answer the output length, or
// 0 when the padded input exceeds the working buffer (nothing written).
size_t DesEcbEncrypt(unsigned char* out, const unsigned char* in, size_t length,
                     const unsigned char key[8]);
size_t Des3EcbEncrypt(unsigned char* out, const unsigned char* in, size_t length,
                      const unsigned char key[16]);
size_t DesEcbDecrypt(unsigned char* out, const unsigned char* in, size_t length,
                     const unsigned char key[8]);
size_t Des3EcbDecrypt(unsigned char* out, const unsigned char* in, size_t length,
                      const unsigned char key[16]);

// 4-byte MACs with an initial value; the data are always padded. False when
// the data are longer than kDesMacMaxData (nothing written).
bool DesCbcMac(const unsigned char key[8], const unsigned char iv[8], const unsigned char* data,
               unsigned char mac[4], size_t length);
bool RetailMac(const unsigned char key[16], const unsigned char iv[8], const unsigned char* data,
               unsigned char mac[4], size_t length);

int Des3DeriveKey(const unsigned char key[16], const unsigned char value[8],
                  unsigned char out[16]);
// Chained-key block cipher: block i+1 uses (cipher block i XOR key), in
// both directions. Whole blocks only; in and out may be the same buffer.
using DesBlockFunction = void (*)(const unsigned char in[8], const unsigned char key[8],
                                  unsigned char out[8], bool encrypt);
void ChainCryptBlocks(DesBlockFunction block, const unsigned char* in, unsigned char* out,
                      const unsigned char key[8], size_t length, bool encrypt);
void DesChainEncrypt(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                     size_t length);
void DesChainDecrypt(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                     size_t length);

void XorInto(unsigned char* target, const unsigned char* source, size_t n);
void FoldKeyHalves(const unsigned char key[16], unsigned char out[8]);
int HexTextToBytes(const char* text, unsigned char* out, size_t textLength);
int BytesToHexText(const unsigned char* bytes, char* out, size_t n);
uint64_t ReadUIntBE(const unsigned char* bytes, size_t n);
void WriteUIntBE(uint64_t value, unsigned char* out, size_t n);
int BytesEqual(const unsigned char* a, const unsigned char* b, size_t n);
void ReverseBlockOrder(unsigned char* buffer, size_t total, size_t blockSize);
void UIntToDigits(uint64_t value, unsigned char* out, size_t n, unsigned base, bool reverse);
uint64_t DigitsToUInt(const unsigned char* digits, size_t n, unsigned base,
                      bool mostSignificantFirst);
int PadBlockValue(unsigned char* position, size_t blockSize, size_t dataLength, size_t room);
int UnpadBlockValue(const unsigned char* data, size_t blockSize, size_t dataLength,
                    size_t* outLength);

#endif
