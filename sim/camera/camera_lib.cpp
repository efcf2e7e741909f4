/* camera_lib.cpp -- the simulated handset's camera library.
 *
 * The test entry points a factory program finds with dlsym. Each one asks the
 * simulator serving HANDSET_ROOT (verb "camera"), which keeps the camera and
 * flash state and draws the moving preview into the framebuffer until
 * eng_test_camera_close. A form built without an entry point leaves it out
 * (CAMERA_FORM_NO_*), so programs meet libraries that lack one.
 */
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/hw.h"
#include "platform/hw_internal.h"

namespace {

/* The simulator's answer as a number; -1 when nothing answers. */
int ask(const std::vector<std::string>& args) {
    std::string out;
    if (hw::detail::ctl_request(hw::root(), args, &out, 5000) != 0) return -1;
    return atoi(out.c_str());
}

}  // namespace

extern "C" {

#ifndef CAMERA_FORM_NO_INIT
/* camera: 0 back, 1 front. 0 once the preview runs on the display. */
__attribute__((visibility("default"))) int eng_test_camera_init(int camera) {
    return ask({"camera", "init", std::to_string(camera)});
}
#endif

#ifndef CAMERA_FORM_NO_FLASH
/* 2 switches the flash light on, 0 off; 0 on success. */
__attribute__((visibility("default"))) int eng_test_flashlight_ctrl(int state) {
    return ask({"camera", "flash", std::to_string(state)});
}
#endif

#ifndef CAMERA_FORM_NO_CLOSE
__attribute__((visibility("default"))) int eng_test_camera_close(void) { return ask({"camera", "close"}); }
#endif

#ifndef CAMERA_FORM_NO_LOWLEVEL
/* Powers the sensors up so that the hardware information driver can name them. */
__attribute__((visibility("default"))) int camera_lowlevel_init(void) { return ask({"camera", "lowlevel"}); }
#endif

}  // extern "C"
