/* gps.h -- the GPS hardware module: what the GPS item asks of the engine.
 *
 * The module "gps" opens the device "gps" (a gps_device_t), which hands out
 * the engine's interface. The program gives the engine a callback table in
 * init; the engine reports from threads it asks the program to create
 * (create_thread_cb), so that they are the program's own threads. */
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "platform/hal.h"

#define GPS_HARDWARE_MODULE_ID "gps"
#define GPS_MAX_SVS 32

/* Position mode and recurrence are not asked for: start() runs the default. */

struct GpsLocation {
    uint32_t size;        /* sizeof(GpsLocation) */
    uint16_t flags;
    double latitude;      /* degrees */
    double longitude;     /* degrees */
    double altitude;      /* metres */
    float speed;          /* m/s */
    float bearing;        /* degrees */
    float accuracy;       /* metres */
    int64_t timestamp;    /* ms since 1970 */
};

/* Engine status values (status_cb). */
enum { GPS_STATUS_NONE = 0, GPS_STATUS_SESSION_BEGIN = 1, GPS_STATUS_SESSION_END = 2,
       GPS_STATUS_ENGINE_ON = 3, GPS_STATUS_ENGINE_OFF = 4 };

struct GpsStatus {
    uint32_t size;
    uint16_t status;
};

struct GpsSvInfo {
    uint32_t size;
    int32_t prn;
    float snr;
    float elevation;      /* degrees */
    float azimuth;        /* degrees */
};

struct GpsSvStatus {
    uint32_t size;
    int32_t num_svs;                   /* entries used in sv_list */
    GpsSvInfo sv_list[GPS_MAX_SVS];
    uint32_t ephemeris_mask;
    uint32_t almanac_mask;
    uint32_t used_in_fix_mask;
};

/* The callback table, in this order (9 entries after the size: 40 bytes on
 * the handset's 32-bit ABI). */
struct GpsCallbacks {
    uint32_t size;                                          /* sizeof(GpsCallbacks) */
    void (*location_cb)(GpsLocation* location);
    void (*status_cb)(GpsStatus* status);
    void (*sv_status_cb)(GpsSvStatus* sv_info);
    void (*nmea_cb)(int64_t timestamp, const char* nmea, int length);
    void (*set_capabilities_cb)(uint32_t capabilities);
    void (*acquire_wakelock_cb)(void);
    void (*release_wakelock_cb)(void);
    pthread_t (*create_thread_cb)(const char* name, void (*start)(void*), void* arg);
    void (*request_utc_time_cb)(void);
};
static_assert(sizeof(GpsCallbacks) == (sizeof(void*) == 4 ? 40 : 80),
              "GPS callback table: size field and nine entries");

struct GpsInterface {
    uint32_t size;                                          /* sizeof(GpsInterface) */
    int (*init)(GpsCallbacks* callbacks);                   /* 0 on success */
    int (*start)(void);                                     /* start navigating: 0 */
    int (*stop)(void);
    void (*cleanup)(void);
};

struct gps_device_t {
    hw_device_t common;
    const GpsInterface* (*get_gps_interface)(gps_device_t* device);
};
