/* main.cpp -- benchtest, the engineering test program: start page, full
 * phone test, single items, results, version, power-off. No arguments. */
#include "benchtest/eng.h"
#include "core/runrecord.h"
#include "platform/hw.h"

int main(int argc, char** argv) {
    core_set_log("BENCHTEST", hw::LOG_DEBUG);
    rr_run_start("benchtest", argc, argv);
    eng_start_page();
    return 0;
}
