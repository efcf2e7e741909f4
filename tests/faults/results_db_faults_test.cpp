/* results_db_faults_test.cpp -- the results database when another connection
 * holds a lock, when the file is damaged, and when it cannot be used at all:
 * no result is lost or overwritten silently. */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "core/eng_sqlite.h"
#include "core/testcore.h"
#include "tests/core/tmproot.h"

namespace {

std::string db_file() { return test_root() + ENG_DB_PATH; }

/* Another connection (a PC tool, the other test program) holding the whole
 * database for ms milliseconds of real time. */
class Locker {
  public:
    explicit Locker(int ms) {
        sqlite3_open(db_file().c_str(), &db_);
        ok_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) == SQLITE_OK;
        thread_ = std::thread([this, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
        });
    }
    ~Locker() {
        thread_.join();
        sqlite3_close(db_);
    }
    bool ok() const { return ok_; }

  private:
    sqlite3* db_ = nullptr;
    bool ok_ = false;
    std::thread thread_;
};

std::vector<std::string> aside_files() {
    std::vector<std::string> v;
    for (auto& e : std::filesystem::directory_iterator(test_root() + "/productinfo"))
        if (e.path().filename().string().rfind("benchtest.db.damaged-", 0) == 0) v.push_back(e.path().string());
    return v;
}

class ResultsDbFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_productinfo();
        char t[64], d[128];
        while (take_store_notice(t, sizeof t, d, sizeof d)) {
        }
    }
};

TEST_F(ResultsDbFaults, BriefLockDelaysButStores) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    {
        Locker lock(300);
        ASSERT_TRUE(lock.ok());
        EXPECT_EQ(eng_sql_nativetest_set("5", 2), 0) << eng_sql_last_error();
    }
    EXPECT_EQ(eng_sql_nativetest_get("5"), 2);
}

/* A lock through the whole start-up: the stored pass reads as an error, not
 * as a missing row, so nothing is written back, and the operator is told. */
TEST_F(ResultsDbFaults, UnreadableAtStartNeverOverwritesAStoredPass) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    ASSERT_EQ(eng_sql_nativetest_set("3", 2), 0);
    ASSERT_EQ(eng_sql_nativetest_set("4", 1), 0);
    {
        Locker lock(2600);
        ASSERT_TRUE(lock.ok());
        test_item_init(44);
        EXPECT_EQ(test_results[3].value, (uint32_t)RESULT_NA);
    }
    char title[64], detail[128];
    EXPECT_TRUE(take_store_notice(title, sizeof title, detail, sizeof detail));
    EXPECT_STREQ(title, "结果读取失败");
    EXPECT_EQ(eng_sql_nativetest_get("3"), 2);
    EXPECT_EQ(eng_sql_nativetest_get("4"), 1);
    int v = -1;
    EXPECT_EQ(eng_sql_nativetest_read("no such row", &v), 0);   /* a missing row is not an error */
    EXPECT_EQ(eng_sql_nativetest_read("3", &v), 1);
    EXPECT_EQ(v, 2);
}

/* Files SQLite finds damaged or not a database: moved aside, a fresh one made. */
TEST_F(ResultsDbFaults, DamagedFileIsMovedAsideAndReplaced) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    ASSERT_EQ(eng_sql_nativetest_set("1", 2), 0);
    std::ifstream in(db_file(), std::ios::binary);
    std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(good.size(), 4096u);
    std::string random(8192, 0);
    std::mt19937 rng(5);
    for (char& c : random) c = (char)rng();
    std::string bad_header = good;
    bad_header[0] = 'X';
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"random bytes", random},
        {"damaged header", bad_header},
        {"text", "not a database at all\n"},
        {"truncated inside a page", good.substr(0, 2000)},
    };
    for (const auto& c : cases) {
        reset_productinfo();
        std::ofstream(db_file(), std::ios::binary) << c.bytes;
        testing::internal::CaptureStderr();
        EXPECT_EQ(eng_sqlite_create(), 0) << c.what;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("E/BENCHPC"), std::string::npos) << c.what << "\n" << log;
        EXPECT_EQ(aside_files().size(), 1u) << c.what;
        EXPECT_EQ(eng_sql_nativetest_set("7", 2), 0) << c.what;
        EXPECT_EQ(eng_sql_nativetest_get("7"), 2) << c.what;
    }
    /* Damage found by a write (after start-up) is handled the same way, and
     * the result lands in the fresh database. */
    reset_productinfo();
    ASSERT_EQ(eng_sqlite_create(), 0);
    std::ofstream(db_file(), std::ios::binary | std::ios::trunc) << random;
    EXPECT_EQ(eng_sql_nativetest_set("8", 1), 0);
    EXPECT_EQ(eng_sql_nativetest_get("8"), 1);
    EXPECT_EQ(aside_files().size(), 1u);
}

/* A save that finds the file damaged: the fresh database gets back every
 * result the program holds, not only the one being saved. */
TEST_F(ResultsDbFaults, DamageFoundBySavingWritesEveryHeldResultBack) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    test_item_init(44);
    for (int j = 0; j < 44; j++) save_result(j, j % 7 == 3 ? RESULT_FAIL : RESULT_PASS);
    std::string random(8192, 0);
    std::mt19937 rng(9);
    for (char& c : random) c = (char)rng();
    std::ofstream(db_file(), std::ios::binary | std::ios::trunc) << random;
    testing::internal::CaptureStderr();
    save_result(5, RESULT_FAIL);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(aside_files().size(), 1u);
    for (int j = 0; j < 44; j++)
        EXPECT_EQ(eng_sql_nativetest_get(std::to_string(j).c_str()), (int)test_results[j].value) << "result " << j;
    EXPECT_EQ(eng_sql_nativetest_get("5"), RESULT_FAIL);
}

/* Failures that a fresh file cannot mend reach the operator's screen. */
TEST_F(ResultsDbFaults, OtherFailuresAreShownToTheOperator) {
    struct Case {
        const char* what;
        void (*plant)();
    } cases[] = {
        {"a folder in place of the file", [] { std::filesystem::create_directories(db_file()); }},
        {"a leftover journal folder",
         [] {
             eng_sqlite_create();
             std::filesystem::create_directories(db_file() + "-journal");
         }},
        {"a journal link to nowhere",
         [] {
             eng_sqlite_create();
             symlink("/no/such/dir/journal", (db_file() + "-journal").c_str());
         }},
    };
    test_item_init(44);
    for (const auto& c : cases) {
        reset_productinfo();
        c.plant();
        test_results[6].value = RESULT_NA;
        save_result(6, RESULT_PASS);
        char title[64], detail[128];
        ASSERT_TRUE(take_store_notice(title, sizeof title, detail, sizeof detail)) << c.what;
        EXPECT_STREQ(title, "结果保存失败") << c.what;
        EXPECT_NE(detail[0], 0) << c.what;
        EXPECT_TRUE(aside_files().empty()) << c.what;   /* not taken for damage */
    }
}

/* The verdict file: a FIFO in its place must not freeze the program. */
TEST_F(ResultsDbFaults, VerdictFileNeverBlocksOnAFifo) {
    alarm(20);
    std::string f = test_root() + "/productinfo/mmitest.txt";
    ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
    test_item_init(44);
    set_test_result_flag();
    struct stat st;
    ASSERT_EQ(lstat(f.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    alarm(0);
}

}  // namespace
