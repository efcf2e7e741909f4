/* camera_node.h -- the requests of the simulated camera node, shared by the
 * camera library handsim ships and the model that serves the node. Each
 * request passes its argument as an integer and returns the camera's result. */
#pragma once

#define CAMERA_NODE "/dev/camera_test"

enum : unsigned long {
    CAMERA_REQ_INIT = 0x43010,      /* arg: camera (0 back, 1 front) */
    CAMERA_REQ_FLASH = 0x43011,     /* arg: flash state (2 on, 0 off) */
    CAMERA_REQ_CLOSE = 0x43012,
    CAMERA_REQ_LOWLEVEL = 0x43013,
};
