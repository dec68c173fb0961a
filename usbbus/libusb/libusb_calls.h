// The libusb calls the libusb backend makes, gathered in one table: the
// backend calls libusb only through it, so that tests can put a fake of
// these few calls in place of libusb on machines without the token.
#ifndef VO_USBBUS_LIBUSB_LIBUSB_CALLS_H
#define VO_USBBUS_LIBUSB_LIBUSB_CALLS_H

#include <libusb.h>
#include <sys/time.h>

struct LibusbCalls {
  int (*init)(libusb_context** context);
  int (*has_capability)(uint32_t capability);
  ssize_t (*get_device_list)(libusb_context* context, libusb_device*** list);
  void (*free_device_list)(libusb_device** list, int unrefDevices);
  libusb_device* (*ref_device)(libusb_device* device);
  void (*unref_device)(libusb_device* device);
  int (*get_device_descriptor)(libusb_device* device, struct libusb_device_descriptor* descriptor);
  uint8_t (*get_bus_number)(libusb_device* device);
  int (*get_port_numbers)(libusb_device* device, uint8_t* ports, int room);
  uint8_t (*get_device_address)(libusb_device* device);
  int (*get_active_config_descriptor)(libusb_device* device,
                                      struct libusb_config_descriptor** config);
  void (*free_config_descriptor)(struct libusb_config_descriptor* config);
  int (*open)(libusb_device* device, libusb_device_handle** handle);
  void (*close)(libusb_device_handle* handle);
  int (*kernel_driver_active)(libusb_device_handle* handle, int interfaceNumber);
  int (*detach_kernel_driver)(libusb_device_handle* handle, int interfaceNumber);
  int (*claim_interface)(libusb_device_handle* handle, int interfaceNumber);
  int (*release_interface)(libusb_device_handle* handle, int interfaceNumber);
  int (*bulk_transfer)(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                       int length, int* transferred, unsigned int timeoutMs);
  int (*clear_halt)(libusb_device_handle* handle, unsigned char endpoint);
  int (*reset_device)(libusb_device_handle* handle);
  int (*hotplug_register_callback)(libusb_context* context, int events, int flags, int vendorId,
                                   int productId, int deviceClass,
                                   libusb_hotplug_callback_fn callback, void* user,
                                   libusb_hotplug_callback_handle* handle);
  void (*hotplug_deregister_callback)(libusb_context* context,
                                      libusb_hotplug_callback_handle handle);
  int (*handle_events_timeout_completed)(libusb_context* context, struct timeval* timeout,
                                         int* completed);
  void (*interrupt_event_handler)(libusb_context* context);
};

// libusb itself.
const LibusbCalls& SystemLibusbCalls();

// The table in force: a test's fake, else libusb.
const LibusbCalls& CurrentLibusbCalls();
// Null restores libusb. While a test's table is in place the module uses
// the libusb backend whatever else would choose the simulated bus.
void SetLibusbCallsForTests(const LibusbCalls* calls);
bool LibusbCallsReplacedForTests();

#endif
