/* bluetooth.h -- the Bluetooth stack as the test programs drive it, the
 * scan in a child process, and hwcheck's Bluetooth item.
 *
 * The stack is the hardware module "bluetooth". hwcheck never loads it in
 * its own process: each scan (bt_scan_process) starts a child that loads
 * it, enables the adapter, discovers, disables and reports what it found
 * through a pipe as text ("device:\n" blocks), which the parent parses into
 * bt_device_list. The child is reaped by the scan and killed by the kernel
 * if the program ends first. The child is a fresh copy of the program (fork,
 * then exec of the program itself with the scan child's arguments), so it
 * inherits no lock that another thread held at the fork; every program that
 * scans calls bt_scan_child_main first thing in main.
 *
 * benchtest runs the stack in its own process instead, once at start-up:
 * it reuses the stack layer below (bt_hal_load, bt_hal_init with its own
 * events, bt_log_status, bt_hal_unload), bt_property_fields, the device list
 * (bt_device_list_add keeps one entry per raw address) and bt_local_address.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/bluetooth.h"

constexpr int BT_MAX_DEVICES = 10;

struct bt_device {
    uint8_t raw[6];      /* raw address (filled where it is compared) */
    char addr[18];       /* "AA:BB:CC:DD:EE:FF" */
    char name[249];
};

struct bt_device_list_t {
    bt_device dev[BT_MAX_DEVICES];
    int count;
};

/* Devices found by the last scans; cleared after each item run. */
extern bt_device_list_t bt_device_list;
/* 1 until the first scan ended: the warm-up scan does not discover. */
extern int bt_first_scan;

/* ---- scan report and device list ---- */

/* Parses a scan report into list, appending: per "device:\n" block the text
 * after "name: " and after "addr: " up to the line end ("unkown" when the
 * block has none). An address already listed (in any case) is not added
 * again. At most BT_MAX_DEVICES entries in all. Returns the number of
 * entries added. */
int bt_parse_scan_report(const char* text, bt_device_list_t* list);
/* Appends a device unless its raw address is already listed or the list is
 * full; 1 when added. */
int bt_device_list_add(bt_device_list_t* list, const uint8_t raw[6], const char* name);
/* "%02X:%02X:%02X:%02X:%02X:%02X" into out (18 bytes). */
void bt_format_addr(const uint8_t raw[6], char out[18]);

enum { BT_HAVE_NAME = 1, BT_HAVE_ADDR = 2 };
/* The name (NUL-terminated, cut at the buffer and at its first line break)
 * and the raw address among a device's properties, as a device-found
 * callback receives them. Returns which were found (BT_HAVE_*); a property
 * too short for its type is ignored. */
int bt_property_fields(int num, const bt_property_t* props, char* name, size_t name_size,
                       uint8_t raw[6]);

/* ---- the stack layer ---- */

/* What a program does with the stack's reports (any entry may be null). */
struct bt_stack_events {
    void (*adapter_state)(int on);
    void (*discovery_state)(int state);   /* bt_discovery_state_t, or another value */
    void (*device_found)(int num_properties, bt_property_t* properties);
};
/* Loads the module, opens its device and gets the interface ("Loading HAL
 * lib + extensions", "HAL library loaded (%s)"); 0 or a negative errno. */
int bt_hal_load(void);
/* The loaded interface, or null. */
const bt_interface_t* bt_hal(void);
/* init with the callback table, whose callbacks forward to events (kept). */
int bt_hal_init(const bt_stack_events* events);
/* Forgets the interface ("Unloading HAL lib", "HAL library unloaded (%s)"). */
void bt_hal_unload(void);
/* "BT_STATUS_SUCCESS" ... or "unknown status code". */
const char* bt_status_name(int status);
/* Logs "HAL REQUEST  status : %d (%s)\n", and "HAL REQUEST FAILED ..." for a
 * status other than success and done. Returns status. */
int bt_log_status(int status);

/* ---- hwcheck's scan ---- */

/* Adapter on and off in a worker each, ended by signal after 3 s. 0 when
 * the adapter ended up enabled / disabled, else -1. */
int open_bluetooth(void);
int close_bluetooth(void);
/* Discovers for at most seconds; the scan report text (empty when the
 * adapter is not enabled). */
const char* get_device_name(int seconds);
/* One scan (serialised with the others); fills bt_device_list. */
void* bt_scan_process(void* unused);
/* bt_scan_process on a detached thread. */
void bt_scan_start_background(void);
/* When argv is a scan child's, runs the scan and ends the process; returns
 * at once otherwise. Also notes the program's name for the children. */
void bt_scan_child_main(int argc, char** argv);

/* ---- local address and the item ---- */

/* The handset's own address: the first 17 bytes of
 * "/data/misc/bluedroid/btmac.txt", else a random "00:.." address. */
void bt_local_address(char out[18]);
/* bt_local_address, then draws it under "本机蓝牙地址:" (rows 2-4). */
void read_local_bt_mac(void);
/* The item (label "- 蓝牙"): RESULT_PASS when a device was found. */
int test_bt_start(void);
