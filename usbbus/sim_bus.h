// The simulated-bus backend of our USB bus interface: tokens played by
// simulated token programs on a directory of sockets (sim_wire.h).
#ifndef VO_USBBUS_SIM_BUS_H
#define VO_USBBUS_SIM_BUS_H

#include "usb_bus.h"

CUsbBus& SimUsbBus();

#endif
