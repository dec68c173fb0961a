// The simulated token's PIN transport key: the private half for unwrapping
// PIN blocks, and the answer of the transport-key command (exponent and
// modulus least significant byte first, as the token hands them out).
#ifndef VO_SIMTOKEN_SIM_TRANSPORT_KEY_H
#define VO_SIMTOKEN_SIM_TRANSPORT_KEY_H

#include <vector>

#include "rsa.h"

RsaPrivateKeyBytes TransportPrivateKey();
std::vector<unsigned char> TransportKeyAnswer();

#endif
