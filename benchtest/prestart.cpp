/* prestart.cpp -- the start-up threads: the Wi-Fi scan and Bluetooth
 * discovery run once beside the start page (the Wi-Fi item later shows the
 * scan's results), and the GPS configuration tool runs once. */
#include <pthread.h>
#include <stdio.h>

#include "benchtest/eng.h"
#include "benchtest/standins.h"
#include "platform/hw.h"

pthread_mutex_t eng_wifi_lock = PTHREAD_MUTEX_INITIALIZER;
int eng_wifi_scan_state = 0;

void* eng_bt_wifi_pre_start(void*) {
    pthread_mutex_lock(&eng_wifi_lock);
    int rc = eng_wifi_prescan();
    eng_wifi_scan_state = rc < 0 ? -1 : 1;
    pthread_mutex_unlock(&eng_wifi_lock);
    if (rc < 0) ENG_LOG("MMI:eng_wifi_test fail!\n\n");
    ENG_LOG("%s End\n", "eng_wifi_pre_start");
    /* Commands name handset paths resolved under the root. */
    char cmd[512];
    snprintf(cmd, sizeof cmd, "wpa_cli -iwlan0 -p%s terminate", hw::path("/data/misc/wifi/sockets").c_str());
    if (hw::system(cmd) < 0) ENG_LOG("MMI wifi error: wpa_cli terminate!\n\n");
    if (hw::system("rmmod ittiam") != 0) ENG_LOG("MMI wifi error: rmmod ittiam!\n\n");
    snprintf(cmd, sizeof cmd, "rm -f %s", hw::path("/data/misc/wifi/wifi_test.txt").c_str());
    hw::system(cmd);
    eng_bt_prepare();
    ENG_LOG("%s End\n", "eng_bt_wifi_pre_start");
    return nullptr;
}

void* eng_gps_prestart(void*) {
    eng_gps_prepare();
    return nullptr;
}
