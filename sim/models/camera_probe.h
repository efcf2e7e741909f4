/* camera_probe.h -- which camera sensors the camera driver has probed, shared
 * by the camera model (which probes them) and the hardware-information driver
 * (which names only the sensors probed so far). Inside sim/models only. */
#pragma once

namespace sim {

struct CameraProbe {
    bool main = false;   /* the back camera's sensor (camera 0) */
    bool sub = false;    /* the front camera's sensor (camera 1) */
};

/* The server's probe state (one server per process). */
CameraProbe& camera_probe();

}  // namespace sim
