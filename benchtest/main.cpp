/* main.cpp -- benchtest, the engineering test program: start page, full
 * phone test, single items, results, version, power-off. No arguments. */
#include "benchtest/eng.h"
#include "platform/hw.h"

int main() {
    core_set_log("BENCHTEST", hw::LOG_DEBUG);
    hw::set_tool_limit_ms(hw::ITEM_TOOL_LIMIT_MS);   /* an operator waits on every tool */
    eng_start_page();
    return 0;
}
