/* ui.cpp -- screen layout, text rows, menus, softkeys and pending results. */
#include "screen/ui.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "platform/hw.h"
#include "screen/variant.h"

/* The core's main loop owns the real definition; this one only lets the
 * toolkit link (and its tests run) without the core. */
__attribute__((weak)) int auto_test_idle = 1;

// These defaults hold until ui_load_recvkeys reads the properties. device_handle_key consults them
// in the benchtest variant only and uses fixed codes otherwise.
recvkey_settings recvkey = {KEY_CODE_VOLUME_UP, KEY_CODE_VOLUME_DOWN, KEY_CODE_POWER, KEY_CODE_CAMERA};

/* ---- Variant and log ------------------------------------------------------------------- */

namespace {
const ui_variant* g_variant = nullptr;
}

// Falls back to the hwcheck variant, so logging and layout work before ui_select_variant is called
// and after it is given nullptr.
const ui_variant* ui_current_variant() { return g_variant ? g_variant : &ui_variant_hwcheck; }
void ui_select_variant(const ui_variant* v) { g_variant = v; }
int ui_is_benchtest() { return ui_current_variant()->benchtest; }

void ui_log(const char* fmt, ...) {
    const ui_variant* v = ui_current_variant();
    va_list ap;
    va_start(ap, fmt);
    hw::log_vprint(v->log_priority, v->log_tag, fmt, ap);
    va_end(ap);
}

void ui_load_recvkeys() {
    struct {
        const char* name;
        int* field;
        int fallback;
    } props[] = {
        {"ro.recvkey.up", &recvkey.up, KEY_CODE_VOLUME_UP},
        {"ro.recvkey.down", &recvkey.down, KEY_CODE_VOLUME_DOWN},
        {"ro.recvkey.enter", &recvkey.enter, KEY_CODE_POWER},
        {"ro.recvkey.home", &recvkey.home, KEY_CODE_CAMERA},
    };
    for (auto& p : props) {
        char value[hw::PROP_VALUE_MAX];
        hw::property_get(p.name, value, "0");
        // atoi gives 0 for text without a leading number, so such a value ends in the fallback
        // just like "0" or a negative one. A value of "139" sets code 139.
        int code = atoi(value);
        *p.field = code > 0 ? code : p.fallback;
    }
    ui_log("key_up=%d, key_down=%d, key_enter=%d, key_home=%d\n\n", recvkey.up, recvkey.down, recvkey.enter,
           recvkey.home);
}

/* ---- State ------------------------------------------------------------------------------ */

namespace {
// Held from a change of the menu state until the flip, so two threads cannot mix their menu
// screens. It is not recursive: code that holds it must not call a function that takes it, such as
// ui_text_visible. The direct drawing functions, such as ui_draw_softkeys, do not take it.
pthread_mutex_t g_ui_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_softkey_lock = PTHREAD_MUTEX_INITIALIZER;

// Both stay 0 until ui_layout_init has run, and while either is 0 the ui_start_menu functions
// store and draw nothing.
int text_rows = 0, text_cols = 0;

/* Menu state, guarded by the ui lock. */
char menu_title[32];
char menu_lines[UI_MAX_ROWS][64];
int menu_top = UI_MENU_TOP;
int menu_items = 0;
int show_menu = 0;
// Counted from the first entry, not from the top of the screen: the selected text is
// menu_lines[menu_top + menu_sel].
int menu_sel = 0;
// While this is 0, draw_screen stops after the background and ui_run_menu treats every key as
// NO_ACTION.
int text_visible = 0;

/* Softkey codes (left, middle, right), guarded by the softkey lock. */
int softkey_codes[3] = {0, 0, 0};
/* Written by workers, read by the main thread. */
std::atomic<int> pending_result{-1};

struct rgb {
    uint8_t r, g, b;
};
// Indexed by the COLOR_* constants, so the order here has to match theirs.
const rgb palette[] = {
    {255, 255, 255},  // COLOR_WHITE
    {0, 0, 0},        // COLOR_BLACK
    {255, 0, 0},      // COLOR_RED
    {0, 0, 255},      // COLOR_BLUE
    {0, 255, 0},      // COLOR_GREEN
    {33, 16, 28},     // COLOR_BACKGROUND
    {255, 255, 255},  // COLOR_MENU_TEXT
    {62, 30, 51},     // COLOR_BAR
    {235, 214, 228},  // COLOR_BAR_TEXT
    {201, 143, 182},  // COLOR_HIGHLIGHT
    {17, 9, 14},      // COLOR_HIGHLIGHT_TEXT
};

/* benchtest's menu colours. */
constexpr rgb ENG_MENU_BLUE = {64, 96, 255};

/* Copies at most max bytes of src into a dst of size bytes, terminated. */
void copy_bounded(char* dst, size_t size, const char* src, size_t max) {
    // The smaller limit wins and one byte is kept for the terminator: with size 64 and max 90, at
    // most 63 bytes are copied. strnlen stops at the limit, so a longer src is not read to its
    // end. size must be at least 1.
    size_t n = strnlen(src, max < size - 1 ? max : size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}
}  // namespace

int ui_text_rows() { return text_rows; }
int ui_text_cols() { return text_cols; }

int ui_row_baseline(int row) {
    const ui_variant* v = ui_current_variant();
    return v->benchtest ? v->row_height * (row + 1) - 1 : v->row_height * row + v->row_height - 1;
}

/* ---- Start-up ----------------------------------------------------------------------------- */

void ui_init() {
    fb_init();
    // The devices are opened before the thread starts, because the thread polls the table that
    // this call fills without a lock. The layout needs the screen size, so it follows fb_init.
    input_open_devices();
    ui_layout_init();
    input_start_thread();
}

void ui_layout_init() {
    const ui_variant* v = ui_current_variant();
    int h = fb_height(), w = fb_width();
    int rows = h / v->row_height, cols = w / v->col_width;
    if (v->log_grid) {
        ui_log("fb_h=%d, rows=%d\n\n", h, rows);
        ui_log("fb_w=%d, cols=%d\n\n", w, cols);
    }
    // The cap keeps row numbers inside menu_lines, which has UI_MAX_ROWS entries. The log above
    // shows the counts before the cap.
    text_rows = rows > UI_MAX_ROWS ? UI_MAX_ROWS : rows;
    text_cols = cols > UI_MAX_COLS ? UI_MAX_COLS : cols;
}

/* ---- Drawing ------------------------------------------------------------------------------- */

void ui_set_color(int index) {
    // An index outside the palette draws in black instead of reading past the table.
    const rgb& c = index >= 0 && index <= COLOR_HIGHLIGHT_TEXT ? palette[index] : palette[COLOR_BLACK];
    fb_set_color(c.r, c.g, c.b, 255);
}

void ui_clear_screen() {
    ui_set_color(COLOR_BACKGROUND);
    fb_fill_rect(0, 0, fb_width(), fb_height());
}

// The bar is painted even when text is null, which gives an empty title bar.
void ui_show_title(const char* text) {
    ui_set_color(COLOR_BAR);
    fb_fill_rect(0, 0, fb_width(), UI_TITLE_HEIGHT);
    ui_set_color(COLOR_BAR_TEXT);
    if (text) fb_draw_text(0, UI_TITLE_BASELINE, text);
}

void ui_clear_rows(int first_row, int count) {
    const int rh = ui_current_variant()->row_height;
    ui_set_color(COLOR_BACKGROUND);
    fb_fill_rect(0, rh * first_row, fb_width(), rh * (first_row + count));
}

void ui_fill_screen(int r, int g, int b) {
    fb_set_color(r, g, b, 255);
    fb_fill_rect(0, 0, fb_width(), fb_height());
}

void ui_draw_line(int x0, int y0, int x1, int y1) {
    const int dx = x1 - x0, dy = y1 - y0;
    // Stepping along the longer axis gives one pixel per step and leaves no gaps on steep lines.
    const bool x_major = abs(dx) >= abs(dy);
    /* Major and minor coordinates of both ends; the lower end starts. */
    int a0 = x_major ? x0 : y0, b0 = x_major ? y0 : x0;
    int a1 = x_major ? x1 : y1, b1 = x_major ? y1 : x1;
    const bool second_is_lower = a1 < a0;
    if (second_is_lower) {
        int t = a0; a0 = a1; a1 = t;
        t = b0; b0 = b1; b1 = t;
    }
    const int major = a1 - a0, minor = b1 - b0;
    const int last = second_is_lower ? major - 1 : major;
    // A line from (0, 0) to (4, 2) has major 4 and minor 2, and fills (1, 0), (2, 1), (3, 1) and
    // (4, 2). When both ends are the same point, last is 0 and the body does not run, so the
    // division by major never meets a zero.
    for (int step = 1; step <= last; step++) {
        int a = a0 + step, b = b0 + step * minor / major;
        int x = x_major ? a : b, y = x_major ? b : a;
        fb_fill_rect(x, y, x + 1, y + 1);
    }
}

// Extra bytes stand for wide characters and shorten the line. Ten three-byte characters make 30
// bytes, 20 more than the characters; on 40 columns that gives 40 - 11 * 20 / 18 = 40 - 12 = 28
// per line.
int ui_chars_per_line(int bytes, int chars, int cols) {
    int n = bytes == chars ? cols : cols - (11 * (bytes - chars)) / 18;
    /* A text of many wide characters on a narrow grid still shows one
     * character per line rather than none (which would never end). */
    return n > 0 ? n : 1;
}

// Returns the row below the last one drawn, so calls can be chained to stack paragraphs. Null or
// empty text draws nothing and gives row back unchanged.
int ui_show_text(int row, int column, const char* text) {
    if (!text || !*text) return row;
    const int bytes = int(strlen(text));
    int chars = 0;
    for (int i = 0; i < bytes; chars++) i += utf8_prefix_bytes(text + i, 1);
    // Worked out once from the whole text, so every line gets the same limit even if the wide
    // characters stand in only one part of it.
    const int per_line = ui_chars_per_line(bytes, chars, text_cols);
    const int x = ui_current_variant()->col_width * column;
    const char* p = text;
    while (*p) {
        // Plain ASCII can be cut by bytes. Other text is cut by characters, so that a line does
        // not end inside a multi-byte sequence.
        int n = bytes == chars ? int(strnlen(p, size_t(per_line))) : utf8_prefix_bytes(p, per_line);
        char line[256];
        memset(line, 0, sizeof line);
        // At most 255 bytes go into the zeroed buffer, so the line stays terminated.
        memcpy(line, p, size_t(n < 255 ? n : 255));
        fb_draw_text(x, ui_row_baseline(row), line);
        row++;
        p += n;
    }
    return row;
}

/* ---- Screen and menus ----------------------------------------------------------------------- */

namespace {

/* Draws the whole screen; the ui lock is held. */
void draw_screen() {
    const int w = fb_width(), h = fb_height();
    const ui_variant* v = ui_current_variant();
    // This variant draws its headers as ordinary rows from menu_lines, while the other one draws
    // menu_title in a bar and returns from the end of the function.
    if (v->benchtest) {
        fb_set_color(0, 0, 0, 255);
        fb_fill_rect(0, 0, w, h);
        if (!text_visible) return;
        fb_set_color(0, 0, 0, 160);
        fb_fill_rect(0, 0, w, h);
        if (!show_menu) return;
        const int rh = v->row_height;
        fb_set_color(ENG_MENU_BLUE.r, ENG_MENU_BLUE.g, ENG_MENU_BLUE.b, 255);
        // The bar is painted before the rows, so that the selected text lands on top of it.
        fb_fill_rect(0, rh * (menu_top + menu_sel), w, rh * (menu_top + menu_sel) + rh + 1);
        for (int i = 0; i < menu_top + menu_items; i++) {
            if (i == menu_top + menu_sel) fb_set_color(255, 255, 255, 255);
            else fb_set_color(ENG_MENU_BLUE.r, ENG_MENU_BLUE.g, ENG_MENU_BLUE.b, 255);
            if (menu_lines[i][0]) fb_draw_text(0, ui_row_baseline(i), menu_lines[i]);
        }
        fb_set_color(ENG_MENU_BLUE.r, ENG_MENU_BLUE.g, ENG_MENU_BLUE.b, 255);
        const int n = menu_top + menu_items;
        fb_fill_rect(0, rh * n + 14, w, rh * n + 16);
        return;
    }
    ui_set_color(COLOR_BACKGROUND);
    fb_fill_rect(0, 0, w, h);
    if (!text_visible) return;
    ui_set_color(COLOR_BACKGROUND);
    fb_fill_rect(0, 0, w, h);
    if (!show_menu) return;
    // The title goes first because it fills the whole bar; painted later, it would cover any row
    // that reaches into it.
    ui_show_title(menu_title);
    const int rh = v->row_height;
    ui_set_color(COLOR_HIGHLIGHT);
    fb_fill_rect(0, rh * (menu_top + menu_sel), w, rh * (menu_top + menu_sel + 1) + 1);
    for (int i = 0; i < menu_top + menu_items; i++) {
        if (!menu_lines[i][0]) continue;
        ui_set_color(i == menu_top + menu_sel ? COLOR_HIGHLIGHT_TEXT : COLOR_MENU_TEXT);
        fb_draw_text(0, ui_row_baseline(i), menu_lines[i]);
    }
    const int n = menu_top + menu_items;
    ui_set_color(COLOR_MENU_TEXT);
    fb_fill_rect(0, rh * n + 16, w, rh * n + 18);
}

}  // namespace

void ui_set_background() {
    pthread_mutex_lock(&g_ui_lock);
    draw_screen();
    fb_flip();
    pthread_mutex_unlock(&g_ui_lock);
}

// Changes only the flag; the screen follows at the next draw, for example through
// ui_set_background.
void ui_set_text_visible(int visible) {
    pthread_mutex_lock(&g_ui_lock);
    text_visible = visible;
    pthread_mutex_unlock(&g_ui_lock);
}

int ui_text_visible() {
    pthread_mutex_lock(&g_ui_lock);
    int v = text_visible;
    pthread_mutex_unlock(&g_ui_lock);
    ui_log("ui_text_visible %d\n\n", v);
    return v;
}

// Stores title and labels, draws the menu and returns the selected index. Text is copied, so the
// caller's strings may go away afterwards. labels ends with a null pointer, and labels that do not
// fit into text_rows are left out.
int ui_start_menu(const char* title, const char* const* labels, int initial) {
    pthread_mutex_lock(&g_ui_lock);
    if (text_rows > 0 && text_cols > 0) {
        // Limits each text to one byte less than the columns; copy_bounded lowers this further
        // when the destination is smaller.
        const size_t max = size_t(text_cols - 1);
        memset(menu_lines[0], 0, sizeof menu_lines[0]);
        memset(menu_lines[1], 0, sizeof menu_lines[1]);
        copy_bounded(menu_title, sizeof menu_title, title ? title : "", max);
        menu_top = UI_MENU_TOP;
        int i = menu_top;
        for (; i < text_rows && labels && labels[i - menu_top]; i++)
            copy_bounded(menu_lines[i], sizeof menu_lines[i], labels[i - menu_top], max);
        // Rows past the last entry may still hold text of an earlier menu; draw_screen stops at
        // menu_top + menu_items and does not show it.
        menu_items = i - menu_top;
        show_menu = 1;
        // An initial index outside the entries selects the first one.
        menu_sel = initial >= 0 && initial < menu_items ? initial : 0;
        draw_screen();
        fb_flip();
    }
    int sel = menu_sel;
    pthread_mutex_unlock(&g_ui_lock);
    return sel;
}

// Headers take the first rows and the entries follow directly: 2 headers and 3 entries give
// menu_top 2, menu_items 3 and entries in rows 2 to 4. Both lists end with a null pointer, and
// either may be null itself.
int ui_start_menu(const char* const* headers, const char* const* entries, int initial) {
    pthread_mutex_lock(&g_ui_lock);
    if (text_rows > 0 && text_cols > 0) {
        memset(menu_lines, 0, sizeof menu_lines);
        int i = 0;
        for (; i < text_rows && headers && headers[i]; i++)
            copy_bounded(menu_lines[i], sizeof menu_lines[i], headers[i], sizeof menu_lines[i] - 1);
        menu_top = i;
        for (; i < text_rows && entries && entries[i - menu_top]; i++)
            copy_bounded(menu_lines[i], sizeof menu_lines[i], entries[i - menu_top], sizeof menu_lines[i] - 1);
        menu_items = i - menu_top;
        show_menu = 1;
        /* Drawn once, on the line asked for: selecting it afterwards would
         * show line 0 selected for a frame first. */
        menu_sel = initial >= 0 && initial < menu_items ? initial : 0;
        draw_screen();
        fb_flip();
    }
    int sel = menu_sel;
    pthread_mutex_unlock(&g_ui_lock);
    return sel;
}

namespace {
int select_entry(int index) {
    pthread_mutex_lock(&g_ui_lock);
    int sel = index;
    if (show_menu) {
        int old = menu_sel;
        // The selection wraps at both ends: with 5 entries, -1 selects 4 and 5 selects 0.
        menu_sel = index < 0 ? menu_items - 1 : index >= menu_items ? 0 : index;
        // Without a change there is no redraw, for instance when a menu of one entry wraps onto
        // itself.
        if (menu_sel != old) {
            draw_screen();
            fb_flip();
        }
        // Callers keep this wrapped value as their own index. With no menu shown, they get the
        // index they passed.
        sel = menu_sel;
    }
    pthread_mutex_unlock(&g_ui_lock);
    return sel;
}
}  // namespace

int ui_update_menu(int index) {
    ui_log("%s: %d\n\n", "ui_update_menu", index);
    return select_entry(index);
}

int ui_menu_select(int index) { return select_entry(index); }

int ui_menu_selection() {
    pthread_mutex_lock(&g_ui_lock);
    int s = menu_sel;
    pthread_mutex_unlock(&g_ui_lock);
    return s;
}

int ui_menu_items() {
    pthread_mutex_lock(&g_ui_lock);
    int n = menu_items;
    pthread_mutex_unlock(&g_ui_lock);
    return n;
}

void ui_end_menu() {
    pthread_mutex_lock(&g_ui_lock);
    if (show_menu && text_rows > 0 && text_cols > 0) {
        // Cleared before the draw, so that draw_screen paints the screen without the menu.
        show_menu = 0;
        draw_screen();
        fb_flip();
    }
    pthread_mutex_unlock(&g_ui_lock);
}

// Translates a key code into a menu action and changes no state. Keys do nothing while the text is
// hidden.
int device_handle_key(int key, int visible) {
    if (!visible) return NO_ACTION;
    if (ui_current_variant()->benchtest) {
        if (key == recvkey.down) return HIGHLIGHT_DOWN;
        if (key == recvkey.up) return HIGHLIGHT_UP;
        if (key == recvkey.enter) return SELECT_ITEM;
        if (key == recvkey.home) return GO_BACK;
        return NO_ACTION;
    }
    switch (key) {
    case KEY_CODE_VOLUME_DOWN: return HIGHLIGHT_DOWN;
    case KEY_CODE_VOLUME_UP: return HIGHLIGHT_UP;
    case KEY_CODE_POWER: return SELECT_ITEM;
    case KEY_CODE_BACK: return GO_BACK;
    default: return NO_ACTION;
    }
}

// Blocks until an entry is chosen and returns its index, or -1 for back. With top set, back is
// ignored, so the menu ends only by a selection. Text has to be made visible beforehand, since
// with hidden text no key leads out of the loop.
int ui_run_menu(const char* title, const char* const* labels, int top, int initial) {
    // Drops keys pressed before the menu appeared, so they cannot move or select in it.
    ui_clear_key_queue();
    int sel = ui_start_menu(title, labels, initial);
    /* Once this is logged a key reaches the menu (a script waits for it). */
    ui_log("[%s]: %s waits on %d\n\n", "ui_run_menu", title ? title : "", sel);
    for (;;) {
        int key = ui_wait_key();
        ui_log("ui_wait_key is %d\n\n", key);
        int action = device_handle_key(key, ui_text_visible());
        ui_log("device_handle_key %d\n\n", action);
        if (action == GO_BACK) {
            ui_log("GO_BACK\n\n");
            if (top) continue;
            ui_end_menu();
            return -1;
        }
        if (action == SELECT_ITEM) {
            ui_log("SELECT_ITEM\n\n");
            break;
        }
        if (action == HIGHLIGHT_DOWN) {
            ui_log("HIGHLIGHT_DOWN\n\n");
            // Takes over the wrapped index, so that sel stays equal to the line shown as selected.
            sel = ui_update_menu(sel + 1);
        } else if (action == HIGHLIGHT_UP) {
            ui_log("HIGHLIGHT_UP\n\n");
            sel = ui_update_menu(sel - 1);
        } else {
            ui_log("NO_ACTION\n");
        }
    }
    ui_end_menu();
    return sel;
}

int ui_draw_text_n(int n, int baseline, const char* text) {
    // On a screen 720 wide, n = 20 gives x = (720 / 4 - 20) / 2 = 80.
    return fb_draw_text((fb_width() / 4 - n) / 2, baseline, text);
}

/* ---- Softkeys and results ---------------------------------------------------------------------- */

int ui_set_softkeys(const char* left, const char* middle, const char* right, int force) {
    int codes[3] = {left ? SOFTKEY_LEFT_CODE : 0, middle ? SOFTKEY_MIDDLE_CODE : 0,
                    right ? SOFTKEY_RIGHT_CODE : 0};
    int result = 0;
    // Without labels all three codes are armed, but the result is -1, which makes ui_show_softkeys
    // and show_bar_forced skip the drawing.
    if (!left && !middle && !right) {
        codes[0] = SOFTKEY_LEFT_CODE;
        codes[1] = SOFTKEY_MIDDLE_CODE;
        codes[2] = SOFTKEY_RIGHT_CODE;
        result = -1;
    }
    // While auto_test_idle is 0 the right softkey is off. The drawing callers leave out its label
    // under the same condition, so bar and codes agree.
    if (!auto_test_idle) codes[2] = 0;
    pthread_mutex_lock(&g_softkey_lock);
    // Unchanged codes count as nothing to do unless force is set. Only codes are compared, so new
    // labels on the same keys need force to be drawn.
    if (force || memcmp(codes, softkey_codes, sizeof codes) != 0) memcpy(softkey_codes, codes, sizeof codes);
    else result = -1;
    pthread_mutex_unlock(&g_softkey_lock);
    return result;
}

// Draws without a flip, so the caller has to call fb_flip to show the bar. On a screen 720 wide
// the labels start at 0, 324 and 648.
void ui_draw_softkeys(const char* left, const char* middle, const char* right) {
    const int w = fb_width(), h = fb_height();
    ui_set_color(COLOR_BAR);
    fb_fill_rect(0, h - UI_SOFTKEY_HEIGHT, w, h);
    ui_set_color(COLOR_BAR_TEXT);
    const int baseline = h - 8;
    if (left) fb_draw_text(0, baseline, left);
    if (middle) fb_draw_text(w / 2 - 36, baseline, middle);
    if (right) fb_draw_text(w - 72, baseline, right);
}

int ui_show_softkeys(const char* left, const char* middle, const char* right) {
    if (ui_set_softkeys(left, middle, right, 0) != 0) return -1;
    ui_draw_softkeys(left, middle, auto_test_idle ? right : nullptr);
    fb_flip();
    return 0;
}

namespace {
/* Softkey value of key: 0 right, 1 middle, 2 left, -1 none. */
int softkey_value(int key) {
    pthread_mutex_lock(&g_softkey_lock);
    int v = -1;
    // 0 marks an unused softkey in softkey_codes, so a key of 0 must not be compared with it.
    if (key != 0) {
        if (key == softkey_codes[2]) v = 0;
        else if (key == softkey_codes[1]) v = 1;
        else if (key == softkey_codes[0]) v = 2;
    }
    pthread_mutex_unlock(&g_softkey_lock);
    return v;
}

/* A simulated handset's tests can hold every softkey or result wait back
 * for HANDSET_WAIT_DELAY_MS handset ms before it begins, so that an item's
 * worker acts first, as it may on a loaded handset. Never on a handset. */
void test_wait_delay() {
    if (!hw::simulated()) return;
    const char* s = getenv("HANDSET_WAIT_DELAY_MS");
    int ms = s ? atoi(s) : 0;
    if (ms > 0) hw::sleep_ms(ms);
}

void show_bar_forced(const char* left, const char* middle, const char* right) {
    if (ui_set_softkeys(left, middle, right, 1) == 0) {
        ui_draw_softkeys(left, middle, auto_test_idle ? right : nullptr);
        fb_flip();
    }
}
}  // namespace

int ui_wait_softkey(const char* left, const char* middle, const char* right) {
    /* Stale keys and results are dropped before the bar is drawn rather than
     * after, so a worker's result pushed while the bar is being drawn (or a
     * key pressed once it is visible) is kept, not flushed. */
    test_wait_delay();
    ui_clear_key_queue();
    // Has to come before the bar and the wait: clearing it later could lose a result that a worker
    // has just pushed.
    pending_result = -1;
    show_bar_forced(left, middle, right);
    /* Once this is logged a softkey is taken (a script waits for it). */
    ui_log("[%s]: %s|%s|%s\n\n", "ui_wait_softkey", left ? left : "", middle ? middle : "",
           auto_test_idle && right ? right : "");
    for (;;) {
        int key = ui_wait_key();
        int v = softkey_value(key);
        if (v >= 0) return v;
        // Reached when the key is not an armed softkey. A worker's result still gets through this
        // way when the code sent with it is switched off, as the right one is while auto_test_idle
        // is 0.
        int r = pending_result;
        if (r >= 0) return r > 2 ? 2 : r;
    }
}

void ui_push_result_key(int result) {
    // The result is stored before the key is queued, because the key wakes the waiter, which may
    // read pending_result at once.
    pending_result = result;
    // The codes mirror softkey_value: results 0, 1 and 2 send right, middle and left, which it
    // turns back into 0, 1 and 2.
    key_queue_push(result == 1 ? SOFTKEY_MIDDLE_CODE : result == 2 ? SOFTKEY_LEFT_CODE : SOFTKEY_RIGHT_CODE);
}

// Polls every 50 ms and leaves the key queue alone, so key presses cannot end this wait. A result
// pushed before the reset below is dropped, and one above 2 is returned as 2.
int ui_wait_result() {
    test_wait_delay();
    pending_result = -1;
    for (;;) {
        hw::sleep_ms(50);
        int r = pending_result;
        if (r >= 0) return r > 2 ? 2 : r;
    }
}

// Returns 0 to 2 for the softkeys as ui_wait_softkey does, and 3 or 4 for volume down or up.
// pending_result is not looked at here, so a worker can end this wait only through the key it
// queues.
int ui_wait_report_key(const char* left, const char* middle, const char* right) {
    ui_clear_key_queue();
    show_bar_forced(left, middle, right);
    ui_log("[%s]: %s|%s|%s\n\n", "ui_wait_report_key", left ? left : "", middle ? middle : "", right ? right : "");
    for (;;) {
        int key = ui_wait_key();
        // The volume keys are tested before the softkeys, so they keep their own values whatever
        // codes are armed.
        if (key == KEY_CODE_VOLUME_DOWN) return 3;
        if (key == KEY_CODE_VOLUME_UP) return 4;
        int v = softkey_value(key);
        if (v >= 0) return v;
    }
}
