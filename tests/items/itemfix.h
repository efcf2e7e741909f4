/* itemfix.h -- a fixture for hwcheck's items end to end against handsim.
 *
 * boot() starts the simulator with scenario lines, launch() starts hwcheck
 * and waits for its top menu, open_item() walks the menus to an item and
 * selects it. From there a test looks at the screen (shows(), wait_shows()),
 * changes the simulated hardware (sim->set(), keys, touches) and ends the
 * item with a softkey (softkey()) or waits for it to end by itself
 * (wait_result()); row() reads the item's result from the database.
 *
 * Menus are walked by counting the program's flips (every menu move is one
 * flip), so no key is pressed before the program waits for it. Item screens
 * flip whenever their worker draws, so from there the fixture waits on what
 * the screen shows or on log lines, never on a count of flips.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/screen/shot.h"
#include "tests/support/simfixture.h"

namespace itemtest {

/* Key codes (K_ so that <linux/input.h> macros never replace them). */
constexpr int K_DOWN = 114, K_UP = 115, K_POWER = 116, K_MENU = 139, K_HOME = 172,
              K_BACK = 158, K_CAMERA = 212;
/* Softkeys of an item screen: MENU "成功", HOME "失败", BACK "返回". */
constexpr int SOFT_PASS = K_MENU, SOFT_FAIL = K_HOME, SOFT_BACK = K_BACK;

/* Palette colours as a 32-bit screen shows them. */
constexpr uint32_t WHITE = shot::rgb(255, 255, 255), RED = shot::rgb(255, 0, 0),
                   GREEN = shot::rgb(0, 255, 0), BLUE = shot::rgb(0, 0, 255), BLACK = 0,
                   TITLE_TEXT = shot::rgb(235, 214, 228);   /* title bar text */

/* Menu labels of the 22 items, in menu order (index = result index in the
 * PCBA branch; whole-phone results are index + 22). */
extern const char* const kItemLabels[22];
/* The index of an item's label; -1 when unknown. */
int item_index(const std::string& label);

class ItemTest : public ::testing::Test {
  protected:
    std::unique_ptr<simtest::SimFixture> sim;
    std::unique_ptr<simtest::Process> prog;
    /* The root's folder name boot() gives the fixture. */
    std::string root_name = "root";

    /* Starts handsim with these scenario lines ("name = value"). */
    void boot(std::vector<std::string> scenario = {}, double time_scale = 20);
    /* Starts hwcheck (extra environment entries "NAME=value") and waits
     * until its top menu waits for a key. */
    void launch(const std::vector<std::string>& env = {});
    void TearDown() override;

    /* From the top menu: the PCBA (phone = false) or whole-phone branch,
     * "- 单项测试", then the item with this label; returns once it was
     * chosen (logged). The item's screen follows on its own. */
    void open_item(const std::string& label, bool phone = false);
    /* From the top menu: starts the PCBA (phone = false) or whole-phone
     * branch's "- 自动测试"; returns once it was chosen (logged). */
    void start_auto_run(bool phone = false);
    /* From a branch's menu: BACK, and until the top menu is shown. */
    bool back_to_top_menu(double timeout_s = 20);
    /* Like wait_back_in_menu, for an entry of the top menu. */
    bool wait_back_in_top_menu(int mark, double timeout_s = 30);
    /* From the top menu: the entry downs places below the first, whose
     * label is given ("- 校准信息" is 3); returns once it was chosen. */
    void open_top_entry(const std::string& label, int downs);
    /* Back in an item menu after an item ended (wait_back_in_menu or
     * softkey): chooses the entry the menu still has selected, the item
     * just run, again. */
    void reopen_item(const std::string& label);
    /* Presses a key (code) now, without waiting for anything. */
    void key(int code);
    /* Until the softkey bar with "返回" is shown: the softkey wait has begun,
     * so a key pressed now is taken (call it after wait_title: the menu's
     * bar is gone once the item cleared the screen). */
    bool wait_softkeys(double timeout_s = 20);
    /* Waits for the softkey bar, presses a softkey and waits until the item
     * has ended and the menu waits again (save_result is logged when it
     * records a result). */
    void softkey(int code);
    /* Waits until the item ended by itself (its worker pushed a result)
     * and the menu is back; false after timeout_s. mark is menu_mark()
     * taken before whatever ends the item (a scenario change, a touch):
     *   int m = menu_mark(); sim->set("battery.voltage", "4000");
     *   ASSERT_TRUE(wait_back_in_menu(m)); */
    int menu_mark();
    bool wait_back_in_menu(int mark, double timeout_s = 30);
    /* After open_item or reopen_item: until the item chosen there has ended
     * by itself and its menu is back; false after timeout_s. The mark is the
     * one the item was chosen at, read from the log, so an item that ends
     * before the caller looks is still waited for rightly. */
    bool wait_item_ended(double timeout_s = 30);

    /* ---- screen ---- */
    shot::Image screen();   /* the displayed page now */
    /* The page pan number n showed (as pans() counts them), while it is
     * kept (boot with "fb.history = N"). */
    shot::Image screen_of_pan(long n);
    /* After wait_back_in_menu: the pan number of the item's last page, the
     * newest kept page without the item menu's title; -1 when none is kept. */
    long item_end_pan();
    /* The newest kept page for which pred holds: its pan number, or -1 when
     * no kept page does. The page is left in *page. */
    long kept_pan(const std::function<bool(const shot::Image&)>& pred, shot::Image* page = nullptr);
    /* text drawn at text row/column in colour fg (in the toolkit's font). */
    bool shows(const shot::Image& img, int row, int col, const std::string& text, uint32_t fg);
    /* The same at pixel x and text baseline y (the title's is 49). */
    bool shows_at(const shot::Image& img, int x, int baseline, const std::string& text, uint32_t fg);
    bool shows(int row, int col, const std::string& text, uint32_t fg) {
        return shows(screen(), row, col, text, fg);
    }
    /* Until the screen shows it (checked after each flip); false after timeout_s. */
    bool wait_shows(int row, int col, const std::string& text, uint32_t fg, double timeout_s = 20);
    /* Until pred(screen) holds (checked after each flip); false after timeout_s. */
    bool wait_screen(const std::function<bool(const shot::Image&)>& pred, double timeout_s = 20);
    /* Until the title bar shows label. */
    bool wait_title(const std::string& label, double timeout_s = 20);

    /* ---- log and results ---- */
    /* Until text was logged n times in all (handsim wait --count). */
    bool logged(const std::string& text, int n = 1, double timeout_s = 20);
    int count(const std::string& text, const std::string& tag = "FACTORY");
    /* Database value of result row name (0..43), -1 without a row. */
    int row(int name);
    /* The number of pans served so far. */
    long pans();

  private:
    long menu_pans_ = 0;   /* pans after which the current menu waits */
    int chosen_mark_ = 0;  /* "[main] " lines logged before the last chosen entry */
    void settle(long more);
    void press_in_menu(int code, long flips);
    void choose(int downs, const std::string& label, long flips);
};

}  // namespace itemtest
