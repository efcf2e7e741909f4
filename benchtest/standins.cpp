/* standins.cpp -- stand-ins for the start-up work of the items that are not
 * built yet: each logs that it did nothing. */
#include "benchtest/eng.h"
#include "benchtest/standins.h"

void eng_bt_prepare() { ENG_LOG("%s: Bluetooth preparation not built\n", "eng_bt_prepare"); }

void eng_gps_prepare() { ENG_LOG("%s: GPS preparation not built\n", "eng_gps_prepare"); }
