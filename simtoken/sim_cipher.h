// A test mode of the simulated token for the module's vendor-cipher path.
// The vendor ciphers are not publicly specified, so the token never
// computes them: by default it does not know their commands, and the
// module finds no such mechanism. With --stand-in-cipher it answers the
// probes and computes a stand-in instead: AES-128 for the 16-byte-key
// cipher (INS 40) and AES-256 for the 32-byte-key one (INS 42), ECB, or CBC
// from a zero IV within one command. Its results are AES results, not
// those of the vendor ciphers.
#ifndef VO_SIMTOKEN_SIM_CIPHER_H
#define VO_SIMTOKEN_SIM_CIPHER_H

#include "sim_token.h"

class CSimStandInCipher {
 public:
  using Bytes = CSimToken::Bytes;

  explicit CSimStandInCipher(CSimToken& token);

 private:
  uint16_t Command(const CSimToken::Apdu& apdu, Bytes* answer);
};

#endif
