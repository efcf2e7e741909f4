/* main.cpp -- hwcheck, the factory test program: start-up, then the menu
 * loop until the operator powers the handset off. No arguments are used. */
#include "core/corelog.h"
#include "core/hwcheck.h"
#include "core/modem.h"
#include "core/testcore.h"
#include "core/tree.h"
#include "items/items.h"

namespace {
void open_gps_engine() { gpsOpen(); }
void open_gps_for_auto_test() {
    gpsOpen();
    gps_auto_opened = 1;
}
}  // namespace

int main() {
    core_set_log("FACTORY", hw::LOG_ERROR);
    modem_set_variant(/*sfun_timeout_s=*/30, /*token_separator=*/',');
    test_hooks = {bt_scan_start_background, open_gps_for_auto_test};

    hwcheck_tree tree = {&main_module, &pcba_items_module, &phone_items_module, open_gps_engine,
                         bt_scan_start_background};
    hwcheck_start(tree);
    for (;;) main_loop_step();
}
