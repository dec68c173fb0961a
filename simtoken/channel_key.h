// The token's private key of the command channel.
#ifndef VO_SIMTOKEN_CHANNEL_KEY_H
#define VO_SIMTOKEN_CHANNEL_KEY_H

#include "rsa.h"

RsaPrivateKeyBytes ChannelPrivateKey();

#endif
