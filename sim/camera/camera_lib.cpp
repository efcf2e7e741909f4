/* camera_lib.cpp -- the simulated handset's camera library.
 *
 * The test entry points a factory program finds with dlsym. They drive the
 * simulated camera node "/dev/camera_test" (served by handsim's camera model),
 * which keeps the camera and flash state and draws the moving preview into the
 * framebuffer until eng_test_camera_close. The node stays open while the
 * library is loaded, so the preview also ends when the program does. A form
 * built without an entry point leaves it out (CAMERA_FORM_NO_*), so programs
 * meet libraries that lack one.
 */
#include <fcntl.h>
#include <stdint.h>

#include <mutex>

#include "platform/hw.h"
#include "sim/camera/camera_node.h"

namespace {

std::mutex node_lock;
int node_fd = -1;

/* The node's answer to one request; -1 when there is no camera. */
int request(unsigned long req, int arg) {
    std::lock_guard<std::mutex> g(node_lock);
    if (node_fd < 0) node_fd = hw::open(CAMERA_NODE, O_RDWR);
    if (node_fd < 0) return -1;
    return hw::dev_ioctl(node_fd, req, reinterpret_cast<void*>(static_cast<intptr_t>(arg)), 0);
}

}  // namespace

extern "C" {

#ifndef CAMERA_FORM_NO_INIT
/* camera: 0 back, 1 front. 0 once the preview runs on the display. */
__attribute__((visibility("default"))) int eng_test_camera_init(int camera) {
    return request(CAMERA_REQ_INIT, camera);
}
#endif

#ifndef CAMERA_FORM_NO_FLASH
/* 2 switches the flash light on, 0 off; 0 on success. */
__attribute__((visibility("default"))) int eng_test_flashlight_ctrl(int state) {
    return request(CAMERA_REQ_FLASH, state);
}
#endif

#ifndef CAMERA_FORM_NO_CLOSE
__attribute__((visibility("default"))) int eng_test_camera_close(void) { return request(CAMERA_REQ_CLOSE, 0); }
#endif

#ifndef CAMERA_FORM_NO_LOWLEVEL
/* Powers the sensors up so that the hardware information driver can name them. */
__attribute__((visibility("default"))) int camera_lowlevel_init(void) { return request(CAMERA_REQ_LOWLEVEL, 0); }
#endif

}  // extern "C"
