/* ui.h -- the test programs' screen: title bar, text grid, menus, softkeys.
 *
 * The whole toolkit API: framebuffer (screen/fb.h), fonts (screen/font.h),
 * keys (screen/input.h) and the fixed layout below. Two variants share one
 * core and are chosen once, before ui_init:
 *  - hwcheck (default): UTF-8 glyph font, rows 35 and columns 18 pixels, a
 *    64-pixel title bar, a 51-pixel softkey bar, palette colours, tag "FACTORY";
 *  - benchtest: GB2312 strip font, rows 30 and columns 20, header lines above
 *    the menu and no bars, key mapping from recvkey settings, tag "BENCHTEST".
 *
 * Callers draw, then call fb_flip to show the frame. Locks: the ui lock (menu
 * state and the menu's drawing), the softkey lock (softkey codes) and the key
 * queue lock; none is taken inside another. Drawing primitives serialise among
 * themselves with a short leaf lock (see fb.h).
 */
#pragma once

#include "screen/fb.h"
#include "screen/font.h"
#include "screen/input.h"

/* ---- Palette (ui_set_color); every entry is drawn at alpha 255 --------------- */
enum {
    COLOR_WHITE = 0,
    COLOR_BLACK = 1,          /* also every index above 10 */
    COLOR_RED = 2,
    COLOR_BLUE = 3,
    COLOR_GREEN = 4,
    COLOR_BACKGROUND = 5,
    COLOR_MENU_TEXT = 6,
    COLOR_BAR = 7,
    COLOR_BAR_TEXT = 8,
    COLOR_HIGHLIGHT = 9,
    COLOR_HIGHLIGHT_TEXT = 10,
};

/* ---- Menu actions (device_handle_key) ------------------------------------------- */
enum {
    NO_ACTION = -1,
    HIGHLIGHT_UP = -2,
    HIGHLIGHT_DOWN = -3,
    SELECT_ITEM = -4,
    GO_BACK = -5,
};

/* ---- Geometry of the hwcheck screen (pixels) ------------------------------------- */
constexpr int UI_ROW_HEIGHT = 35;
constexpr int UI_COL_WIDTH = 18;
constexpr int UI_MAX_ROWS = 32;
constexpr int UI_MAX_COLS = 63;
constexpr int UI_TITLE_HEIGHT = 64;
constexpr int UI_TITLE_BASELINE = 49;
constexpr int UI_SOFTKEY_HEIGHT = 51;
constexpr int UI_MENU_TOP = 2;
/* Geometry of the benchtest screen. */
constexpr int ENG_ROW_HEIGHT = 30;
constexpr int ENG_COL_WIDTH = 20;

/* Baseline y of text row r (35*r + 34 for hwcheck, 30*(r+1) - 1 for benchtest). */
int ui_row_baseline(int row);
/* Text grid of the current screen (0 x 0 when the framebuffer did not open). */
int ui_text_rows();
int ui_text_cols();

/* ---- Variants ---------------------------------------------------------------------- */
struct ui_variant;
extern const ui_variant ui_variant_hwcheck;
extern const ui_variant ui_variant_benchtest;
/* Chooses the variant; call before ui_init (or fb_init). */
void ui_select_variant(const ui_variant* v);
/* 1 when the benchtest variant is selected. */
int ui_is_benchtest();

/* benchtest's key mapping, read from "ro.recvkey.up", ".down", ".enter" and
 * ".home" (a missing or 0 property keeps the default 115, 114, 116, 212). */
struct recvkey_settings {
    int up, down, enter, home;
};
extern recvkey_settings recvkey;
/* Reads the four properties into recvkey and logs them. */
void ui_load_recvkeys();

/* Set by the main loop (1 normally, 0 while auto_test runs: the right
 * softkey is then neither drawn nor active). The core's definition wins; the
 * toolkit carries a default of 1 so that it links alone. */
extern int auto_test_idle;

/* ---- Start-up and screen ------------------------------------------------------------- */

/* fb_init, input_open_devices, text grid, input thread. Goes on whatever
 * fb_init returns. */
void ui_init();
/* Computes the text grid from the current fb_width and fb_height (ui_init
 * does; after fb_use_surface a caller does it for the surface). */
void ui_layout_init();
/* Draws the empty screen and flips (under the ui lock). */
void ui_set_background();
void ui_set_text_visible(int visible);
int ui_text_visible();

void ui_clear_screen();
void ui_show_title(const char* text);
void ui_set_color(int index);
/* Draws UTF-8 text from (row, column), wrapping onto the next rows; returns
 * the first row after the text (row itself for an empty text). */
int ui_show_text(int row, int column, const char* text);
void ui_clear_rows(int first_row, int count);
void ui_fill_screen(int r, int g, int b);
/* One-pixel line in the current colour. */
void ui_draw_line(int x0, int y0, int x1, int y1);
/* Characters per line ui_show_text uses for a text with the given byte and
 * character counts on a grid of cols columns (at least 1). */
int ui_chars_per_line(int bytes, int chars, int cols);

/* ---- Menus (hwcheck) ------------------------------------------------------------------- */

/* labels: null-terminated array. Loads and draws the menu; returns the selection. */
int ui_start_menu(const char* title, const char* const* labels, int initial);
/* Moves the selection with wrap-around; returns the new selection. */
int ui_update_menu(int index);
void ui_end_menu();
/* The whole menu interaction: the chosen index, or -1 for back (ignored
 * when top is set). */
int ui_run_menu(const char* title, const char* const* labels, int top, int initial);
/* Key code to menu action; NO_ACTION when visible is 0. */
int device_handle_key(int key, int visible);

/* ---- Menus (benchtest) ----------------------------------------------------------------- */

/* headers and entries: null-terminated arrays; headers go to the first rows
 * and the menu starts below them, drawn once with entry initial selected (0
 * when out of range). Returns the selection. */
int ui_start_menu(const char* const* headers, const char* const* entries, int initial = 0);
/* benchtest's ui_update_menu: same wrap-around and redraw. */
int ui_menu_select(int index);
/* Current selection and entry count of the loaded menu. */
int ui_menu_selection();
int ui_menu_items();

/* Draws text with its baseline at y from x = (fb_width() / 4 - n) / 2, where
 * n is the length the caller gives (benchtest's placement of its single
 * lines); returns the x after the last glyph. */
int ui_draw_text_n(int n, int baseline, const char* text);

/* ---- Softkeys and results ------------------------------------------------------------- */

/* Softkey slot codes. */
constexpr int SOFTKEY_LEFT_CODE = KEY_CODE_MENU;     /* value 2 */
constexpr int SOFTKEY_MIDDLE_CODE = KEY_CODE_HOME;   /* value 1 */
constexpr int SOFTKEY_RIGHT_CODE = KEY_CODE_BACK;    /* value 0 */

/* Stores the slot codes of the labels given (null = no slot); 0 when the bar
 * must be drawn, -1 otherwise. */
int ui_set_softkeys(const char* left, const char* middle, const char* right, int force);
void ui_draw_softkeys(const char* left, const char* middle, const char* right);
/* Draws and flips the bar when the codes changed; 0, or -1 when nothing was drawn. */
int ui_show_softkeys(const char* left, const char* middle, const char* right);
/* Drops queued keys and any pending result, shows the bar, then waits: 2 for
 * the left slot (MENU), 1 middle (HOME), 0 right (BACK), or a result pushed
 * by a worker since the wait began. Keys of no slot are ignored. */
int ui_wait_softkey(const char* left, const char* middle, const char* right);
/* From a worker: ends the pending wait with result by storing it and
 * queueing the slot's key (1 -> 172, 2 -> 139, any other value -> 158). A
 * value above 2 thus queues the right slot's key: a wait showing "返回"
 * returns 0 for it; only a wait where no slot matches reads the stored
 * result (and turns a value above 2 into 2). */
void ui_push_result_key(int result);
/* Waits (50 ms polls) until a result is pushed; returns it, 2 if above 2. */
int ui_wait_result();
/* The report page's wait: 114 gives 3 and 115 gives 4, then the softkeys;
 * other keys are ignored; pushed results are not consulted. */
int ui_wait_report_key(const char* left, const char* middle, const char* right);
