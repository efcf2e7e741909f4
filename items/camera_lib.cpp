/* camera_lib.cpp -- loading the camera hardware library and finding its test
 * entry points. */
#include "items/camera_lib.h"

#include <dlfcn.h>
#include <stdio.h>

#include "core/corelog.h"

char* camera_lib_path(char* buf, int size) {
    char board[hw::PROP_VALUE_MAX];
    hw::property_get("ro.hardware", board, "");
    snprintf(buf, (size_t)size, "%scamera.%s.so", "/system/lib/hw/", board);
    return buf;
}

int camera_lib_load(camera_lib* lib) {
    *lib = camera_lib{};
    char path[256];
    camera_lib_path(path, sizeof path);
    /* The handset's loader takes 0 for "resolve now"; glibc insists on a mode. */
    void* h = hw::dlopen(path, RTLD_NOW);
    if (!h) {
        const char* why = dlerror();
        CORE_LOG("[%s]: dlopen %s: %s\n\n", "camera_lib_load", path, why ? why : "?");
        return -1;
    }
    lib->handle = h;
    lib->camera_init = reinterpret_cast<int (*)(int)>(dlsym(h, "eng_test_camera_init"));
    lib->flashlight_ctrl = reinterpret_cast<int (*)(int)>(dlsym(h, "eng_test_flashlight_ctrl"));
    lib->camera_close = reinterpret_cast<int (*)(void)>(dlsym(h, "eng_test_camera_close"));
    lib->lowlevel_init = reinterpret_cast<int (*)(void)>(dlsym(h, "camera_lowlevel_init"));
    return 0;
}
