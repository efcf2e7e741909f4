/* camera.h -- the front and back camera items, shared by hwcheck and
 * benchtest. The camera library shows the live preview; the operator judges.
 * A variant record carries what the two programs do differently. */
#pragma once

struct camera_variant {
    const char* name;        /* the run function's name in log lines */
    void (*prepare)(void);   /* before the library is loaded (a title, a clear), or null */
    int (*wait)(void);       /* the operator's verdict; its value is returned */
    int flash_off;           /* back camera: switch the flash off after the wait */
};

/* Front camera (1). Returns the wait's value; RESULT_FAIL without waiting
 * when the library does not load or the camera does not start. */
int camera_front_run(const camera_variant* v);
/* Back camera (0) with the flash on. Returns the wait's value; RESULT_FAIL
 * without waiting when the library does not load or lacks
 * eng_test_camera_init; -1 (not a result) when it lacks the flash control. */
int camera_back_run(const camera_variant* v);
