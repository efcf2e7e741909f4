/* bluetooth.h -- the Bluetooth hardware module: what the Bluetooth item asks
 * of the stack.
 *
 * The module "bluetooth" opens the device "bluetooth" (a bluetooth_device_t),
 * which hands out the stack's interface. Calls return a bt_status_t and
 * finish on the stack's own threads, which report through the callbacks. */
#pragma once

#include <stdint.h>

#include "platform/hal.h"

#define BT_HARDWARE_MODULE_ID "bluetooth"
#define BT_STACK_MODULE_ID "bluetooth"

enum bt_status_t {
    BT_STATUS_SUCCESS = 0,
    BT_STATUS_FAIL = 1,
    BT_STATUS_NOT_READY = 2,
    BT_STATUS_NOMEM = 3,
    BT_STATUS_BUSY = 4,
    BT_STATUS_DONE = 5,
    BT_STATUS_UNSUPPORTED = 6,
};

enum bt_state_t { BT_STATE_OFF = 0, BT_STATE_ON = 1 };
enum bt_discovery_state_t { BT_DISCOVERY_STOPPED = 0, BT_DISCOVERY_STARTED = 1 };

/* Property types the items read. */
enum bt_property_type_t {
    BT_PROPERTY_BDNAME = 1,     /* val: name bytes, len bytes, not NUL-terminated */
    BT_PROPERTY_BDADDR = 2,     /* val: bt_bdaddr_t */
};

struct bt_bdaddr_t {
    uint8_t address[6];
};

struct bt_property_t {
    int32_t type;               /* bt_property_type_t */
    int32_t len;                /* bytes at val */
    void* val;
};

/* The callback table (13 entries after the size: 56 bytes on the handset's
 * 32-bit ABI). Only the first five are used; the others stay null. */
struct bt_callbacks_t {
    uint32_t size;                                          /* sizeof(bt_callbacks_t) */
    void (*adapter_state_changed_cb)(int32_t state);        /* bt_state_t */
    void (*adapter_properties_cb)(int32_t status, int32_t num, bt_property_t* props);
    void (*remote_device_properties_cb)(int32_t status, bt_bdaddr_t* addr, int32_t num,
                                        bt_property_t* props);
    void (*device_found_cb)(int32_t num_properties, bt_property_t* properties);
    void (*discovery_state_changed_cb)(int32_t state);      /* bt_discovery_state_t */
    void (*unused_cb[8])(void);                             /* pairing, bonding, ... */
};
static_assert(sizeof(bt_callbacks_t) == (sizeof(void*) == 4 ? 56 : 112),
              "Bluetooth callback table: size field and thirteen entries");

struct bt_interface_t {
    uint32_t size;                                          /* sizeof(bt_interface_t) */
    int (*init)(bt_callbacks_t* callbacks);                 /* bt_status_t */
    int (*enable)(void);
    int (*disable)(void);
    void (*cleanup)(void);
    int (*start_discovery)(void);
    int (*cancel_discovery)(void);
};

struct bluetooth_device_t {
    hw_device_t common;
    const bt_interface_t* (*get_bluetooth_interface)(void);
};
