/*
 * Hands out the table of libusb calls in force, held in one atomic pointer where null means libusb
 * itself.
 */
#include "libusb_calls.h"

#include <atomic>

namespace {

std::atomic<const LibusbCalls*> g_testCalls{nullptr};

}  // namespace

const LibusbCalls& SystemLibusbCalls() {
  // Filled by position, so the order must follow LibusbCalls; some neighbours share a signature
  // and would swap without a compile error.
  static const LibusbCalls calls = {
      libusb_init,
      libusb_has_capability,
      libusb_get_device_list,
      libusb_free_device_list,
      libusb_ref_device,
      libusb_unref_device,
      libusb_get_device_descriptor,
      libusb_get_bus_number,
      libusb_get_port_numbers,
      libusb_get_device_address,
      libusb_get_active_config_descriptor,
      libusb_free_config_descriptor,
      libusb_open,
      libusb_close,
      libusb_kernel_driver_active,
      libusb_detach_kernel_driver,
      libusb_claim_interface,
      libusb_release_interface,
      libusb_bulk_transfer,
      libusb_clear_halt,
      libusb_reset_device,
      libusb_hotplug_register_callback,
      libusb_hotplug_deregister_callback,
      libusb_handle_events_timeout_completed,
      libusb_interrupt_event_handler,
  };
  return calls;
}

const LibusbCalls& CurrentLibusbCalls() {
  // Loaded once, so that a change after the null check cannot put null into the dereference.
  const LibusbCalls* replaced = g_testCalls.load();
  return replaced != nullptr ? *replaced : SystemLibusbCalls();
}

// Keeps the pointer, not a copy, so the table must outlive its use.
void SetLibusbCallsForTests(const LibusbCalls* calls) { g_testCalls.store(calls); }

bool LibusbCallsReplacedForTests() { return g_testCalls.load() != nullptr; }
