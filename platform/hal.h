/* hal.h -- the common head of a hardware module and of the device it opens.
 *
 * hw::get_module(id) (hwmodule.h) gives the address of the library's "HMI"
 * symbol, a hw_module_t. Its methods open a named device, whose structure
 * begins with a hw_device_t and goes on with what that kind of device
 * offers (gps.h, bluetooth.h). Module and program share one process, so
 * pointers are fine here; sizes are fixed-width so that a module built
 * separately agrees on the layout. */
#pragma once

#include <stdint.h>

#define HAL_MODULE_TAG 0x48574d54u /* "HWMT" */
#define HAL_DEVICE_TAG 0x48574454u /* "HWDT" */

struct hw_module_t;
struct hw_device_t;

struct hw_module_methods_t {
    /* Opens device `id` of the module: 0 with *device set, or a negative errno. */
    int (*open)(const hw_module_t* module, const char* id, hw_device_t** device);
};

struct hw_module_t {
    uint32_t tag;                        /* HAL_MODULE_TAG */
    uint16_t module_api_version;
    uint16_t hal_api_version;
    const char* id;                      /* "gps", "bluetooth" */
    const char* name;
    const char* author;
    const hw_module_methods_t* methods;
};

struct hw_device_t {
    uint32_t tag;                        /* HAL_DEVICE_TAG */
    uint32_t version;
    const hw_module_t* module;
    int (*close)(hw_device_t* device);
};
