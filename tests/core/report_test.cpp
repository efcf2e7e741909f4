/* Report lines and page size. */
#include <gtest/gtest.h>

#include <string>

#include "core/testcore.h"
#include "screen/ui.h"

namespace {

// The line is the label without its leading "- ", then ": " and a word picked by value. Value 7
// reads like RESULT_NA, so a number outside the known results shows as untested in white.
TEST(Report, LineDropsTheMarkerAndColoursTheWord) {
    struct { const char* label; uint32_t value; const char* text; int color; } cases[] = {
        {"- 充电", RESULT_PASS, "充电: 成功", COLOR_GREEN},
        {"- 充电", RESULT_FAIL, "充电: 失败", COLOR_RED},
        {"- 充电", RESULT_NA, "充电: 未测试", COLOR_WHITE},
        {"- HALL", 7, "HALL: 未测试", COLOR_WHITE},
        {"-", RESULT_PASS, ": 成功", COLOR_GREEN},
        {"", RESULT_PASS, ": 成功", COLOR_GREEN},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        char line[128];
        EXPECT_EQ(report_line(c.label, c.value, line, sizeof line), c.color);
        EXPECT_STREQ(line, c.text);
    }
    /* A label longer than the line buffer is cut, never overrun. */
    std::string longer = "- " + std::string(300, 'x');
    char line[128];
    report_line(longer.c_str(), RESULT_PASS, line, sizeof line);
    // 128 bytes hold 127 characters and the terminator, so the verdict word is cut off too.
    EXPECT_EQ(std::string(line), std::string(127, 'x'));
}

// A screen too short for a single report line gives 0, not a negative count.
TEST(Report, PageSizeFollowsTheScreenHeight) {
    EXPECT_EQ(report_page_size(854), 21);
    EXPECT_EQ(report_page_size(800), 19);
    EXPECT_EQ(report_page_size(115), 0);
}

}  // namespace
