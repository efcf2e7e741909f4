/* results.cpp -- hwcheck's result table, module stack and verdict file. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/corelog.h"
#include "core/eng_sqlite.h"
#include "core/runrecord.h"
#include "core/testcore.h"
#include "core/testcore_internal.h"

result_entry* test_results = nullptr;
int test_result_count = 0;
int auto_test_idle = 1;

/* ---- Module stack and current module ---------------------------------------- */

namespace {
constexpr int kStackSlots = 10;
test_module* module_stack[kStackSlots] = {};
int module_stack_depth = 0;  /* slot 0 stays empty */
}  // namespace

current_module_state current_module;

void enter_module(test_module* module) {
    if (!module) return;
    if (module_stack_depth >= 0 && module_stack[module_stack_depth] == module) return;
    if (module_stack_depth + 1 >= kStackSlots) {
        CORE_LOG("[%s] module stack full, %s not entered\n\n", "enter_module", module->title);
        return;
    }
    module_stack[++module_stack_depth] = module;
}

test_module* top_module() {
    if (module_stack_depth <= 0) return nullptr;
    return module_stack[module_stack_depth];
}

int module_depth() { return module_stack_depth; }

void leave_module() {
    if (module_stack_depth > 0) module_stack[module_stack_depth--] = nullptr;
}

void update_current_module(test_module* module) {
    current_module.module = module;
    current_module.item_count = module->item_count;
    CORE_LOG("%s: register module %s\n\n", "update_current_module", module->title);
    int n = 0;
    for (; n < module->item_count && n < kMaxMenuLabels; n++) {
        current_module.labels[n] = module->items[n].label;
        CORE_LOG("%s: register item %s\n\n", "update_current_module", module->items[n].label);
    }
    current_module.labels[n] = nullptr;
}

void reset_module_state() {
    memset(module_stack, 0, sizeof module_stack);
    module_stack_depth = 0;
    current_module = current_module_state{};
}

/* ---- Result table ------------------------------------------------------------- */

namespace {
char g_notice_title[64];
char g_notice_detail[128];
}  // namespace

void set_store_notice(const char* title, const char* detail) {
    snprintf(g_notice_title, sizeof g_notice_title, "%s", title);
    snprintf(g_notice_detail, sizeof g_notice_detail, "%s", detail ? detail : "");
}

bool take_store_notice(char* title, size_t title_size, char* detail, size_t detail_size) {
    if (!g_notice_title[0]) return false;
    snprintf(title, title_size, "%s", g_notice_title);
    snprintf(detail, detail_size, "%s", g_notice_detail);
    g_notice_title[0] = 0;
    return true;
}

void test_item_init(int count) {
    if (!test_results) {
        test_results = static_cast<result_entry*>(calloc(count, sizeof(result_entry)));
        if (!test_results) {
            CORE_LOG("[%s] out of memory\n\n", "test_item_init");
            return;
        }
        test_result_count = count;
    }
    bool read_failed = false;
    for (int j = 0; j < test_result_count; j++) {
        result_entry* e = &test_results[j];
        snprintf(e->name, sizeof e->name, "%d", j);
        /* A database that cannot be read is not a database without rows:
         * the entry shows untested for now and nothing is written back, so
         * a stored pass is never overwritten. After one failure the rest are
         * not tried (each would wait out the busy time-out again). */
        int stored = 0;
        int found = read_failed ? -1 : eng_sql_nativetest_read(e->name, &stored);
        if (found < 0) {
            if (!read_failed) {
                hw::log_print(hw::LOG_ERROR, "FACTORY", "[%s] results database unreadable: %s\n\n",
                              "test_item_init", eng_sql_last_error());
                set_store_notice("结果读取失败", eng_sql_last_error());
            }
            read_failed = true;
            e->value = RESULT_NA;
            continue;
        }
        /* Compared unsigned: no row and negative junk alike. */
        uint32_t v = found ? (uint32_t)stored : (uint32_t)ENG_SQL_NO_RESULT;
        if (v > RESULT_PASS) {
            v = RESULT_NA;
            eng_sql_nativetest_set(e->name, (int)v);
        }
        e->value = v;
    }
    CORE_LOG("%s\n", "test_item_init");
}

int run_item(const test_item* item) {
    rr_step_start(item->label);
    int result = item->run();
    rr_step_end(result == RESULT_PASS ? RR_PASS : result == RESULT_FAIL ? RR_FAIL : RR_SKIP);
    return result;
}

void save_result(int index, uint32_t value) {
    if (!test_results || index < 0 || index >= test_result_count) {
        CORE_LOG("[%s] index %d out of range\n\n", "save_result", index);
        return;
    }
    result_entry* e = &test_results[index];
    if (value == e->value || value > RESULT_PASS) return;
    e->value = value;
    const unsigned replacements = eng_sql_replacements();
    int stored = eng_sql_nativetest_set(e->name, (int)value);
    /* A damaged database was replaced by a fresh, empty one: every other
     * result held here goes back into it, or they read as untested after a
     * restart. */
    if (eng_sql_replacements() != replacements) {
        int lost = 0;
        for (int j = 0; j < test_result_count; j++)
            if (j != index && eng_sql_nativetest_set(test_results[j].name, (int)test_results[j].value) != 0) lost++;
        hw::log_print(hw::LOG_ERROR, "FACTORY", "[%s] results database replaced: %d results written back, %d not\n\n",
                      "save_result", test_result_count - 1 - lost, lost);
    }
    if (stored != 0) {
        /* Kept in memory (the report shows it) but not stored: the operator
         * must know, or the result reads as untested after a restart. */
        hw::log_print(hw::LOG_ERROR, "FACTORY", "[%s] result %d not stored: %s\n\n", "save_result", index,
                      eng_sql_last_error());
        set_store_notice("结果保存失败", eng_sql_last_error());
        char what[160];
        snprintf(what, sizeof what, "result %d not stored: %s", index, eng_sql_last_error());
        rr_error("result-not-stored", what);
    }
    const test_module* m = current_module.module;
    CORE_LOG("%s: %s\n\n", "save_result", m ? m->title : "");
}

/* ---- Verdict file --------------------------------------------------------------- */

namespace {

/* Replaces the handset file abs with size bytes of data so that a kill or a
 * failed write at any point leaves the old file or the new one, never a
 * truncated one: the bytes go to a temporary file beside it, which is
 * synced and renamed over it. Something other than a regular file in its
 * place is left alone; a file that exists keeps its mode and owner. */
bool replace_file(const char* abs, const void* data, size_t size, mode_t mode, const char* who) {
    const std::string host = hw::path_nofollow(abs);
    struct ::stat old = {};
    bool existed = ::lstat(host.c_str(), &old) == 0;
    if (existed && !S_ISREG(old.st_mode)) {
        CORE_LOG("[%s] %s is not a regular file\n\n", who, abs);
        return false;
    }
    const std::string tmp = host + ".tmp";
    int fd = hw::open_regular_host(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    if (fd < 0) {
        CORE_LOG("[%s] open %s failed\n\n", who, abs);
        return false;
    }
    if (existed) {
        if (fchmod(fd, old.st_mode & 07777) != 0) CORE_LOG("[%s] mode of %s not kept\n\n", who, abs);
        if (fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
            CORE_LOG("[%s] owner of %s not kept\n\n", who, abs);
    }
    ssize_t n;
    do {
        n = write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    bool ok = n == (ssize_t)size && fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), host.c_str()) != 0) {
        CORE_LOG("[%s] write %s failed\n\n", who, abs);
        ::unlink(tmp.c_str());
        return false;
    }
    /* The rename itself is on disk once the folder is synced. */
    std::string dir = host.substr(0, host.rfind('/') + 1);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace

void set_test_result_flag() {
    int count = 0;
    for (int i = 0; i < test_result_count; i++)
        if (test_results[i].value == RESULT_PASS) count++;
    CORE_LOG("[%s] count %d num %d\n\n", "set_test_result_flag", count, test_result_count);
    char flag[8] = {};
    flag[0] = (test_result_count > 0 && count == test_result_count) ? '1' : '0';
    replace_file(MMITEST_PATH, flag, sizeof flag, 0666, "set_test_result_flag");
}

/* ---- Power ------------------------------------------------------------------------ */

/* Returns 0 when the power-off call comes back (the kernel refused it), so the
 * menu goes on. */
int power_off() {
    rr_run_end();
    ::sync();
    hw::power_off();
    return 0;
}

/* ---- Automatic run and reruns ------------------------------------------------------- */

auto_test_hooks test_hooks = {nullptr, nullptr};

int auto_test(test_module* module) {
    if (!module) return 0;
    auto_test_idle = 0;
    if (test_hooks.start_bt_scan) test_hooks.start_bt_scan();
    if (test_hooks.open_gps) test_hooks.open_gps();
    for (int i = 0; i < module->item_count; i++) {
        const test_item* item = &module->items[i];
        if (!item->run) {
            hw::sleep_ms(100);
            continue;
        }
        int result = run_item(item);
        CORE_LOG("[%s] %s result = %d, \n\n", "auto_test", item->label, result);
        save_result(module->result_base + i, (uint32_t)result);
        if (result == RESULT_FAIL) break;
        hw::sleep_ms(100);
    }
    auto_test_idle = 1;
    return 0;
}

namespace {
/* Reruns the items whose stored value is exactly want. */
void retest_items(const test_module* module, uint32_t want, const char* op) {
    if (!module) return;
    for (int i = 0; i < module->item_count; i++) {
        int index = module->result_base + i;
        CORE_LOG("[%s] idx %d\n\n", op, index);
        if (!test_results || index < 0 || index >= test_result_count) continue;
        const test_item* item = &module->items[i];
        if (test_results[index].value != want || !item->run) continue;
        int result = run_item(item);
        CORE_LOG("[%s] result=%d, value=%d\n\n", op, result, (int)test_results[index].value);
        save_result(index, (uint32_t)result);
    }
}
}  // namespace

void retest_failed_items(const test_module* module) {
    retest_items(module, RESULT_FAIL, "retest_failed_items");
}

void retest_na_items(const test_module* module) {
    retest_items(module, RESULT_NA, "retest_na_items");
}
