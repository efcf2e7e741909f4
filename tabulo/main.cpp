/* main.cpp -- entry point of tabulo, the log capture daemon. It takes no
 * arguments; everything comes from its configuration file, properties and
 * environment. */
#include <stdio.h>

#include "platform/program.h"
#include "tabulo/tabulo.h"

namespace {
const char kHelp[] =
    "usage: tabulo           (no arguments; --help prints this)\n"
    "\n"
    "The log capture daemon: reads its configuration, chooses internal or external\n"
    "storage and keeps writing the Android and kernel logs into a dated log\n"
    "directory, rotating files by size. Started (and restarted) by init; SIGTERM or\n"
    "SIGINT flush the files and end it with status 0.\n"
    "\n"
    "Files (handset paths):\n"
    "  /data/local/tmp/tabulo/tabulo.conf   work copy of the configuration, seeded\n"
    "                                       from /system/etc/tabulo.conf(.user); used\n"
    "                                       only when it and its folder are tabulo's\n"
    "                                       user's and writable by no one else (else\n"
    "                                       moved aside as NAME.untrusted-SECONDS)\n"
    "  /sdcard/tabulo/yyyy-mm-dd-hh-mm-ss/  captures on internal storage, or the\n"
    "                                       same under the card's tabulo/ folder\n"
    "  Android log, tag TABULO; properties tabulo.step and tabulo.reload\n"
    "\n"
    "Environment:\n"
    "  EXTERNAL_STORAGE, SECONDARY_STORAGE, SECOND_STORAGE_TYPE   the storage init gives\n"
    "  HANDSET_ROOT=DIR     the handset tree served by `handsim serve --root DIR`; every\n"
    "                       handset path below is under DIR (required on a PC build)\n"
    "  HANDSET_TIME_SCALE=N handset time runs N times faster (tests)\n";
}  // namespace

int main(int argc, char** argv) {
    hw::program_start(argc, argv, kHelp);
    tabulo_main();
}
