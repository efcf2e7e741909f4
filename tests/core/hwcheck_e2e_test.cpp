/* hwcheck end to end: the program against handsim, driven with `handsim key`,
 * checked through its log, the results database, the verdict file, the
 * modem's record and screenshots. The items used here draw their screen once
 * and wait for the softkeys (software version, vibrator, backlight), or have
 * their own flip counts (keys, screen colours): MENU (139) "成功", HOME (172)
 * "失败", BACK (158) "返回".
 *
 * Keys are pressed only while the program waits for them. Every menu and
 * softkey wait of the toolkit first empties the key queue and then draws its
 * screen (one flip); the program then blocks. So each step presses a key and
 * waits, with `handsim fb --wait-pans`, for the exact number of flips that
 * lead to the next wait; a key is never lost and never pressed twice. Log
 * lines travel on their own connection, so they are awaited with
 * `handsim wait --count N` rather than read at once. */
#include <gtest/gtest.h>
#include <png.h>
#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <string>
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

/* Flips from a key press to the next key wait (see the top of the file). */
constexpr int kStartFlips = 3;    /* framebuffer set-up, empty screen, top menu */
constexpr int kMoveFlips = 1;     /* a menu selection moves */
constexpr int kMenuFlips = 2;     /* a menu is left (back or a sub-menu) and the next shown */
constexpr int kScreenFlips = 3;   /* a menu is left for an item or the report, and its bar */
constexpr int kNextFlips = 2;     /* an item ends, the next item (or page) and its bar */
constexpr int kReturnFlips = 1;   /* an item or the report ends, the menu is shown */
constexpr int kBarFlips = 1;      /* the report waits again without a redraw */
constexpr int kColourFlips = 6;   /* the screen colours item: five colours, then its bar */

class Hwcheck : public ::testing::Test {
protected:
    std::unique_ptr<simtest::SimFixture> sim;
    std::unique_ptr<simtest::Process> prog;
    int pans = 0;  /* flips the program has made once it waits for the next key */

    void boot(std::vector<std::string> scenario = {}, double time_scale = 20) {
        simtest::SimOptions o;
        o.scenario = std::move(scenario);
        o.time_scale = time_scale;
        sim = std::make_unique<simtest::SimFixture>(o);
        ASSERT_TRUE(sim->ok()) << sim->error();
        pans = 0;
    }
    void launch() {
        prog = sim->start({"hwcheck"});
        ASSERT_TRUE(prog);
        ASSERT_TRUE(logged(kMainTitle)) << prog->output();
        settle(kStartFlips);
    }
    void TearDown() override {
        if (prog && prog->running()) prog->stop();
    }

    /* Until the program made `flips` more flips: it then waits for a key. */
    void settle(int flips) {
        pans += flips;
        auto r = sim->handsim({"fb", "--wait-pans", std::to_string(pans), "--timeout", "30"});
        ASSERT_EQ(r.status, 0) << r.err << r.out << "\n" << sim->log("FACTORY");
    }
    /* Presses code, then settles after the flips it leads to. */
    void press(int code, int flips) {
        ASSERT_EQ(sim->handsim({"key", std::to_string(code)}).status, 0);
        settle(flips);
    }
    /* Until text has been logged n times in all (an event wait). */
    bool logged(const std::string& text, int n = 1, double timeout_s = 20) {
        char t[32];
        snprintf(t, sizeof t, "%g", timeout_s);
        return sim->handsim({"wait", text, "--count", std::to_string(n), "--timeout", t},
                            static_cast<int>(timeout_s * 1000) + 30000)
                   .status == 0;
    }
    /* Occurrences of text in the log so far; meaningful after logged(). */
    int count(const std::string& text) { return count_of(sim->log("FACTORY"), text); }

    /* Moves down `downs` entries and selects one that opens a sub-menu
     * (flips = kMenuFlips) or a screen with softkeys (kScreenFlips). */
    void choose(int downs, const std::string& label, int flips) {
        for (int i = 0; i < downs; i++) press(KEY_DOWN, kMoveFlips);
        int n = count("chosen_item = " + label) + 1;
        press(KEY_POWER, flips);
        ASSERT_TRUE(logged("chosen_item = " + label, n)) << sim->log("FACTORY");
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
    press(KEY_BACK, 0);  /* logged and ignored in the top menu: nothing is redrawn */
    ASSERT_TRUE(logged("GO_BACK"));
    choose(1, "- 整机测试", kMenuFlips);  /* so the top menu was still there, on entry 0 */
    ASSERT_TRUE(logged("register module - 整机测试"));
    press(KEY_BACK, kMenuFlips);
    ASSERT_TRUE(logged(kMainTitle, 2));
    /* The top menu opens on the entry chosen last: selecting at once takes it. */
    choose(0, "- 整机测试", kMenuFlips);
    /* The branch was left with back, so it opens on its first entry again. */
    choose(1, "- 单项测试", kMenuFlips);
    EXPECT_EQ(count("chosen_item = - 自动测试"), 0);
    EXPECT_EQ(count("chosen_item = - 整机测试"), 2);
}

TEST_F(Hwcheck, ItemResultIsRecordedOnceAtWholePhoneIndices) {
    boot();
    launch();
    choose(1, "- 整机测试", kMenuFlips);
    choose(1, "- 单项测试", kMenuFlips);
    /* "[main] " closes every chosen entry: two menus entered, then the item. */
    choose(0, "- 软件版本信息", kScreenFlips);
    press(KEY_MENU, kReturnFlips);
    ASSERT_TRUE(logged("save_result: - 单项测试"));
    EXPECT_EQ(row(22), 2);
    EXPECT_EQ(row(0), 0) << "whole-phone results never touch the PCBA rows";

    /* The same result again writes nothing. */
    choose(0, "- 软件版本信息", kScreenFlips);
    press(KEY_MENU, kReturnFlips);
    ASSERT_TRUE(logged("[main] \n", 4));
    EXPECT_EQ(count("save_result: - 单项测试"), 1);
    EXPECT_EQ(row(22), 2);

    /* A different one is written. */
    choose(3, "- 震动", kScreenFlips);
    press(KEY_HOME, kReturnFlips);
    ASSERT_TRUE(logged("save_result: - 单项测试", 2));
    EXPECT_EQ(row(25), 1);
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
    choose(0, "- PCBA测试", kMenuFlips);
    choose(0, "- 自动测试", kScreenFlips);
    /* "返回" is off during an automatic run: BACK must not end the item. */
    press(KEY_BACK, 0);
    /* The key item draws its list and waits for keys (no softkey bar); each
     * new key redraws it, and the sixth also draws its verdict, after which
     * the screen colours run. */
    press(KEY_MENU, 1);
    ASSERT_TRUE(logged("[auto_test] - 软件版本信息 result = 2"));
    for (int code : {KEY_DOWN, KEY_UP, KEY_POWER, KEY_MENU, KEY_BACK}) press(code, 1);
    press(KEY_HOME, 2 + kColourFlips);
    ASSERT_TRUE(logged("[auto_test] - 按键 result = 2"));
    press(KEY_HOME, kReturnFlips);  /* the failure ends the run: back to the menu */
    ASSERT_TRUE(logged("[auto_test] - 屏幕 result = 1"));
    ASSERT_TRUE(logged("[main] \n", 2));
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
        choose(0, "- PCBA测试", kMenuFlips);
        /* The verdict is written before the report page is shown. */
        choose(2, "- 测试报告", kScreenFlips);
        EXPECT_EQ(verdict(), c.verdict);
        sim->write_file("/productinfo/mmitest.txt", "");
        press(KEY_BACK, kReturnFlips);  /* and again before the menu comes back */
        ASSERT_TRUE(logged("[show_test_result] ret:0"));
        EXPECT_EQ(verdict(), c.verdict) << "rewritten on leaving";
        prog->stop();
        prog.reset();
    }
}

TEST_F(Hwcheck, ReportPagesColoursAndScrollsOnATallScreen) {
    boot();
    seed({{0, 2}, {1, 1}});
    launch();
    choose(0, "- PCBA测试", kMenuFlips);
    choose(2, "- 测试报告", kScreenFlips);
    /* Row 2 "软件版本信息: 成功" in green, row 3 "按键: 失败" in red, row 4 in white. */
    EXPECT_GT(pixels_in_row(2, 0, 255, 0), 100);
    EXPECT_EQ(pixels_in_row(2, 255, 0, 0), 0);
    EXPECT_GT(pixels_in_row(3, 255, 0, 0), 100);
    EXPECT_GT(pixels_in_row(4, 255, 255, 255), 100);
    EXPECT_EQ(pixels_in_row(4, 0, 255, 0), 0);

    /* 854 pixels: 21 lines a page, 22 items, so one step down and no more. */
    press(KEY_DOWN, kNextFlips);
    ASSERT_TRUE(logged("firstItem:1, offset:0"));
    EXPECT_GT(pixels_in_row(2, 255, 0, 0), 100) << "the failed item is now on top";
    press(KEY_DOWN, kBarFlips);
    ASSERT_TRUE(logged("[show_test_result] ret:3", 2));
    EXPECT_EQ(count("firstItem:"), 1);
    press(KEY_UP, kNextFlips);
    ASSERT_TRUE(logged("firstItem:0, offset:0"));
    press(KEY_UP, kBarFlips);
    ASSERT_TRUE(logged("[show_test_result] ret:4", 2));
    EXPECT_EQ(count("firstItem:"), 2);
    press(KEY_BACK, kReturnFlips);
    ASSERT_TRUE(logged("[show_test_result] ret:0"));
}

TEST_F(Hwcheck, ReportRerunsFailedThenUntestedItems) {
    boot();
    /* Whole phone: every item passed except 3 and 4 failed, 0 and 2 untested. */
    std::vector<std::pair<int, int>> all;
    for (int i = 22; i < 44; i++) all.push_back({i, 2});
    all[3].second = 1;
    all[4].second = 1;
    all[0].second = 0;
    all[2].second = 0;
    seed(all);
    launch();
    choose(1, "- 整机测试", kMenuFlips);
    choose(2, "- 测试报告", kScreenFlips);
    press(KEY_HOME, kNextFlips);  /* "测失败项": the first failed item */
    /* Both failed items run, the first failing again does not stop the second. */
    press(KEY_HOME, kNextFlips);
    press(KEY_MENU, kReturnFlips);
    ASSERT_TRUE(logged("[retest_failed_items] result=2"));
    ASSERT_TRUE(logged("[set_test_result_flag] count", 2));
    EXPECT_EQ(count("[retest_failed_items] idx"), 22);
    EXPECT_EQ(count("[retest_failed_items] result=1"), 1);
    EXPECT_EQ(row(25), 1);
    EXPECT_EQ(row(26), 2);

    choose(0, "- 测试报告", kScreenFlips);  /* the branch menu opens on the report entry */
    press(KEY_MENU, kNextFlips);  /* "测未测项": the software version first */
    press(KEY_MENU, kColourFlips);  /* then the screen colours */
    press(KEY_MENU, kReturnFlips);
    ASSERT_TRUE(logged("[retest_na_items] result=2", 2));
    ASSERT_TRUE(logged("[set_test_result_flag] count", 4));
    EXPECT_EQ(rows(22, 44), (std::vector<int>{2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                              2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(rows(0, 22), std::vector<int>(22, 0));

    /* Nothing failed is left on the PCBA side: the rerun runs nothing and
     * still rewrites the verdict. */
    press(KEY_BACK, kMenuFlips);
    press(KEY_UP, kMoveFlips);  /* the top menu opens on "- 整机测试" */
    choose(0, "- PCBA测试", kMenuFlips);
    choose(2, "- 测试报告", kScreenFlips);
    sim->write_file("/productinfo/mmitest.txt", "");
    press(KEY_HOME, kReturnFlips);
    ASSERT_TRUE(logged("[show_test_result] ret:1", 2));
    ASSERT_TRUE(logged("[set_test_result_flag] count", 6));
    EXPECT_EQ(count("[retest_failed_items] result="), 2);
    EXPECT_EQ(verdict(), std::string("0") + std::string(7, '\0'));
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
        choose(0, "- PCBA测试", kMenuFlips);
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
    choose(0, "- PCBA测试", kMenuFlips);  /* the menus work meanwhile */
    ASSERT_TRUE(sim->set("modem.devices", "2"));
    /* The first command goes out once every channel is open. What follows
     * runs on the same fast clock (5 s of time-out are 5 ms here), so the
     * rest of the start-up is left to ModemStartupPerChannelCount. */
    auto r = sim->handsim({"modem-log", "--wait", "ch1 > AT", "--timeout", "30"});
    ASSERT_EQ(r.status, 0) << r.err << sim->log("FACTORY");
    std::string log = sim->log("FACTORY");
    const std::string open_line = "open /dev/stty_w4 fd=", failed = open_line + "-1";
    size_t opened = log.find(open_line);
    while (opened != std::string::npos && log.compare(opened, failed.size(), failed) == 0)
        opened = log.find(open_line, opened + 1);
    EXPECT_NE(opened, std::string::npos) << "the missing device was opened on a later try\n" << log;
}

TEST_F(Hwcheck, PowerOffEndsTheProgramThroughTheSimulator) {
    boot();
    launch();
    press(KEY_UP, kMoveFlips);  /* wraps to "< 关闭手机" */
    ASSERT_EQ(sim->handsim({"key", std::to_string(KEY_POWER)}).status, 0);
    ASSERT_TRUE(logged("chosen_item = < 关闭手机"));
    EXPECT_EQ(prog->wait(20000), 0);
    EXPECT_NE(sim->handsim({"events"}).out.find("poweroff"), std::string::npos);
}

}  // namespace
