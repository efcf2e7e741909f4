/* driver.cpp -- benchtest's start-up and start page: the full phone test,
 * the item page, the results page, the version page and power-off. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "benchtest/eng.h"
#include "benchtest/gbtext.h"
#include "core/eng_sqlite.h"
#include "core/modem.h"
#include "core/runrecord.h"
#include "platform/hw.h"
#include "screen/ui.h"

eng_item eng_items[ENG_ITEM_COUNT];
char eng_item_lines[ENG_ITEM_COUNT + 1][ENG_LINE_SIZE];

namespace {

enum { PAGE_FULL_TEST, PAGE_ITEMS, PAGE_RESULTS, PAGE_VERSION, PAGE_POWER_OFF };

constexpr int kLineBytes = 30;

/* The last line chosen on the item page; the page opens on it again. */
int g_item_page_selection = 0;

/* Start page run: the recvkey mapping moves and selects; there is no back. */
int run_start_page() {
    static const char* headers[5];
    static const char* entries[6];
    if (!headers[0]) {
        headers[0] = eng_gb("维拓工厂测试");
        headers[1] = eng_gb("手机测试");
        headers[2] = eng_gb("工厂使用");
        headers[3] = "";
        entries[0] = eng_gb("整机测试");
        entries[1] = eng_gb("单项测试");
        entries[2] = eng_gb("查看测试结果");
        entries[3] = eng_gb("版本信息");
        entries[4] = eng_gb("关机");
    }
    /* Keys pressed before the menu is up are stale: drop them first, so a
     * key pressed once "go to chosen_item" is logged is taken. */
    ui_clear_key_queue();
    int sel = ui_start_menu(headers, entries);
    ENG_LOG("go to chosen_item \n\n");
    for (;;) {
        int key = ui_wait_key();
        ENG_LOG("ui_wait_key is %d\n\n", key);
        int action = device_handle_key(key, ui_text_visible());
        ENG_LOG("device_handle_key %d\n\n", action);
        if (action == SELECT_ITEM) {
            ENG_LOG("SELECT_ITEM\n");
            break;
        }
        if (action == HIGHLIGHT_DOWN) {
            ENG_LOG("HIGHLIGHT_DOWN\n");
            sel = ui_menu_select(sel + 1);
        } else if (action == HIGHLIGHT_UP) {
            ENG_LOG("HIGHLIGHT_UP\n");
            sel = ui_menu_select(sel - 1);
        } else {
            ENG_LOG("NO_ACTION\n");
        }
    }
    ui_end_menu();
    ENG_LOG("ui_end_menu is behind\n\n");
    return sel;
}

/* Item page run: opens on the given line, logs nothing. */
int run_item_page(int initial) {
    static const char* headers[2];
    if (!headers[0]) headers[0] = eng_gb("手机测试");
    const char* lines[ENG_ITEM_COUNT + 2];
    for (int i = 0; i <= ENG_ITEM_COUNT; i++) lines[i] = eng_item_lines[i];
    lines[ENG_ITEM_COUNT + 1] = nullptr;
    int sel = ui_start_menu(headers, lines, initial);
    for (;;) {
        int action = device_handle_key(ui_wait_key(), ui_text_visible());
        if (action == SELECT_ITEM) break;
        if (action == HIGHLIGHT_DOWN) sel = ui_menu_select(sel + 1);
        else if (action == HIGHLIGHT_UP) sel = ui_menu_select(sel - 1);
    }
    ui_end_menu();
    return sel;
}

void eng_item_page() {
    for (;;) {
        ui_set_text_visible(1);
        /* Flushed before the page's lines are logged, so a key pressed once
         * "install[20]" is logged reaches the menu. */
        ui_clear_key_queue();
        eng_update_item(0);
        int sel = run_item_page(g_item_page_selection);
        g_item_page_selection = sel;
        if (sel < 0 || sel >= ENG_ITEM_COUNT) return;
        ENG_LOG("%s: call item(%d) %s\n", "eng_item_page", sel, eng_items[sel].name);
        if (eng_items[sel].run) eng_run_item(sel);
    }
}

void eng_results_page() {
    eng_clear_screen();
    for (int j = 0; j < ENG_ITEM_COUNT; j++) {
        int v = eng_sql_nativetest_get(eng_items[j].name);
        eng_items[j].result = v;
        ENG_LOG("%s: %x\n\n", eng_item_lines[j], v);
        const char* word;
        if (v == ENG_FAIL || v == ENG_SQL_NO_RESULT) {
            eng_set_color(255, 0, 0);
            word = eng_gb("失败");
        } else if (v == ENG_PASS) {
            eng_set_color(0, 255, 0);
            word = eng_gb("成功");
        } else {
            eng_set_color(255, 255, 255);
            word = eng_gb("未测试");
        }
        char line[128];
        snprintf(line, sizeof line, "%s %s", eng_items[j].name, word);
        fb_draw_text(10, 30 * (j + 1), line);
    }
    fb_flip();
    eng_handle_softkey(ENG_NO_ITEM);
}

void eng_power_off() {
    int result = 1;
    for (auto& item : eng_items)
        if (item.result == ENG_FAIL) result = 0;
    eng_sql_nativetest_set("result", result);
    rr_run_end();
    ::sync();
    hw::power_off();
    ENG_LOG("End %s\n\n", "eng_start_page");
    hw::sleep(10);
}

void start_detached(void* (*fn)(void*)) {
    pthread_t t;
    if (pthread_create(&t, nullptr, fn, nullptr) == 0) pthread_detach(t);
}

}  // namespace

void eng_item_line(char* out, const char* name, int result) {
    int pad = kLineBytes - int(strlen(name));
    snprintf(out, ENG_LINE_SIZE, "%s%*s", name, pad > 1 ? pad : 1, result != ENG_FAIL ? "P" : "F");
}

void eng_update_item(int install) {
    ENG_LOG("%s: install common items function:\n", "eng_update_item");
    if (install) {
        for (int i = 0; i < ENG_ITEM_COUNT; i++) {
            eng_item& it = eng_items[i];
            eng_utf8_to_gb(eng_item_defs[i].name, it.name, sizeof it.name);
            it.run = eng_item_defs[i].run;
            int v = eng_sql_nativetest_get(it.name);
            it.result = v;
            if (v == ENG_SQL_NO_RESULT) {
                int r = eng_sql_nativetest_set(it.name, ENG_UNTESTED);
                ENG_LOG("%s: %s: %d  %d\n\n", "eng_update_item", it.name, v, r);
            }
        }
    }
    for (int i = 0; i < ENG_ITEM_COUNT; i++) {
        eng_items[i].result = eng_sql_nativetest_get(eng_items[i].name);
        eng_item_line(eng_item_lines[i], eng_items[i].name, eng_items[i].result);
        ENG_LOG("install[%d] %s\n", i, eng_item_lines[i]);
    }
    snprintf(eng_item_lines[ENG_ITEM_COUNT], ENG_LINE_SIZE, "%s", eng_gb("返回上级菜单"));
    ENG_LOG("install[%d] %s\n", ENG_ITEM_COUNT, eng_item_lines[ENG_ITEM_COUNT]);
}

void eng_run_item(int i) {
    if (i < 0 || i >= ENG_ITEM_COUNT || !eng_items[i].run) return;
    rr_step_start(eng_item_defs[i].name);
    eng_recorded_result = -1;
    eng_items[i].run();
    int r = eng_recorded_result;
    rr_step_end(r == ENG_PASS ? RR_PASS : r == ENG_FAIL ? RR_FAIL : RR_SKIP);
}

int eng_full_test() {
    for (int i = 0; i < ENG_ITEM_COUNT; i++) eng_run_item(i);
    int result = 1;
    for (auto& item : eng_items)
        if (item.result != ENG_PASS) result = 0;
    ENG_LOG("%s: full result = %d\n", "eng_full_test", result);
    if (result) eng_set_color(0, 255, 0);
    else eng_set_color(255, 0, 0);
    fb_draw_text(fb_width() / 2 - 100, fb_height() / 2,
                 result ? "MMI full Phone test PASS" : "MMI full Phone test FAIL");
    fb_flip();
    eng_handle_softkey(ENG_NO_ITEM);
    return result;
}

void eng_start_page() {
    /* 1. The modem channels are prepared beside everything else. */
    modem_set_variant(/*sfun_timeout_s=*/MODEM_DEFAULT_TIMEOUT_S, /*token_separator=*/' ');
    modem_start_channel_thread();
    /* 2-3. Key mapping, then the toolkit in benchtest's variant. */
    ui_select_variant(&ui_variant_benchtest);
    ui_load_recvkeys();
    ui_init();
    /* 4. Database and working table. */
    if (eng_sqlite_create() != 0) {
        ENG_LOG("Fail to eng_sqlite_create.\n");
        /* The pages still run on the fixed table; every result reads as
         * "no row" (install, which would copy the table, needs the database). */
        for (int i = 0; i < ENG_ITEM_COUNT; i++) {
            eng_utf8_to_gb(eng_item_defs[i].name, eng_items[i].name, sizeof eng_items[i].name);
            eng_items[i].run = eng_item_defs[i].run;
            eng_items[i].result = ENG_SQL_NO_RESULT;
        }
    } else {
        ENG_LOG("install board service:\n");
        ui_set_background();
        eng_update_item(1);
    }
    /* 5. The memory card's mount point. */
    hw::mkdir("/sdcard", 0755);
    /* 6. Wi-Fi and Bluetooth preparation, GPS preparation. */
    start_detached(eng_bt_wifi_pre_start);
    start_detached(eng_gps_prestart);

    for (;;) {
        ENG_LOG("Call %s\n\n", "eng_start_page");
        ui_set_text_visible(1);
        ENG_LOG("0000000000000000000\n\n");
        int chosen = run_start_page();
        ENG_LOG("%s: chosen_item=%d\n\n", "eng_start_page", chosen);
        switch (chosen) {
        case PAGE_FULL_TEST: eng_full_test(); break;
        case PAGE_ITEMS: eng_item_page(); break;
        case PAGE_RESULTS: eng_results_page(); break;
        case PAGE_VERSION: eng_version_show(); break;
        case PAGE_POWER_OFF: eng_power_off(); return;
        default: break;
        }
    }
}
