/* main.cpp -- hwcheck, the factory test program: start-up, then the menu
 * loop until the operator powers the handset off. No arguments are used. */
#include <stdio.h>

#include "core/corelog.h"
#include "core/hwcheck.h"
#include "core/modem.h"
#include "core/runrecord.h"
#include "core/testcore.h"
#include "core/tree.h"
#include "items/items.h"
#include "platform/program.h"

namespace {
const char kHelp[] =
    "usage: hwcheck          (no arguments; --help prints this)\n"
    "\n"
    "The factory test program: takes over the framebuffer and the keys, shows the\n"
    "Chinese menus of the PCBA and whole-phone test items, runs them one at a time,\n"
    "records pass, fail or untested per item, shows the reports and publishes the\n"
    "overall verdict. Keys: volume up/down move, power selects; softkeys 成功 pass,\n"
    "失败 fail, 返回 back.\n"
    "\n"
    "Files (handset paths):\n"
    "  /productinfo/benchtest.db   results database (SQLite; rows \"0\" to \"43\")\n"
    "  /productinfo/mmitest.txt    overall verdict, rewritten when a report opens\n"
    "  /dev/graphics/fb0, /dev/input/event*, /dev/stty_w1 and /dev/stty_w4\n"
    "  /data/misc/factory/runs/hwcheck-SERIAL-YYYYMMDD-HHMMSS.jsonl  run record (JSON lines)\n"
    "  Android log, tag FACTORY\n"
    "\n"
    "Environment:\n"
    "  HANDSET_ROOT=DIR     the handset tree served by `handsim serve --root DIR`; every\n"
    "                       handset path below is under DIR (required on a PC build)\n"
    "  HANDSET_TIME_SCALE=N handset time runs N times faster (tests)\n";


void open_gps_engine() { gpsOpen(); }
// Unlike open_gps_engine, also sets gps_auto_opened, once gpsOpen has returned and whatever its
// outcome.
void open_gps_for_auto_test() {
    gpsOpen();
    gps_auto_opened = 1;
}
}  // namespace

int main(int argc, char** argv) {
    /* A Bluetooth scan child (a copy of this program) runs its scan here. */
    bt_scan_child_main(argc, argv);
    hw::program_start(argc, argv, kHelp);
    core_set_log("FACTORY", hw::LOG_ERROR);
    hw::set_tool_limit_ms(hw::ITEM_TOOL_LIMIT_MS);   /* an operator waits on every tool */
    rr_part parts[HARDWARE_PART_COUNT];
    char part_text[HARDWARE_PART_COUNT][64];
    int part_count = hardware_info_parts(parts, part_text);
    rr_run_start("hwcheck", argc, argv, parts, part_count);
    modem_set_variant(/*sfun_timeout_s=*/30, /*token_separator=*/',');
    test_hooks = {bt_scan_start_background, open_gps_for_auto_test};

    hwcheck_tree tree = {&main_module, &pcba_items_module, &phone_items_module, open_gps_engine,
                         bt_scan_start_background};
    hwcheck_start(tree);
    for (;;) main_loop_step();
}
