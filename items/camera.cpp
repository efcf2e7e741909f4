/* camera.cpp -- the camera items ("- 前置摄像头", "- 后置摄像头"). The screen
 * is handed to the camera library's preview; the toolkit still draws the
 * softkey bar. Each item keeps the library in a slot of its own (it is never
 * unloaded). */
#include "items/camera.h"

#include "core/corelog.h"
#include "core/testcore.h"
#include "items/camera_lib.h"
#include "items/items.h"
#include "screen/ui.h"

namespace {

// Runs a camera preview for as long as the variant's wait lasts and returns what that wait
// returned. Both run functions follow one path: the optional prepare hook, loading the library
// into the slot, starting the camera, waiting, closing. The front run tolerates missing entry
// points, while the back run insists on the start function and the flash control.
camera_lib front_slot;
camera_lib back_slot;

int operator_verdict() { return ui_wait_softkey("成功", "失败", "返回"); }

void clear_only() { ui_clear_screen(); }

// No prepare hook, so this item does not clear the screen itself; the last field is read by the
// back run only.
const camera_variant front_variant = {"test_fcamera_start", nullptr, operator_verdict, 0};
const camera_variant back_variant = {"test_bcamera_start", clear_only, operator_verdict, 0};

}  // namespace

int camera_front_run(const camera_variant* v) {
    if (v->prepare) v->prepare();
    CORE_LOG("%s enter\n", v->name);
    if (camera_lib_load(&front_slot) != 0) {
        CORE_LOG("%s fail dlopen \n", v->name);
        return RESULT_FAIL;
    }
    // A library without this entry point is no failure here: the operator is still asked.
    if (front_slot.camera_init) {
        int rc = front_slot.camera_init(CAMERA_FRONT);
        if (rc != 0) {
            CORE_LOG("%s fail to call eng_test_camera_init, ret=%d \n", v->name, rc);
            return RESULT_FAIL;
        }
    }
    CORE_LOG("%s start preview with front camera\n", v->name);
    int result = v->wait();
    if (front_slot.camera_close) front_slot.camera_close();
    return result;
}

int camera_back_run(const camera_variant* v) {
    if (v->prepare) v->prepare();
    CORE_LOG("%s enter\n", v->name);
    if (camera_lib_load(&back_slot) != 0) {
        CORE_LOG("%s fail dlopen \n", v->name);
        return RESULT_FAIL;
    }
    if (!back_slot.camera_init) {
        CORE_LOG("%s fail to find eng_test_camera_init() \n", v->name);
        return RESULT_FAIL;
    }
    // A failed start is only logged; the flash and the wait still follow, so the operator's
    // verdict decides.
    if (back_slot.camera_init(CAMERA_BACK) != 0) CORE_LOG("%s fail to call eng_test_camera_init \n", v->name);
    if (!back_slot.flashlight_ctrl) {
        CORE_LOG("%s fail to find eng_test_flashlight_ctrl() \n", v->name);
        // The start call has already been made, so this early exit has to close the camera itself.
        if (back_slot.camera_close) back_slot.camera_close();
        return -1;
    }
    if (back_slot.flashlight_ctrl(FLASH_ON) != 0) CORE_LOG("%s fail to open flash light \n", v->name);
    CORE_LOG("%s start preview with Back camera\n", v->name);
    int result = v->wait();
    // back_variant carries 0 here, so for that item only camera_close follows the wait.
    if (v->flash_off) {
        int rc = back_slot.flashlight_ctrl(FLASH_OFF);
        if (rc != 0) CORE_LOG("%s fail to close flash light, ret=%d \n", v->name, rc);
    }
    if (back_slot.camera_close) {
        back_slot.camera_close();
    } else {
        CORE_LOG("%s fail to find eng_test_camera_close \n", v->name);
    }
    return result;
}

int test_fcamera_start(void) { return camera_front_run(&front_variant); }
int test_bcamera_start(void) { return camera_back_run(&back_variant); }
