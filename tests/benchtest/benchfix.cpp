/* benchfix.cpp -- see benchfix.h. */
#include "tests/benchtest/benchfix.h"
#include "tests/benchtest/gb.h"

#include <iconv.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "screen/font.h"
#include "screen/ggl.h"
#include "screen/ui.h"

namespace benchfix {

// Drives benchtest inside the simulator and reads back what it did, from three sources: the log,
// the screen shots and the results database. A test calls boot(), then launch(), then moves with
// key presses, waiting after each move for a log line. The log only grows, so the fixture keeps
// running totals of the lines it has waited for, and each wait asks for one more than the last.
// Screen checks redraw the expected text with the strip font and compare pixels, which is why text
// is first converted to GB2312.
const char* const kNames[20] = {
    "屏幕", "震动", "背光", "触摸屏", "手机回路", "扬声器", "存储卡", "加速度传感器", "光距离传感器", "前置摄像头",
    "后置摄像头", "按键", "充电", "耳机", "收音机", "无线网络", "蓝牙", "GPS定位", "SIM卡", "听筒",
};

std::string gb(const std::string& utf8) { return gbtest::gb(utf8); }

// Counts disagreement both ways: a glyph pixel not in the colour fg, and a pixel in that colour
// where no glyph pixel belongs. Columns stop at the end of the drawn text, and rows or columns
// outside the shot are skipped, so text wholly off the image gives 0 mismatches and 0 ink.
int strip_mismatches(const shot::Image& img, int x, int baseline, const std::string& gb_text, uint32_t fg,
                     int* ink) {
    ui_select_variant(&ui_variant_benchtest);
    if (font_init() != 0 || !font_strip()) return -1;
    const strip_font* f = font_strip();
    const int h = f->cell_height, top = baseline - f->ascent;
    std::vector<uint8_t> px;
    int end = shot::draw_alone(
        img.width, h, [&](GGLContext* gl) { return strip_font_draw(gl, f, x, f->ascent, gb_text.c_str()); }, &px);
    if (end < 0) return -1;
    int bad = 0, inked = 0;
    /* Only the text's own 30-pixel row (cell rows 8-37 hold every glyph),
     * less its first pixel row: the selection bar reaches one row into the
     * line below it. */
    for (int y = 9; y <= 37 && y < h; y++) {
        if (top + y < 0 || top + y >= img.height) continue;
        for (int px_x = x; px_x < end && px_x < img.width; px_x++) {
            // The reference is drawn on its own, so a nonzero fourth byte of the pixel (alpha)
            // marks ink whatever its colour.
            bool is_ink = px[(size_t(y) * img.width + px_x) * 4 + 3] != 0;
            bool is_fg = shot::near(img.at(px_x, top + y), fg);
            inked += is_ink;
            bad += is_ink != is_fg;
        }
    }
    if (ink) *ink = inked;
    return bad;
}

void BenchTest::boot(std::vector<std::string> scenario, double time_scale) {
    simtest::SimOptions o;
    o.scenario = std::move(scenario);
    o.time_scale = time_scale;
    o.root_name = root_name;
    sim = std::make_unique<simtest::SimFixture>(o);
    ASSERT_TRUE(sim->ok()) << sim->error();
}

// The totals restart here because they count lines of the current log; calling it needs a
// successful boot().
void BenchTest::launch() {
    prog = sim->start({"benchtest"});
    start_pages_ = 1;
    item_pages_ = 1;  /* install logs the page's lines once */
    verdicts_.clear();
    ASSERT_TRUE(logged("go to chosen_item", 1, 30)) << prog->output() << sim->log("BENCHTEST");
}

// Some tests call this at the end of each loop pass and the framework calls it again, so it must
// cope with both pointers already empty. The program goes before the simulator that started it.
void BenchTest::TearDown() {
    if (prog && prog->running()) prog->stop();
    prog.reset();
    sim.reset();
}

void BenchTest::key(int code) { ASSERT_EQ(sim->handsim({"key", std::to_string(code)}).status, 0); }

bool BenchTest::logged(const std::string& text, int n, double timeout_s) {
    char t[32];
    snprintf(t, sizeof t, "%g", timeout_s);
    return sim->handsim({"wait", text, "--count", std::to_string(n), "--timeout", t}).status == 0;
}

// Counts matches that do not overlap, as the search resumes after the whole match.
int BenchTest::count(const std::string& text) {
    std::string log = sim->log();
    int n = 0;
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) n++;
    return n;
}

void BenchTest::start_page(int downs) {
    for (int i = 0; i < downs; i++) key(K_DOWN);
    key(K_POWER);
}

void BenchTest::open_item_page() {
    start_page(1);
    ASSERT_TRUE(logged("install[20]", ++item_pages_)) << sim->log("BENCHTEST");
}

void BenchTest::choose_line(int from, int to) {
    // The page has 21 lines (0-20) and only the down key is used, so going up means wrapping
    // round: from 10 to 9, -1 % 21 is -1, plus 21 gives 20 presses. The same line gives 0.
    for (int i = 0; i < ((to - from) % 21 + 21) % 21; i++) key(K_DOWN);
    key(K_POWER);
}

bool BenchTest::wait_verdict(int item, double timeout_s) {
    // The closing bracket keeps item 1 from matching lines of item 16. The total goes up even when
    // the wait times out.
    return logged("waiting for item [" + std::to_string(item) + "]", ++verdicts_[item], timeout_s);
}

void BenchTest::resync() {
    start_pages_ = count("go to chosen_item");
    item_pages_ = count("install[20]");
    for (int i = 0; i <= 20; i++) verdicts_[i] = count("waiting for item [" + std::to_string(i) + "]");
}

bool BenchTest::wait_start_page(double timeout_s) { return logged("go to chosen_item", ++start_pages_, timeout_s); }

shot::Image BenchTest::screen() {
    shot::Image img;
    std::string file = sim->root() + "/.shot.png";
    if (sim->handsim({"shot", file}).status == 0) img.load(file);
    return img;
}

long BenchTest::item_end_pan() {
    auto item_page = [&](const shot::Image& img) { return shows(img, 0, 29, "手机测试", MENU_BLUE); };
    if (!wait_screen(item_page)) return -1;
    /* Pan numbers, not counts back from the page shown now: the item page
     * is drawn, then its line selected, in two flips, and the second may
     * come while the pages are looked at. */
    for (long n = pans() - 1; n >= 1; n--) {
        shot::Image img = screen_of_pan(n);
        if (img.width == 0) return -1;
        if (!item_page(img)) return n;
    }
    return -1;
}

shot::Image BenchTest::screen_of_pan(long n) {
    shot::Image img;
    std::string file = sim->root() + "/.shot-pan.png";
    if (sim->handsim({"shot", file, "--pan", std::to_string(n)}).status == 0) img.load(file);
    return img;
}

bool BenchTest::wait_pan_page(long first, const std::function<bool(const shot::Image&)>& pred, shot::Image* page,
                              double timeout_s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    // n moves on only once its page was asked for, so pages are examined in order without repeats.
    for (long n = first; std::chrono::steady_clock::now() <= end;) {
        if (pans() < n) {
            sim->handsim({"fb", "--wait-pans", std::to_string(n), "--timeout", "1"});
            continue;
        }
        shot::Image img = screen_of_pan(n++);
        if (img.width == 0) continue;   /* dropped from the history before it was looked at */
        if (pred(img)) {
            *page = std::move(img);
            return true;
        }
    }
    return false;
}

long BenchTest::pans() {
    auto r = sim->handsim({"fb"});
    size_t at = r.out.find("pans=");
    return at == std::string::npos ? -1 : atol(r.out.c_str() + at + 5);
}

bool BenchTest::wait_screen(const std::function<bool(const shot::Image&)>& pred, double timeout_s) {
    /* Real seconds: a count of flips would stretch the limit without bound
     * on a screen that flips seldom. */
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    do {
        // Read before the shot, so a flip that comes during the check ends the wait below at once
        // instead of being missed.
        long before = pans();
        if (pred(screen())) return true;
        /* Wait for the next flip (at most a second at a time). */
        sim->handsim({"fb", "--wait-pans", std::to_string(before + 1), "--timeout", "1"});
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool BenchTest::shows(const shot::Image& img, int x, int baseline, const std::string& utf8, uint32_t fg) {
    int ink = 0;
    int bad = strip_mismatches(img, x, baseline, gb(utf8), fg, &ink);
    /* Anti-aliasing never happens (monochrome font); allow a few stray pixels. */
    return bad >= 0 && ink > 20 && bad <= ink / 50;
}

int BenchTest::row(const std::string& utf8) {
    auto all = rows();
    auto it = all.find(utf8 == "result" ? utf8 : gb(utf8));
    return it == all.end() ? -1 : it->second;
}

// A database that cannot be opened or queried gives an empty map, which row() turns into -1. If a
// name occurs twice, the row with the higher id wins.
std::map<std::string, int> BenchTest::rows() {
    std::map<std::string, int> out;
    sqlite3* db = nullptr;
    std::string path = sim->path("/productinfo/benchtest.db");
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name, value FROM nativetest ORDER BY id", -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                // Read as a blob with its length, so the GB2312 bytes arrive unconverted.
                const void* name = sqlite3_column_blob(st, 0);
                int len = sqlite3_column_bytes(st, 0);
                out[std::string(static_cast<const char*>(name), size_t(len))] = sqlite3_column_int(st, 1);
            }
        }
        sqlite3_finalize(st);
    }
    // SQLite usually hands back a handle even when opening fails, so the close stands outside the
    // check.
    sqlite3_close(db);
    return out;
}

}  // namespace benchfix
