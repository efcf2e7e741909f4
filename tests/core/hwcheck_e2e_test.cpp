/* hwcheck end to end: the program against handsim, driven with `handsim key`,
 * checked through its log, the results database, the verdict file, the
 * modem's record and screenshots. Items are still placeholders that wait for
 * the softkeys: MENU (139) "成功", HOME (172) "失败", BACK (158) "返回". */
#include <gtest/gtest.h>
#include <png.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/simfixture.h"

namespace {

constexpr int KEY_DOWN = 114, KEY_UP = 115, KEY_POWER = 116, KEY_MENU = 139, KEY_HOME = 172,
              KEY_BACK = 158;
const char* const kDb = "/productinfo/benchtest.db";
const char* const kMainTitle = "register module  维拓工厂测试模式 ";

int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

class Hwcheck : public ::testing::Test {
protected:
    std::unique_ptr<simtest::SimFixture> sim;
    std::unique_ptr<simtest::Process> prog;

    void boot(std::vector<std::string> scenario = {}, double time_scale = 20) {
        simtest::SimOptions o;
        o.scenario = std::move(scenario);
        o.time_scale = time_scale;
        sim = std::make_unique<simtest::SimFixture>(o);
        ASSERT_TRUE(sim->ok()) << sim->error();
    }
    void launch() {
        prog = sim->start({"hwcheck"});
        ASSERT_TRUE(prog);
        ASSERT_TRUE(sim->wait_log(kMainTitle)) << prog->output();
    }
    void TearDown() override {
        if (prog && prog->running()) prog->stop();
    }

    int count(const std::string& text) { return count_of(sim->log("FACTORY"), text); }
    /* Until cond holds. Used where the program logs before it acts (the
     * verdict is written and the report drawn after their log lines); the
     * deadline only bounds a failure. */
    static bool eventually(const std::function<bool()>& cond, int timeout_ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (cond()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    /* Until text has been logged n times. The log has no event for the n-th
     * occurrence, so this re-reads it; the deadline only bounds a failure. */
    bool wait_count(const std::string& text, int n, int timeout_ms = 10000) {
        return eventually([&] { return count(text) >= n; }, timeout_ms);
    }
    /* Presses code until ack has been logged once more. A menu or softkey
     * wait empties the key queue when it starts, so a key that arrives just
     * before that is lost and is pressed again. */
    void key(int code, const std::string& ack) {
        int want = count(ack) + 1;
        for (int attempt = 0; attempt < 4; attempt++) {
            ASSERT_EQ(sim->handsim({"key", std::to_string(code)}).status, 0);
            if (wait_count(ack, want, 4000)) return;
        }
        FAIL() << "key " << code << " never gave '" << ack << "'\n" << sim->log("FACTORY");
    }
    /* Presses code until text has been logged n times in all. */
    void key_until(int code, const std::string& text, int n) {
        for (int attempt = 0; attempt < 4; attempt++) {
            ASSERT_EQ(sim->handsim({"key", std::to_string(code)}).status, 0);
            if (wait_count(text, n, 4000)) return;
        }
        FAIL() << "key " << code << " never gave '" << text << "' " << n << " times\n"
               << sim->log("FACTORY");
    }
    void menu(int code) { key(code, "ui_wait_key is " + std::to_string(code)); }
    /* Moves down n entries and selects; waits until label was chosen. */
    void choose(int downs, const std::string& label) {
        for (int i = 0; i < downs; i++) menu(KEY_DOWN);
        key(KEY_POWER, "chosen_item = " + label);
    }

    /* ---- database ---- */
    std::string db_path() { return sim->path(kDb); }
    void seed(const std::vector<std::pair<int, int>>& rows) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
        sqlite3_exec(db,
                     "CREATE TABLE IF NOT EXISTS nativetest(id INTEGER PRIMARY KEY, groupid "
                     "INTEGER,name VARCHAR(32),value INTEGER);",
                     nullptr, nullptr, nullptr);
        for (auto [name, value] : rows) {
            std::string sql = "INSERT INTO nativetest(groupid,name,value) VALUES(0,'" +
                              std::to_string(name) + "'," + std::to_string(value) + ");";
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        sqlite3_close(db);
    }
    void seed_all(int value, int from = 0, int to = 44) {
        std::vector<std::pair<int, int>> rows;
        for (int i = from; i < to; i++) rows.push_back({i, value});
        seed(rows);
    }
    /* The value of row name, or -1 without one; -2 when it is there twice. */
    int row(int name) {
        sqlite3* db = nullptr;
        int v = -1, n = 0;
        if (sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            std::string sql = "SELECT value FROM nativetest WHERE name='" + std::to_string(name) + "'";
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
                while (sqlite3_step(st) == SQLITE_ROW) {
                    v = sqlite3_column_int(st, 0);
                    n++;
                }
                sqlite3_finalize(st);
            }
        }
        sqlite3_close(db);
        return n > 1 ? -2 : v;
    }
    std::vector<int> rows(int from, int to) {
        std::vector<int> out;
        for (int i = from; i < to; i++) out.push_back(row(i));
        return out;
    }
    std::string verdict() { return sim->read_file("/productinfo/mmitest.txt"); }

    /* ---- screen ---- */
    /* Pixels of exactly (r, g, b) in text row `text_row` of a screenshot. */
    int pixels_in_row(int text_row, int r, int g, int b) {
        std::string file = sim->root() + "/shot.png";
        EXPECT_EQ(sim->handsim({"shot", file}).status, 0);
        png_image img = {};
        img.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_file(&img, file.c_str())) return -1;
        img.format = PNG_FORMAT_RGB;
        std::vector<unsigned char> px(PNG_IMAGE_SIZE(img));
        if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return -1;
        int n = 0;
        for (int y = 35 * text_row; y < 35 * (text_row + 1) && y < (int)img.height; y++)
            for (unsigned x = 0; x < img.width; x++) {
                const unsigned char* p = &px[(y * img.width + x) * 3];
                if (p[0] == r && p[1] == g && p[2] == b) n++;
            }
        return n;
    }
};

TEST_F(Hwcheck, BackIsIgnoredAtTheTopAndReturnsToTheLastChosenEntry) {
    boot();
    launch();
    key(KEY_BACK, "GO_BACK");  /* logged and ignored in the top menu */
    choose(1, "- 整机测试");   /* so the top menu was still there, on entry 0 */
    EXPECT_TRUE(sim->wait_log("register module - 整机测试"));
    menu(KEY_BACK);
    ASSERT_TRUE(wait_count(kMainTitle, 2));
    /* The top menu opens on the entry chosen last: selecting at once takes it. */
    key(KEY_POWER, "chosen_item = - 整机测试");
    EXPECT_EQ(count("chosen_item = - 整机测试"), 2);
    /* The branch was left with back, so it opens on its first entry again. */
    choose(1, "- 单项测试");
    EXPECT_EQ(count("chosen_item = - 自动测试"), 0);
}

TEST_F(Hwcheck, ItemResultIsRecordedOnceAtWholePhoneIndices) {
    boot();
    launch();
    choose(1, "- 整机测试");
    choose(1, "- 单项测试");
    /* "[main] " closes every chosen entry: two menus entered, then the item. */
    choose(0, "- 软件版本信息");
    key_until(KEY_MENU, "[main] \n", 3);
    EXPECT_EQ(row(22), 2);
    EXPECT_EQ(row(0), 0) << "whole-phone results never touch the PCBA rows";
    EXPECT_EQ(count("save_result: - 单项测试"), 1);

    /* The same result again writes nothing. */
    choose(0, "- 软件版本信息");
    key_until(KEY_MENU, "[main] \n", 4);
    EXPECT_EQ(count("save_result: - 单项测试"), 1);
    EXPECT_EQ(row(22), 2);

    /* A different one is written; back ("返回", untested) after a fail too. */
    choose(1, "- 按键");
    key_until(KEY_HOME, "[main] \n", 5);
    EXPECT_EQ(row(23), 1);
    EXPECT_EQ(count("save_result: - 单项测试"), 2);
    EXPECT_EQ(rows(0, 22), std::vector<int>(22, 0));
}

TEST_F(Hwcheck, StartupReadsResultsAndCleansBadRows) {
    boot();
    seed({{0, 7}, {1, 2}, {2, 1}, {25, 2}});
    launch();
    /* Row 0 held 7 and every row but 1, 2 and 25 was missing: all are 0 now. */
    EXPECT_EQ(row(0), 0);
    EXPECT_EQ(row(1), 2);
    EXPECT_EQ(row(2), 1);
    EXPECT_EQ(row(25), 2);
    EXPECT_EQ(row(43), 0);
    EXPECT_EQ(row(3), 0);
}

TEST_F(Hwcheck, AutoTestStopsAtTheFirstFailure) {
    boot();
    seed({{3, 2}, {5, 1}});
    launch();
    choose(0, "- PCBA测试");
    choose(0, "- 自动测试");
    /* "返回" is off during an automatic run: BACK must not end the item. */
    ASSERT_EQ(sim->handsim({"key", std::to_string(KEY_BACK)}).status, 0);
    key(KEY_MENU, "[auto_test] - 软件版本信息 result = 2");
    key(KEY_MENU, "[auto_test] - 按键 result = 2");
    key(KEY_HOME, "[auto_test] - 屏幕 result = 1");
    ASSERT_TRUE(wait_count("[main] \n", 2));  /* auto_test returned to the menu */
    EXPECT_EQ(count("result = 0"), 0);
    EXPECT_EQ(count("[auto_test] - 震动"), 0);
    EXPECT_EQ(rows(0, 7), (std::vector<int>{2, 2, 1, 2, 0, 1, 0}));
    EXPECT_EQ(rows(22, 44), std::vector<int>(22, 0));
}

TEST_F(Hwcheck, VerdictFileFollowsAllFortyFourResults) {
    struct {
        const char* what;
        std::vector<std::pair<int, int>> rows;
        std::string verdict;
    } cases[] = {
        {"all pass", {}, std::string("1") + std::string(7, '\0')},
        {"one whole-phone failure", {{43, 1}}, std::string("0") + std::string(7, '\0')},
        {"whole phone untested", {{22, 0}, {30, 0}}, std::string("0") + std::string(7, '\0')},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot();
        std::vector<std::pair<int, int>> all;
        for (int i = 0; i < 44; i++) {
            int v = 2;
            for (auto [n, val] : c.rows)
                if (n == i) v = val;
            all.push_back({i, v});
        }
        seed(all);
        sim->write_file("/productinfo/mmitest.txt", "stale verdict, longer than eight bytes");
        launch();
        choose(0, "- PCBA测试");
        choose(2, "- 测试报告");
        ASSERT_TRUE(sim->wait_log("[set_test_result_flag] count"));
        EXPECT_TRUE(eventually([&] { return verdict() == c.verdict; })) << verdict();
        sim->write_file("/productinfo/mmitest.txt", "");
        key(KEY_BACK, "[show_test_result] ret:0");
        ASSERT_TRUE(wait_count("[set_test_result_flag] count", 2));
        EXPECT_TRUE(eventually([&] { return verdict() == c.verdict; })) << "rewritten on leaving";
        prog->stop();
        prog.reset();
    }
}

TEST_F(Hwcheck, ReportPagesColoursAndScrollsOnATallScreen) {
    boot();
    seed({{0, 2}, {1, 1}});
    launch();
    choose(0, "- PCBA测试");
    choose(2, "- 测试报告");
    ASSERT_TRUE(sim->wait_log("[set_test_result_flag] count"));
    /* Row 2 "软件版本信息: 成功" in green, row 3 "按键: 失败" in red, row 4 in white. */
    EXPECT_TRUE(eventually([&] {
        return pixels_in_row(2, 0, 255, 0) > 100 && pixels_in_row(2, 255, 0, 0) == 0 &&
               pixels_in_row(3, 255, 0, 0) > 100 && pixels_in_row(4, 255, 255, 255) > 100 &&
               pixels_in_row(4, 0, 255, 0) == 0;
    }));

    /* 854 pixels: 21 lines a page, 22 items, so one step down and no more. */
    key(KEY_DOWN, "[show_test_result] ret:3");
    EXPECT_EQ(count("firstItem:1, offset:0"), 1);
    EXPECT_TRUE(eventually([&] { return pixels_in_row(2, 255, 0, 0) > 100; }))
        << "the failed item is now on top";
    key(KEY_DOWN, "[show_test_result] ret:3");
    EXPECT_EQ(count("firstItem:"), 1);
    key(KEY_UP, "[show_test_result] ret:4");
    EXPECT_EQ(count("firstItem:0, offset:0"), 1);
    key(KEY_UP, "[show_test_result] ret:4");
    EXPECT_EQ(count("firstItem:"), 2);
    key(KEY_BACK, "[show_test_result] ret:0");
}

TEST_F(Hwcheck, ReportRerunsFailedThenUntestedItems) {
    boot();
    /* Whole phone: every item passed except 2 and 5 failed, 3 and 21 untested. */
    std::vector<std::pair<int, int>> all;
    for (int i = 22; i < 44; i++) all.push_back({i, 2});
    all[2].second = 1;
    all[5].second = 1;
    all[3].second = 0;
    all[21].second = 0;
    seed(all);
    launch();
    choose(1, "- 整机测试");
    choose(2, "- 测试报告");
    key(KEY_HOME, "[show_test_result] ret:1");  /* "测失败项" */
    /* Both failed items run, the first failing again does not stop the second. */
    key(KEY_HOME, "[retest_failed_items] result=1");
    key(KEY_MENU, "[retest_failed_items] result=2");
    ASSERT_TRUE(wait_count("[set_test_result_flag] count", 2));
    EXPECT_EQ(count("[retest_failed_items] idx"), 22);
    EXPECT_EQ(row(24), 1);
    EXPECT_EQ(row(27), 2);

    ASSERT_TRUE(wait_count("[main] \n", 2));
    choose(0, "- 测试报告");  /* the branch menu opens on the report entry */
    key(KEY_MENU, "[show_test_result] ret:2");  /* "测未测项" */
    key(KEY_MENU, "[retest_na_items] result=2");
    key(KEY_MENU, "[retest_na_items] result=2");
    ASSERT_TRUE(wait_count("[set_test_result_flag] count", 4));
    EXPECT_EQ(count("[retest_na_items] result="), 2);
    EXPECT_EQ(rows(22, 44), (std::vector<int>{2, 2, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                              2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(rows(0, 22), std::vector<int>(22, 0));

    /* Nothing failed is left on the PCBA side: the rerun runs nothing and
     * still rewrites the verdict. */
    ASSERT_TRUE(wait_count("[main] \n", 3));
    menu(KEY_BACK);
    ASSERT_TRUE(wait_count(kMainTitle, 2));
    menu(KEY_UP);  /* the top menu opens on "- 整机测试" */
    key(KEY_POWER, "chosen_item = - PCBA测试");
    choose(2, "- 测试报告");
    key(KEY_HOME, "[show_test_result] ret:1");
    ASSERT_TRUE(wait_count("[set_test_result_flag] count", 6));
    EXPECT_EQ(count("[retest_failed_items] result="), 2);
}

TEST_F(Hwcheck, ModemStartupPerChannelCount) {
    struct {
        const char* what;
        std::vector<std::string> scenario;
        const char* until;  /* log text that ends the start-up thread */
        std::string sent;   /* commands the modem got, in order */
    } cases[] = {
        {"one channel", {"modem.count = 1"}, "get modem version[19]",
         "ch1 > AT\nch1 > AT+SFUN=2\nch1 > AT+CGMR\n"},
        {"two channels", {"modem.count = 2"}, "get modem version[19]",
         "ch1 > AT\nch1 > AT+SMMSWAP=0\nch1 > AT+SFUN=2\nch2 > AT+SFUN=2\nch1 > AT+CGMR\n"},
        {"second channel refuses", {"modem.count = 2", "modem.fault.ch2.sfun = error"},
         "at_rsp: ERROR",
         "ch1 > AT\nch1 > AT+SMMSWAP=0\nch1 > AT+SFUN=2\nch2 > AT+SFUN=2\n"},
        {"radio answers after the 30 s time-out", {"modem.count = 1", "modem.delay.sfun = 45000"},
         "select time out", "ch1 > AT\nch1 > AT+SFUN=2\n"},
        {"no modem", {"modem.count = 0"}, "get ro.modem.w.count = 0", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot(c.scenario);
        launch();
        ASSERT_TRUE(sim->wait_log(c.until)) << sim->log("FACTORY");
        /* The main thread is not held up by the modem. */
        choose(0, "- PCBA测试");
        std::string log = sim->handsim({"modem-log"}).out;
        std::string sent;
        for (size_t p = 0; p < log.size();) {
            size_t e = log.find('\n', p);
            std::string line = log.substr(p, e - p);
            if (line.find(" > ") != std::string::npos) sent += line + "\n";
            p = e == std::string::npos ? log.size() : e + 1;
        }
        EXPECT_EQ(sent, c.sent);
        prog->stop();
        prog.reset();
    }
}

TEST_F(Hwcheck, MissingChannelDeviceIsRetriedUntilItAppears) {
    /* 1000 s of handset time between attempts: a fast clock makes it 1 s. */
    boot({"modem.count = 2", "modem.devices = 1"}, 1000);
    launch();
    ASSERT_TRUE(sim->wait_log("open /dev/stty_w4 fd=-1"));
    choose(0, "- PCBA测试");  /* the menus work meanwhile */
    ASSERT_TRUE(sim->set("modem.devices", "2"));
    ASSERT_TRUE(sim->wait_log("get modem version[19]", 30)) << sim->log("FACTORY");
    EXPECT_NE(sim->handsim({"modem-log"}).out.find("ch2 > AT+SFUN=2"), std::string::npos);
}

TEST_F(Hwcheck, PowerOffEndsTheProgramThroughTheSimulator) {
    boot();
    launch();
    menu(KEY_UP);  /* wraps to "< 关闭手机" */
    key(KEY_POWER, "chosen_item = < 关闭手机");
    EXPECT_EQ(prog->wait(20000), 0);
    EXPECT_NE(sim->handsim({"events"}).out.find("poweroff"), std::string::npos);
}

}  // namespace
