/* benchfix.h -- benchtest end to end against handsim.
 *
 * boot() starts the simulator, launch() starts benchtest and waits for its
 * start page. Every wait is on a line benchtest logs once it waits for a key
 * (wait_log with a count), so a key pressed after it is never lost. Screens
 * are read back with handsim shot and compared with text drawn in the strip
 * font by the toolkit's own code; results are read from the database.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/screen/shot.h"
#include "tests/support/simfixture.h"

namespace benchfix {

constexpr int K_DOWN = 114, K_UP = 115, K_POWER = 116, K_CAMERA = 212;
constexpr uint32_t WHITE = shot::rgb(255, 255, 255), RED = shot::rgb(255, 0, 0), GREEN = shot::rgb(0, 255, 0),
                   BLUE = shot::rgb(0, 0, 255),
                   MENU_BLUE = shot::rgb(64, 96, 255);

/* The item names as the sources spell them (UTF-8), in table order. */
extern const char* const kNames[20];
/* GB2312 bytes of a UTF-8 text, converted with the C library's iconv (a
 * converter independent of benchtest's own). */
std::string gb(const std::string& utf8);

/* Pixels of the text's row where the shot and the text drawn in the strip
 * font at (x, baseline) disagree (-1 when the font cannot be built); *ink gets the text's ink. */
int strip_mismatches(const shot::Image& img, int x, int baseline, const std::string& gb_text, uint32_t fg,
                     int* ink = nullptr);

class BenchTest : public ::testing::Test {
  protected:
    std::unique_ptr<simtest::SimFixture> sim;
    std::unique_ptr<simtest::Process> prog;
    /* The root's folder name boot() gives the fixture. */
    std::string root_name = "root";

    void boot(std::vector<std::string> scenario = {}, double time_scale = 20);
    /* Starts benchtest and waits for its start page. */
    void launch();
    void TearDown() override;

    void key(int code);
    /* Until text was logged n times in all (BENCHTEST and other tags). */
    bool logged(const std::string& text, int n = 1, double timeout_s = 20);
    int count(const std::string& text);
    /* Start page: moves down `downs` times and selects; waits for nothing. */
    void start_page(int downs);
    /* From the start page to the item page; waits until its lines are up. */
    bool wait_item_page(double timeout_s = 20) { return logged("install[20]", ++item_pages_, timeout_s); }
    void open_item_page();
    /* On the item page (opened on line `from`): selects line `to`. */
    void choose_line(int from, int to);
    /* Until the item waits for the operator's verdict (eng_handle_softkey)
     * once more than before. */
    bool wait_verdict(int item, double timeout_s = 20);
    /* Counts of the lines waited for, taken afresh from the log (after
     * something else, such as the operator script, drove the program). */
    void resync();
    /* Until the start page waits for a key again. */
    bool wait_start_page(double timeout_s = 20);

    shot::Image screen();
    /* After wait_item_page: once the item page is drawn, the pan number of
     * the item's last page, the newest kept page without the item page's
     * header; -1 when none is kept. */
    long item_end_pan();
    /* The page pan number n showed (as pans() counts them), while it is
     * kept (boot with "fb.history = N"); an empty image when it is not. */
    shot::Image screen_of_pan(long n);
    /* From pan number first on, each kept page as its pan comes (also while
     * the program goes on flipping), until pred holds for one, which is left
     * in *page; false after timeout_s. A page dropped from the history before
     * it was looked at is passed over. */
    bool wait_pan_page(long first, const std::function<bool(const shot::Image&)>& pred, shot::Image* page,
                       double timeout_s = 20);
    long pans();
    /* Until pred(screen) holds, checked after each flip (the item page logs
     * its lines before it draws them). */
    bool wait_screen(const std::function<bool(const shot::Image&)>& pred, double timeout_s = 60);
    bool shows(const shot::Image& img, int x, int baseline, const std::string& utf8, uint32_t fg);
    /* Database row of a UTF-8 item name ("result" too); -1 without a row. */
    int row(const std::string& utf8);
    /* name -> value of every row, names as stored (GB2312 bytes). */
    std::map<std::string, int> rows();

  private:
    int start_pages_ = 0;   /* "go to chosen_item" lines seen so far */
    int item_pages_ = 0;    /* item page lines ("install[20]") seen so far */
    std::map<int, int> verdicts_;  /* verdict waits seen so far, per item */
};

}  // namespace benchfix
