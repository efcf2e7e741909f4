/* prestart.h -- the start-up work of the Wi-Fi, Bluetooth and GPS items,
 * which benchtest shares with hwcheck's items. Each runs once, on a
 * start-up thread (prestart.cpp); the items later show what it found. */
#pragma once

/* The Wi-Fi scan with benchtest's driver module and result file, then the
 * parse of its results into the rows the Wi-Fi item draws; the rows and the
 * scan state are published under eng_wifi_lock. 0 with results, -1 otherwise. */
int eng_wifi_prescan();
/* Terminates the supplicant, unloads benchtest's driver module and removes
 * the result file. */
void eng_wifi_cleanup();
/* Bluetooth: load the stack, enable, discover until the stack ends the
 * discovery (every new device is kept), disable, unload. */
void eng_bt_prepare();
/* 1 once eng_bt_prepare has ended, whatever its outcome. */
int eng_bt_prepared();
/* GPS: the factory configuration tool, once. */
void eng_gps_prepare();
