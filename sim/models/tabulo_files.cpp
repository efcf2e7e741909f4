/* tabulo_files.cpp -- the log daemon's files on a simulated handset: its
 * configuration (both the debuggable and the user build's copy) and the event
 * tag map, written when the tree does not have them yet so that a scenario or
 * a test may bring its own. */
#include "sim/device.h"

namespace {

/* Columns are separated by TAB characters. */
const char kConfig[] =
    "# tabulo configuration: mode, variables, streams, misc threshold, snapshots\n"
    "enable\n"
    "var\tlogpath\tinternal\n"
    "var\tscreenshot\tenable\n"
    "var\tkmemleak\toff\n"
    "stream\tkernel\ton\t0\t3\n"
    "stream\tmain\ton\t0\t3\n"
    "stream\tsystem\ton\t0\t3\n"
    "stream\tradio\ton\t0\t3\n"
    "stream\tevents\ton\t0\t3\n"
    "stream\tcp0\ton\t0\t3\n"
    "stream\tcp1\ton\t0\t3\n"
    "stream\tcp2\ton\t0\t3\n"
    "stream\tcp3\ton\t0\t3\n"
    "stream\tbt\ton\t0\t3\n"
    "stream\ttcp\ton\t0\t3\n"
    "misc\tmisc\ton\t0\t5\n"
    "snap\tgetprop\tcmd\t6\t0\tgetprop\n";

/* Event tag numbers and names ("NUMBER NAME (fields)"). */
const char kEventTags[] =
    "# event tag map: tag number, name, value description\n"
    "42 answer (to life the universe etc|3)\n"
    "2718 e (uptime|2|3)\n"
    "3000 boot_progress_start (time|2|3)\n"
    "3040 boot_progress_ams_ready (time|2|3)\n"
    "30001 am_finish_activity (User|1|5),(Token|1|5),(Task ID|1|5),(Component Name|3),(Reason|3)\n";

}  // namespace

SIM_MODEL(tabulo_files) {
    for (const char* path : {"/system/etc/tabulo.conf", "/system/etc/tabulo.conf.user"})
        if (server.read_file(path).empty()) server.write_file(path, kConfig);
    if (server.read_file("/system/etc/event-log-tags").empty())
        server.write_file("/system/etc/event-log-tags", kEventTags);
}
