/* unit_test.cpp -- benchtest's GB2312 conversion (against the C library's
 * iconv) and its item page lines. */
#include <iconv.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "benchtest/eng.h"
#include "benchtest/gbtext.h"
#include "tests/benchtest/gb.h"

namespace {

using gbtest::gb;

std::string conv(const std::string& utf8, size_t size = 256) {
    std::string out(size, 'X');
    size_t n = eng_utf8_to_gb(utf8.c_str(), out.data(), size);
    EXPECT_EQ(out[n], '\0');
    return out.substr(0, n);
}

TEST(GbText, ItemNamesAndScreenTextsMatchIconv) {
    for (const auto& def : eng_item_defs) EXPECT_EQ(conv(def.name), gb(def.name)) << def.name;
    for (const char* t : {"维拓工厂测试", "返回上级菜单", "通过: 相机键", "失败: 电源键", "未测试",
                          "设置接收频率: 87.5MHz", "弱信号,搜台超时", "、。"})
        EXPECT_EQ(conv(t), gb(t)) << t;
}

TEST(GbText, EveryTableEntryRoundTrips) {
    /* The table is sorted by code point, and every entry is found again. */
    for (int i = 1; i < eng_gb_table_size; i++) ASSERT_LT(eng_gb_table[i - 1].code_point, eng_gb_table[i].code_point);
    for (int i = 0; i < eng_gb_table_size; i++)
        ASSERT_EQ(eng_gb_code(eng_gb_table[i].code_point), eng_gb_table[i].gb);
    EXPECT_EQ(eng_gb_code(0x20AC), 0);  /* the euro sign is not in GB2312 */
}

TEST(GbText, OddInput) {
    struct {
        const char* in;
        size_t size;
        std::string want;
    } cases[] = {
        {"A\xE2\x82\xAC" "B", 256, "A?B"},     /* a character GB2312 lacks */
        {"A\xFF" "B", 256, "A?B"},             /* a byte no UTF-8 text holds */
        {"A\xE5\xB1", 256, "A?"},              /* cut short at the end */
        {"", 256, ""},
        {"AB", 2, "A"},                         /* room for one byte and the end */
    };
    for (auto& c : cases) EXPECT_EQ(conv(c.in, c.size), c.want) << c.in;
    /* A two-byte character never goes in half. */
    std::string screen = gb("屏幕");
    EXPECT_EQ(conv("A屏幕", 5), "A" + screen.substr(0, 2));
    EXPECT_EQ(conv("A屏幕", 4), "A" + screen.substr(0, 2));
    EXPECT_EQ(conv("A屏幕", 3), "A");
}

TEST(GbText, ConvertedOnceAndKept) {
    const char* a = eng_gb("听筒");
    EXPECT_EQ(a, eng_gb("听筒"));
    EXPECT_EQ(std::string(a), gb("听筒"));
}

TEST(ItemLine, LetterInByteThirty) {
    std::string key = gb("按键");
    struct {
        int result;
        char letter;
    } cases[] = {{ENG_FAIL, 'F'}, {ENG_PASS, 'P'}, {ENG_UNTESTED, 'P'}, {0x7FFFFFFF, 'P'}, {-1, 'P'}};
    for (auto& c : cases) {
        char line[ENG_LINE_SIZE];
        memset(line, 'X', sizeof line);
        eng_item_line(line, key.c_str(), c.result);
        EXPECT_EQ(strlen(line), 30u);
        EXPECT_EQ(line[29], c.letter) << c.result;
        EXPECT_EQ(std::string(line, key.size()), key);
        EXPECT_EQ(std::string(line + key.size(), 29 - key.size()), std::string(29 - key.size(), ' '));
    }
}

}  // namespace
