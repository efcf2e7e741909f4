/* prestart.cpp -- the start-up threads: the Wi-Fi scan and Bluetooth
 * discovery run once beside the start page (the Wi-Fi item later shows the
 * scan's results), and the GPS configuration tool runs once. */
#include <pthread.h>

#include "benchtest/eng.h"
#include "benchtest/prestart.h"
#include "platform/hw.h"

pthread_mutex_t eng_wifi_lock = PTHREAD_MUTEX_INITIALIZER;
int eng_wifi_scan_state = 0;

void* eng_bt_wifi_pre_start(void*) {
    int rc = eng_wifi_prescan();  /* publishes the scan state under the Wi-Fi lock */
    if (rc < 0) ENG_LOG("MMI:eng_wifi_test fail!\n\n");
    ENG_LOG("%s End\n", "eng_wifi_pre_start");
    eng_wifi_cleanup();
    eng_bt_prepare();
    ENG_LOG("%s End\n", "eng_bt_wifi_pre_start");
    return nullptr;
}

void* eng_gps_prestart(void*) {
    eng_gps_prepare();
    return nullptr;
}
