// The client peer's commands that call the vendor function table.
#ifndef VO_P11_TEST_P11_CLIENT_VENDOR_H
#define VO_P11_TEST_P11_CLIENT_VENDOR_H

#include "peer_main.h"

void AddVendorCommands(PeerCommandTable* commands);

#endif
