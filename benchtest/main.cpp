/* main.cpp -- benchtest, the engineering test program: start page, full
 * phone test, single items, results, version, power-off. No arguments. */
#include "benchtest/eng.h"
#include "core/runrecord.h"
#include "platform/hw.h"
#include "platform/program.h"

namespace {
const char kHelp[] =
    "usage: benchtest        (no arguments; --help prints this)\n"
    "\n"
    "The engineering test program: takes over the framebuffer and the keys, shows\n"
    "the start page (full phone test, single items, results, version, power-off)\n"
    "and records each item's pass or fail, judged by the operator with two keys.\n"
    "\n"
    "Files (handset paths):\n"
    "  /productinfo/benchtest.db   results database (SQLite), shared with hwcheck\n"
    "  /data/misc/factory/runs/benchtest-SERIAL-YYYYMMDD-HHMMSS.jsonl  run record (JSON lines)\n"
    "  /dev/graphics/fb0, /dev/input/event*, the modem channels\n"
    "  Android log, tag BENCHTEST\n"
    "\n"
    "Environment:\n"
    "  HANDSET_ROOT=DIR     the handset tree served by `handsim serve --root DIR`; every\n"
    "                       handset path below is under DIR (required on a PC build)\n"
    "  HANDSET_TIME_SCALE=N handset time runs N times faster (tests)\n";
}  // namespace

int main(int argc, char** argv) {
    hw::program_start(argc, argv, kHelp);
    core_set_log("BENCHTEST", hw::LOG_DEBUG);
    hw::set_tool_limit_ms(hw::ITEM_TOOL_LIMIT_MS);   /* an operator waits on every tool */
    rr_run_start("benchtest", argc, argv);
    eng_start_page();
    return 0;
}
