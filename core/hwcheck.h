/* hwcheck.h -- start-up of the factory test program. */
#pragma once

#include "core/testcore.h"

/* The program's menu tree and the services started with it. */
struct hwcheck_tree {
    test_module* main;         /* top menu */
    test_module* pcba_items;   /* results 0.. */
    test_module* phone_items;  /* results after the PCBA items */
    void (*open_gps)(void);      /* opens the GPS engine (synchronous) */
    void (*start_bt_scan)(void); /* starts the warm-up Bluetooth scan */
};

/* Start-up in order: toolkit, empty screen, database, result table (loaded
 * from the database), modem channel thread, GPS engine, Bluetooth scan, top
 * menu. The caller then repeats main_loop_step forever. */
void hwcheck_start(const hwcheck_tree& tree);
