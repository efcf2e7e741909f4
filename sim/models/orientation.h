/* orientation.h -- what the magnetometer model shares with the viewer: the
 * daemon's last YPR record beside the field model's true attitude.
 * Inside sim/ only; called on the server thread.
 */
#pragma once

#include <stdint.h>

#include "sim/device.h"

namespace sim {

struct MagReadout {
    bool enabled = false;           /* the framework enabled an output */
    uint64_t records = 0;           /* YPR records since start (or `handsim mag reset`) */
    double rate_hz = 0;             /* as `handsim mag` reports it */
    int64_t age_ms = -1;            /* handset time since the last record, -1 before one */
    int32_t yaw = 0, pitch = 0, roll = 0;   /* last record, 1/64 degree */
    int32_t accuracy = 0;           /* last record's magnetic accuracy 0..3 */
    double true_heading = 0, true_pitch = 0, true_roll = 0;  /* degrees, now */
};

/* The magnetometer's readout; false when the handset has no magnetometer. */
bool mag_readout(Server& server, MagReadout* out);

}  // namespace sim
