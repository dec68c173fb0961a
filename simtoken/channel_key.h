// The token's private key of the command channel.
#ifndef VO_SIMTOKEN_CHANNEL_KEY_H
#define VO_SIMTOKEN_CHANNEL_KEY_H

#include <cstddef>

#include "rsa.h"

RsaPrivateKeyBytes ChannelPrivateKey();

// A private key from its compiled-in numbers (big-endian).
template <size_t M, size_t E, size_t D, size_t P, size_t Q>
RsaPrivateKeyBytes PrivateKeyOf(const unsigned char (&modulus)[M],
                                const unsigned char (&publicExponent)[E],
                                const unsigned char (&privateExponent)[D],
                                const unsigned char (&prime1)[P],
                                const unsigned char (&prime2)[Q]) {
  // The sizes are deduced from the arrays, so a pointer does not compile and no length can
  // disagree with its number. Every byte is copied, leading zeros too. The caller must keep the
  // order of the arguments, as swapped primes or exponents would compile just as well.
  RsaPrivateKeyBytes key;
  key.modulus.assign(modulus, modulus + M);
  key.publicExponent.assign(publicExponent, publicExponent + E);
  key.privateExponent.assign(privateExponent, privateExponent + D);
  key.prime1.assign(prime1, prime1 + P);
  key.prime2.assign(prime2, prime2 + Q);
  return key;
}

#endif
