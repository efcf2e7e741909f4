/* testcore.h -- hwcheck's menu tree, result table and main loop.
 *
 * The tree is fixed at build time: modules (menu levels) holding items (menu
 * entries). Results of the two item modules (PCBA items at indices 0-21,
 * whole-phone items at 22-43) live in test_results and in the results database
 * row named by the index; every change goes through save_result so the two
 * always agree. Everything here runs on the main thread.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Item results; the softkey wait returns these directly (left "成功" 2,
 * middle "失败" 1, right "返回" 0). */
enum {
    RESULT_NA = 0,   /* not tested, shown "未测试" */
    RESULT_FAIL = 1, /* "失败" */
    RESULT_PASS = 2, /* "成功" */
};

/* Module flags. */
enum : unsigned {
    MODULE_TOP = 0x1,          /* the back key is ignored in this menu */
    MODULE_SAVE_RESULT = 0x10, /* entries' return values are recorded */
};

/* One menu entry. Labels start with a two-character marker: "- " for
 * ordinary entries, "< " for power-off. */
struct test_item {
    const char* label;
    int (*run)(void);  /* null: the entry does nothing when chosen */
};

/* One menu level. */
struct test_module {
    const char* title;
    int item_count;
    const test_item* items;
    unsigned flags;
    int result_base;    /* index in test_results of the first item (item modules) */
    int last_selected;  /* selection the menu opens with next; out of range opens on 0 */
};

/* One recorded result; name is the database row key ("0".."43"). */
struct result_entry {
    char name[12];
    uint32_t value;
};

constexpr int PCBA_ITEM_COUNT = 22;
constexpr int PHONE_ITEM_COUNT = 22;
constexpr int TEST_RESULT_COUNT = PCBA_ITEM_COUNT + PHONE_ITEM_COUNT;

extern result_entry* test_results;
extern int test_result_count;

/* 1 normally, 0 while auto_test runs (the toolkit then hides "返回"). */
extern int auto_test_idle;

/* Allocates test_results for count entries (once) and loads every entry from
 * the database: a missing row or a value above 2 becomes RESULT_NA and 0 is
 * written back. A database that cannot be read leaves the entries RESULT_NA in
 * memory only (nothing written back) and sets the store notice. */
void test_item_init(int count);

/* Runs an item as one step of the run record (its label, its result) and
 * returns the result. */
int run_item(const test_item* item);

/* Records value for entry index: stores it and writes the database row, unless
 * it equals the stored value or is above 2. */
void save_result(int index, uint32_t value);

/* A results-database failure the operator must see (a result that could not
 * be stored, results that could not be read): set by the result table, taken
 * (and cleared) by the main loop, which shows it on the screen. */
void set_store_notice(const char* title, const char* detail);
bool take_store_notice(char* title, size_t title_size, char* detail, size_t detail_size);

/* Pushes module on the module stack unless it is already on top. */
void enter_module(test_module* module);
/* The module at the top of the stack and the depth (0 = empty). */
test_module* top_module();
int module_depth();

/* Services that auto_test starts before its run (the Bluetooth scan on a
 * background thread, the GPS engine); set by the program, null to skip. */
struct auto_test_hooks {
    void (*start_bt_scan)(void);  /* starts bt_scan_process in the background */
    void (*open_gps)(void);       /* opens the GPS engine, sets gps_auto_opened */
};
extern auto_test_hooks test_hooks;

/* Runs every item of module in order, recording each result; stops at the
 * first RESULT_FAIL. Returns 0. */
int auto_test(test_module* module);

/* Report page of an item module: shows its results, scrolls with the volume
 * keys, reruns failed or untested items. Returns the key value that ended it. */
int show_test_result(test_module* module);
/* Draws one report page starting at item first and presents it. */
void test_result_refresh(int first, const test_module* module);
/* Reruns the items of module whose stored result is RESULT_FAIL / RESULT_NA. */
void retest_failed_items(const test_module* module);
void retest_na_items(const test_module* module);
/* Report lines per page on a screen of the given height: (height - 115) / 35. */
int report_page_size(int screen_height);
/* Report line for one item: "label-without-marker: word" and its colour index. */
int report_line(const char* label, uint32_t value, char* out, int size);

/* Rewrites "/productinfo/mmitest.txt": "1" when all entries pass, else "0",
 * then seven zero bytes. */
void set_test_result_flag();

/* Flushes file systems and powers the handset off. */
int power_off();

/* One pass of the main loop: show the current module's menu, run the chosen
 * entry and record its result. The program's main loop repeats it forever. */
void main_loop_step();
