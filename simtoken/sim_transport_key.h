// The simulated token's PIN transport key: the private half for unwrapping
// PIN blocks, and the answer of the transport-key command (exponent and
// modulus least significant byte first, as the token hands them out).
#ifndef VO_SIMTOKEN_SIM_TRANSPORT_KEY_H
#define VO_SIMTOKEN_SIM_TRANSPORT_KEY_H

#include <vector>

#include "rsa.h"

RsaPrivateKeyBytes TransportPrivateKey();
std::vector<unsigned char> TransportKeyAnswer();

// An RSA public key (big-endian numbers) as the token hands its keys out:
// 00, the exponent length, the exponent, 00 00, the modulus length
// (big-endian), the modulus, both numbers least significant byte first.
std::vector<unsigned char> PublicKeyAnswer(const std::vector<unsigned char>& exponent,
                                           const std::vector<unsigned char>& modulus);

#endif
