/* menu.cpp -- hwcheck's start-up and main loop: the menu of the current
 * module, the chosen entry run on the main thread, its result recorded. */
#include <stdio.h>
#include <string.h>

#include "core/corelog.h"
#include "core/eng_sqlite.h"
#include "core/hwcheck.h"
#include "core/modem.h"
#include "core/testcore.h"
#include "core/testcore_internal.h"
#include "screen/fb.h"
#include "screen/ui.h"

/* Shows a pending results-database failure until the operator presses a key
 * ("返回"), so that a result that was not stored is never missed. */
static void show_store_notice() {
    char title[64], detail[128];
    if (!take_store_notice(title, sizeof title, detail, sizeof detail)) return;
    ui_clear_screen();
    ui_show_title("- 数据库错误");
    ui_set_color(COLOR_RED);
    ui_show_text(3, 0, title);
    ui_set_color(COLOR_WHITE);
    ui_show_text(4, 0, detail);
    fb_flip();
    ui_wait_softkey(nullptr, nullptr, "返回");
}

void main_loop_step() {
    show_store_notice();
    test_module* top = top_module();
    if (module_depth() >= 0 && top && top != current_module.module) update_current_module(top);
    test_module* m = current_module.module;
    if (!m) {
        hw::sleep_ms(100);
        return;
    }

    int sel = ui_run_menu(m->title, current_module.labels, (m->flags & MODULE_TOP) ? 1 : 0,
                          m->last_selected);
    m->last_selected = sel;
    if (sel < 0) {
        leave_module();
    } else if (sel < current_module.item_count) {
        const test_item* item = &m->items[sel];
        CORE_LOG("[%s] chosen_item = %s\n\n", "main", item->label);
        /* An entry without a run function produced no result: nothing to record. */
        if (item->run) {
            if (m->flags & MODULE_SAVE_RESULT) save_result(sel + m->result_base, (uint32_t)run_item(item));
            else item->run();
        }
        CORE_LOG("[%s] \n\n", "main");
    }
    hw::sleep_ms(100);
}

void hwcheck_start(const hwcheck_tree& tree) {
    CORE_LOG("==== factory test start ====\n\n");
    ui_init();
    ui_set_background();
    if (eng_sqlite_create() != 0) {
        CORE_LOG("[%s]: sqilte create failed!\n", "test_init");
        set_store_notice("结果数据库无法使用", eng_sql_last_error());
    }

    tree.pcba_items->result_base = 0;
    tree.phone_items->result_base = tree.pcba_items->item_count;
    test_item_init(tree.pcba_items->item_count + tree.phone_items->item_count);

    modem_start_channel_thread();
    if (tree.open_gps) tree.open_gps();
    if (tree.start_bt_scan) tree.start_bt_scan();

    enter_module(tree.main);
    ui_set_text_visible(1);
}
