/* camera_lib.h -- the handset's camera hardware library, loaded on demand.
 *
 * The library lives at "/system/lib/hw/camera.<ro.hardware>.so" and is never
 * unloaded. Its test entry points are looked up by name; an entry point the
 * library lacks stays null, and callers decide what its absence means. Used
 * by the hardware information screen (camera_lowlevel_init), the two camera
 * items and benchtest's camera items.
 */
#pragma once

struct camera_lib {
    void* handle;                        /* dlopen handle, null when not loaded */
    int (*camera_init)(int camera);      /* eng_test_camera_init: 0 back, 1 front; 0 = preview runs */
    int (*flashlight_ctrl)(int state);   /* eng_test_flashlight_ctrl: 2 on, 0 off; 0 = done */
    int (*camera_close)(void);           /* eng_test_camera_close: stops the preview */
    int (*lowlevel_init)(void);          /* camera_lowlevel_init: 0 = done */
};

constexpr int CAMERA_BACK = 0;
constexpr int CAMERA_FRONT = 1;
constexpr int FLASH_ON = 2;
constexpr int FLASH_OFF = 0;

/* Fills the library path for the board into buf ("/system/lib/hw/camera.<board>.so");
 * returns buf. */
char* camera_lib_path(char* buf, int size);
/* Loads the library (again: the loader keeps one copy) and looks up its entry
 * points into *lib. 0, or -1 when it does not load (*lib is then all null;
 * the loader's reason is logged). */
int camera_lib_load(camera_lib* lib);
