/* itemfix.cpp -- the item fixture: boot, menus, screen and results. */
#include "tests/items/itemfix.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>


namespace itemtest {

const char* const kItemLabels[22] = {
    "- 软件版本信息", "- 按键",       "- 屏幕",       "- 震动",   "- 背光",         "- 触摸屏",
    "- 手机回路",     "- 存储卡",     "- 加速度传感器", "- 光距离传感器", "- 前置摄像头", "- 后置摄像头",
    "- 充电",         "- RTC时钟",    "- 耳机",       "- 收音机", "- 蓝牙",         "- WIFI无线网络",
    "- GPS定位",      "- SIM卡",      "- 听筒",       "- HALL",
};

int item_index(const std::string& label) {
    for (int i = 0; i < 22; i++)
        if (label == kItemLabels[i]) return i;
    return -1;
}

namespace {
const char* const kMainTitle = "register module  维拓工厂测试模式 ";
/* Flips from a key press to the next key wait in the menus. */
constexpr long kStartFlips = 3;   /* framebuffer set-up, empty screen, top menu */
constexpr long kMoveFlips = 1;    /* a menu selection moves */
constexpr long kMenuFlips = 2;    /* a menu is left for a sub-menu and that one shown */

int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

/* The "[main] " lines logged before the n-th line that holds chosen. */
int mark_before(const std::string& log, const std::string& chosen, int n) {
    size_t at = std::string::npos;
    for (size_t p = log.find(chosen); p != std::string::npos && n > 0; p = log.find(chosen, p + 1), n--) at = p;
    return at == std::string::npos ? 0 : count_of(log.substr(0, at), "[main] \n");
}
}  // namespace

void ItemTest::boot(std::vector<std::string> scenario, double time_scale) {
    simtest::SimOptions o;
    o.scenario = std::move(scenario);
    o.time_scale = time_scale;
    o.root_name = root_name;
    sim = std::make_unique<simtest::SimFixture>(o);
    ASSERT_TRUE(sim->ok()) << sim->error();
    menu_pans_ = 0;
}

void ItemTest::launch(const std::vector<std::string>& env) {
    prog = sim->start({"hwcheck"}, env);
    ASSERT_TRUE(prog);
    ASSERT_TRUE(logged(kMainTitle)) << prog->output() << sim->log();
    settle(kStartFlips);
}

void ItemTest::TearDown() {
    if (prog && prog->running()) prog->stop();
}

void ItemTest::settle(long more) {
    menu_pans_ += more;
    auto r = sim->handsim({"fb", "--wait-pans", std::to_string(menu_pans_), "--timeout", "30"});
    ASSERT_EQ(r.status, 0) << r.err << r.out << "\n" << sim->log("FACTORY");
}

void ItemTest::press_in_menu(int code, long flips) {
    ASSERT_EQ(sim->handsim({"key", std::to_string(code)}).status, 0);
    settle(flips);
}

void ItemTest::choose(int downs, const std::string& label, long flips) {
    /* A negative count moves up, wrapping from the first entry to the last. */
    for (int i = 0; i < downs; i++) press_in_menu(K_DOWN, kMoveFlips);
    for (int i = 0; i < -downs; i++) press_in_menu(K_UP, kMoveFlips);
    int n = count("chosen_item = " + label) + 1;
    if (flips > 0) {
        press_in_menu(K_POWER, flips);
    } else {
        key(K_POWER);
    }
    ASSERT_TRUE(logged("chosen_item = " + label, n)) << sim->log("FACTORY");
    chosen_mark_ = mark_before(sim->log("FACTORY"), "chosen_item = " + label, n);
}

void ItemTest::open_item(const std::string& label, bool phone) {
    int index = item_index(label);
    ASSERT_GE(index, 0) << "no item " << label;
    choose(phone ? 1 : 0, phone ? "- 整机测试" : "- PCBA测试", kMenuFlips);
    choose(1, "- 单项测试", kMenuFlips);
    /* The item menu wraps around: items in its second half are nearer
     * going up from the first. */
    choose(index <= 11 ? index : index - 22, label, 0);
}

void ItemTest::start_auto_run(bool phone) {
    choose(phone ? 1 : 0, phone ? "- 整机测试" : "- PCBA测试", kMenuFlips);
    choose(0, "- 自动测试", 0);
}

bool ItemTest::back_to_top_menu(double timeout_s) {
    key(K_BACK);
    if (!wait_title(" 维拓工厂测试模式 ", timeout_s)) return false;
    menu_pans_ = pans();
    return true;
}

bool ItemTest::wait_back_in_top_menu(int mark, double timeout_s) {
    if (!logged("[main] \n", mark + 1, timeout_s)) return false;
    if (!wait_title(" 维拓工厂测试模式 ", timeout_s)) return false;
    menu_pans_ = pans();
    return true;
}
void ItemTest::open_top_entry(const std::string& label, int downs) { choose(downs, label, 0); }

void ItemTest::reopen_item(const std::string& label) { choose(0, label, 0); }

void ItemTest::key(int code) { ASSERT_EQ(sim->handsim({"key", std::to_string(code)}).status, 0); }

bool ItemTest::wait_softkeys(double timeout_s) {
    return wait_screen(
        [&](const shot::Image& img) { return shows_at(img, img.width - 72, img.height - 8, "返回", TITLE_TEXT); },
        timeout_s);
}

void ItemTest::softkey(int code) {
    ASSERT_TRUE(wait_softkeys()) << sim->log("FACTORY");
    int mark = menu_mark();
    key(code);
    ASSERT_TRUE(wait_back_in_menu(mark)) << sim->log("FACTORY");
}

/* "[main] " closes every chosen entry once it returned: the main loop then
 * shows the module's menu again. */
int ItemTest::menu_mark() { return count("[main] \n"); }

bool ItemTest::wait_back_in_menu(int mark, double timeout_s) {
    if (!logged("[main] \n", mark + 1, timeout_s)) return false;
    /* The item module's menu (its title) is shown once it waits for a key. */
    if (!wait_title("- 单项测试", timeout_s)) return false;
    menu_pans_ = pans();
    return true;
}

bool ItemTest::wait_item_ended(double timeout_s) { return wait_back_in_menu(chosen_mark_, timeout_s); }

shot::Image ItemTest::screen() {
    shot::Image img;
    std::string file = sim->root() + "/.handsim/itemtest-shot.png";
    auto r = sim->handsim({"shot", file});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string err;
    EXPECT_TRUE(img.load(file, &err)) << err;
    return img;
}

namespace {
/* handsim shot FILE --pan n into img; false when that page is not kept. */
bool shot_pan(simtest::SimFixture& sim, long n, shot::Image* img, std::string* err) {
    std::string file = sim.root() + "/.handsim/itemtest-shot-pan.png";
    auto r = sim.handsim({"shot", file, "--pan", std::to_string(n)});
    if (r.status != 0) {
        *err = r.err + r.out;
        return false;
    }
    return img->load(file, err);
}
}  // namespace

shot::Image ItemTest::screen_of_pan(long n) {
    shot::Image img;
    std::string err;
    EXPECT_TRUE(shot_pan(*sim, n, &img, &err)) << err;
    return img;
}

namespace {
/* From pan `from` back, the newest kept page for which pred holds: its pan
 * number (the page left in *page), or -1 when no kept page does. Pan
 * numbers, not counts back from the page shown now: the program may flip
 * again while the pages are looked at. */
long newest_pan(simtest::SimFixture& sim, long from, const std::function<bool(const shot::Image&)>& pred,
                shot::Image* page) {
    for (long n = from;; n--) {
        shot::Image img;
        std::string err;
        if (!shot_pan(sim, n, &img, &err)) return -1;
        if (pred(img)) {
            if (page) *page = std::move(img);
            return n;
        }
    }
}
}  // namespace

long ItemTest::item_end_pan() {
    return newest_pan(*sim, pans() - 1,
                      [&](const shot::Image& img) { return !shows_at(img, 0, 49, "- 单项测试", TITLE_TEXT); }, nullptr);
}

long ItemTest::kept_pan(const std::function<bool(const shot::Image&)>& pred, shot::Image* page) {
    return newest_pan(*sim, pans(), pred, page);
}

bool ItemTest::shows_at(const shot::Image& img, int x, int baseline, const std::string& text, uint32_t fg) {
    int ink = 0;
    int bad = shot::text_mismatches(img, x, baseline, text.c_str(), fg, &ink);
    return bad >= 0 && ink > 0 && bad * 50 <= ink;   /* within 2% of the ink (16-bit rounding) */
}

bool ItemTest::shows(const shot::Image& img, int row, int col, const std::string& text, uint32_t fg) {
    return shows_at(img, 18 * col, 35 * row + 34, text, fg);
}

bool ItemTest::wait_screen(const std::function<bool(const shot::Image&)>& pred, double timeout_s) {
    /* The time-out is real time: a program that keeps flipping must not
     * stretch it. */
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        long before = pans();
        if (pred(screen())) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        /* Wait for the next flip (at most a second at a time). */
        sim->handsim({"fb", "--wait-pans", std::to_string(before + 1), "--timeout", "1"});
    }
}

bool ItemTest::wait_shows(int row, int col, const std::string& text, uint32_t fg, double timeout_s) {
    return wait_screen([&](const shot::Image& img) { return shows(img, row, col, text, fg); }, timeout_s);
}

bool ItemTest::wait_title(const std::string& label, double timeout_s) {
    return wait_screen([&](const shot::Image& img) { return shows_at(img, 0, 49, label, TITLE_TEXT); },
                       timeout_s);
}

bool ItemTest::logged(const std::string& text, int n, double timeout_s) {
    char t[32];
    snprintf(t, sizeof t, "%g", timeout_s);
    return sim->handsim({"wait", text, "--count", std::to_string(n), "--timeout", t},
                        static_cast<int>(timeout_s * 1000) + 30000)
               .status == 0;
}

int ItemTest::count(const std::string& text, const std::string& tag) { return count_of(sim->log(tag), text); }

int ItemTest::row(int name) {
    sqlite3* db = nullptr;
    int v = -1;
    std::string path = sim->path("/productinfo/benchtest.db");
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM nativetest WHERE name=?", -1, &st, nullptr) == SQLITE_OK) {
            std::string n = std::to_string(name);
            sqlite3_bind_text(st, 1, n.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int(st, 0);
            sqlite3_finalize(st);
        }
    }
    sqlite3_close(db);
    return v;
}

long ItemTest::pans() {
    auto r = sim->handsim({"fb"});
    size_t at = r.out.find("pans=");
    return at == std::string::npos ? -1 : atol(r.out.c_str() + at + 5);
}

}  // namespace itemtest
