/* corelog.h -- the test programs' own log tag and priority.
 *
 * The core (main loop, report, modem channel) is shared by hwcheck and
 * benchtest, which log under different tags: hwcheck "FACTORY" at error
 * priority (the default), benchtest "BENCHTEST" at debug priority. The
 * program sets its tag once at start-up, before any thread starts.
 */
#pragma once

#include <sys/stat.h>  /* hw.h names struct stat */

#include "platform/hw.h"

/* Tag and priority of the program's own messages. */
void core_set_log(const char* tag, int priority);
const char* core_log_tag();
int core_log_priority();

/* One message under the program's tag. */
#define CORE_LOG(...) hw::log_print(core_log_priority(), core_log_tag(), __VA_ARGS__)
