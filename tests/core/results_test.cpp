/* Result table, module stack, automatic runs, reruns and the verdict file. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/eng_sqlite.h"
#include "core/testcore.h"
#include "core/testcore_internal.h"
#include "tests/core/tmproot.h"

namespace {

/* Scripted items: item k returns script[k] and is counted in runs[k]. */
constexpr int kItems = 6;
int script[kItems];
int runs[kItems];
// Each instantiation is a separate function that takes no arguments, so the item's index travels
// in K and a table entry needs nothing but the function.
template <int K>
int scripted() {
    runs[K]++;
    return script[K];
}
// An entry's position must match its K, since the tests read script and runs by position. Entry 4
// has no function: script[4] is never returned and runs[4] stays 0.
const test_item kScriptedItems[kItems] = {
    {"- 一", scripted<0>}, {"- 二", scripted<1>}, {"- 三", scripted<2>},
    {"- 四", scripted<3>}, {"- 五", nullptr},     {"- 六", scripted<5>},
};

// Writes the table in memory only, past save_result, so the database rows keep their values. The
// loop is bounded by test_result_count, so load() has to come first.
void set_all(uint32_t v) {
    for (int i = 0; i < test_result_count; i++) test_results[i].value = v;
}

class Results : public ::testing::Test {
protected:
    test_module module{"- 单项测试", kItems, kScriptedItems, MODULE_SAVE_RESULT, 0, 0};

    // Leaves load() to the tests, because the start-up test must plant its rows before the table
    // is read.
    void SetUp() override {
        reset_productinfo();
        ASSERT_EQ(eng_sqlite_create(), 0);
        reset_module_state();
        for (int k = 0; k < kItems; k++) script[k] = RESULT_PASS, runs[k] = 0;
    }
    /* Loads the table from the database the way start-up does. */
    void load() { test_item_init(TEST_RESULT_COUNT); }
    // The row key is the index in decimal. A row that does not exist reads as ENG_SQL_NO_RESULT,
    // which differs from a stored 0.
    static int db(int index) { return eng_sql_nativetest_get(std::to_string(index).c_str()); }
    // A file that cannot be opened gives an empty string, the same as an empty file.
    static std::string flag_file() {
        std::ifstream in(test_root() + MMITEST_PATH, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(Results, StartupTurnsMissingAndBadRowsIntoUntested) {
    eng_sql_nativetest_set("0", 7);
    eng_sql_nativetest_set("1", 2);
    eng_sql_nativetest_set("2", 1);
    eng_sql_nativetest_set("3", -1);
    load();
    ASSERT_EQ(test_result_count, 44);
    // Rows 0 and 3 hold 7 and -1, which are no results, and rows 4 to 43 do not exist: these
    // become RESULT_NA in memory and are also written back as 0. Rows 1 and 2 hold valid values
    // and stay as they are.
    struct { int index; uint32_t memory; int row; } cases[] = {
        {0, RESULT_NA, 0}, {1, RESULT_PASS, 2}, {2, RESULT_FAIL, 1},
        {3, RESULT_NA, 0}, {4, RESULT_NA, 0},   {43, RESULT_NA, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_STREQ(test_results[c.index].name, std::to_string(c.index).c_str());
        EXPECT_EQ(test_results[c.index].value, c.memory);
        EXPECT_EQ(db(c.index), c.row);
    }
}

TEST_F(Results, SaveResultWritesChangesOnly) {
    load();
    save_result(5, RESULT_PASS);
    EXPECT_EQ(test_results[5].value, (uint32_t)RESULT_PASS);
    EXPECT_EQ(db(5), 2);

    /* Change the row behind the table's back: an unchanged result must not
     * be written again, so the row keeps the planted value. */
    eng_sql_nativetest_set("5", 1);
    save_result(5, RESULT_PASS);
    EXPECT_EQ(db(5), 1);

    /* Values above 2 are not results. */
    save_result(6, 3);
    // This is -1 as an unsigned value; a signed comparison with 2 would let it through.
    save_result(6, 0xFFFFFFFFu);
    EXPECT_EQ(test_results[6].value, (uint32_t)RESULT_NA);
    EXPECT_EQ(db(6), 0);

    /* Out-of-range indices are ignored rather than written past the table. */
    save_result(-1, RESULT_PASS);
    // The table has 44 entries, so 44 is the first index past its end.
    save_result(44, RESULT_PASS);
    EXPECT_EQ(db(44), ENG_SQL_NO_RESULT);
}

TEST_F(Results, AutoTestStopsAtFirstFailure) {
    load();
    module.result_base = PCBA_ITEM_COUNT;  /* whole-phone items record at 22.. */
    // Item 3 would pass if it ran, so a planted failure shows that the run neither reached nor
    // cleared it.
    save_result(22 + 3, RESULT_FAIL);
    save_result(22 + 5, RESULT_PASS);
    script[2] = RESULT_FAIL;
    int hooks = 0;
    // The hooks are lambdas without captures, which cannot reach the local counter; a static
    // pointer can be used without capturing it.
    static int* hook_count;
    hook_count = &hooks;
    test_hooks = {[] { ++*hook_count; }, [] { ++*hook_count; }};
    EXPECT_EQ(auto_test(&module), 0);
    // Cleared before the test returns, because hook_count points at a local variable.
    test_hooks = {nullptr, nullptr};
    EXPECT_EQ(hooks, 2);
    EXPECT_EQ(auto_test_idle, 1);
    // Items 0 and 1 pass and land in rows 22 and 23, item 2 fails into row 24, and the run ends
    // there.
    EXPECT_EQ((std::vector<int>(runs, runs + kItems)), (std::vector<int>{1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(db(22), 2);
    EXPECT_EQ(db(23), 2);
    EXPECT_EQ(db(24), 1);
    EXPECT_EQ(db(25), 1) << "items after the failure keep their results";
    EXPECT_EQ(db(27), 2);
    for (int i = 0; i < PCBA_ITEM_COUNT; i++) EXPECT_EQ(test_results[i].value, 0u) << i;
}

TEST_F(Results, AutoTestSkipsEmptyEntriesAndRunsToTheEnd) {
    load();
    // An untested result is recorded as 0 but, unlike a failure, does not end the run.
    script[1] = RESULT_NA;
    auto_test(&module);
    EXPECT_EQ((std::vector<int>(runs, runs + kItems)), (std::vector<int>{1, 1, 1, 1, 0, 1}));
    EXPECT_EQ(db(0), 2);
    EXPECT_EQ(db(1), 0);
    EXPECT_EQ(db(5), 2);
}

TEST_F(Results, RerunsPickFailedOrUntestedItems) {
    load();
    /* item: 0 pass, 1 fail, 2 untested, 3 fail, 4 (no run) fail, 5 untested */
    uint32_t before[kItems] = {2, 1, 0, 1, 1, 0};
    struct {
        void (*rerun)(const test_module*);
        std::vector<int> runs;
    } cases[] = {
        {retest_failed_items, {0, 1, 0, 1, 0, 0}},
        {retest_na_items, {0, 0, 1, 0, 0, 1}},
    };
    for (auto& c : cases) {
        for (int k = 0; k < kItems; k++) {
            // Puts back what the previous case changed: the first rerun leaves item 3 at 2, and
            // the second must start with it at 1.
            save_result(k, before[k]);
            runs[k] = 0;
            script[k] = RESULT_PASS;
        }
        script[1] = RESULT_FAIL;  /* a failure does not stop the rerun */
        c.rerun(&module);
        EXPECT_EQ(std::vector<int>(runs, runs + kItems), c.runs);
        for (int k = 0; k < kItems; k++) {
            // An item that ran holds its new result, the others their old one. In the first case
            // item 3 goes from 1 to 2, while item 4 stays at 1 because it has no function to run.
            uint32_t want = c.runs[k] ? (uint32_t)script[k] : before[k];
            EXPECT_EQ(test_results[k].value, want) << k;
            EXPECT_EQ(db(k), (int)want) << k;
        }
    }
}

TEST_F(Results, VerdictFileIsEightBytes) {
    load();
    struct { const char* what; void (*setup)(); char first; } cases[] = {
        {"all pass", [] { set_all(RESULT_PASS); }, '1'},
        {"all untested", [] { set_all(RESULT_NA); }, '0'},
        {"PCBA passed, whole phone untested",
         [] {
             set_all(RESULT_NA);
             for (int i = 0; i < PCBA_ITEM_COUNT; i++) test_results[i].value = RESULT_PASS;
         }, '0'},
        {"one failure", [] { set_all(RESULT_PASS); test_results[43].value = 1; }, '0'},
        {"a stray value", [] { set_all(RESULT_PASS); test_results[0].value = 9; }, '0'},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        /* A longer old file must be replaced whole. */
        std::ofstream(test_root() + MMITEST_PATH) << "stale contents, longer than eight bytes";
        c.setup();
        set_test_result_flag();
        // The seven zero bytes are built by count, since a string made from a plain literal would
        // end at the first zero.
        EXPECT_EQ(flag_file(), std::string(1, c.first) + std::string(7, '\0'));
    }
    reset_productinfo(/*make=*/false);
    set_test_result_flag();  /* no directory: nothing written, no crash */
    EXPECT_EQ(flag_file(), "");
}

TEST_F(Results, VerdictFileIsReplacedWholeOrNotAtAll) {
    load();
    const std::string file = test_root() + MMITEST_PATH;
    const std::string passed = "1" + std::string(7, '\0'), open = "0" + std::string(7, '\0');
    set_all(RESULT_PASS);
    set_test_result_flag();
    ASSERT_EQ(flag_file(), passed);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);

    /* A write that cannot complete (files may not grow past 4 bytes): the
     * old verdict stays whole, and no temporary file is left. */
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    // Only the soft limit is lowered, because an unprivileged process cannot raise a hard limit
    // again.
    struct rlimit small = {4, limit.rlim_max};
    // Going past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with an error instead, so it must be set before the limit and restored after it.
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    set_all(RESULT_NA);
    set_test_result_flag();
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(flag_file(), passed);
    EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0);

    /* The next write replaces it, keeping its mode. */
    set_test_result_flag();
    EXPECT_EQ(flag_file(), open);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    /* Something else in its place is left alone. */
    ASSERT_EQ(unlink(file.c_str()), 0);
    // Opening a FIFO that has no peer can block, so the test checks its type with lstat and does
    // not read it through flag_file.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    set_test_result_flag();
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    unlink(file.c_str());
}

// The stack hands back the addresses of these local modules, so both must be left before the test
// returns. Entering the module already on top, or a null one, adds nothing.
TEST_F(Results, ModuleStackPushesOncePerModule) {
    test_module a{"a", 0, nullptr, MODULE_TOP, 0, -1};
    test_module b{"b", 0, nullptr, 0, 0, -1};
    EXPECT_EQ(top_module(), nullptr);
    enter_module(&a);
    enter_module(&a);
    enter_module(nullptr);
    EXPECT_EQ(module_depth(), 1);
    enter_module(&b);
    EXPECT_EQ(top_module(), &b);
    EXPECT_EQ(module_depth(), 2);
    leave_module();
    EXPECT_EQ(top_module(), &a);
    leave_module();
    // One leave more than there are modules: on an empty stack it does nothing and the depth stays
    // 0.
    leave_module();
    EXPECT_EQ(module_depth(), 0);
}

}  // namespace
