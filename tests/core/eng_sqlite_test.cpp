/* Results database against a temporary file: tables, reads, writes, failures. */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "core/eng_sqlite.h"
#include "tests/core/tmproot.h"

namespace {

std::string db_file() { return test_root() + ENG_DB_PATH; }

/* Runs one statement on the database file directly; returns the first column
 * of the first row as text ("" when there is none). */
std::string query(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(db_file().c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
                out = (const char*)sqlite3_column_text(st, 0);
            sqlite3_finalize(st);
        }
    }
    sqlite3_close(db);
    return out;
}

class EngSqlite : public ::testing::Test {
protected:
    void SetUp() override { reset_productinfo(); }
};

TEST_F(EngSqlite, CreatesThreeTablesOnceAndKeepsRows) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    EXPECT_EQ(query("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master "
                    "WHERE type='table' ORDER BY name)"),
              "nativetest,str2int,str2str");
    struct stat st;
    ASSERT_EQ(stat(db_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);

    ASSERT_EQ(eng_sql_nativetest_set("3", 2), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(eng_sqlite_create(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(eng_sql_nativetest_get("3"), 2) << "a second create must keep the rows";
    /* Without a logger device the messages go to standard error. */
    for (const char* t : {"str2int", "str2str", "nativetest"})
        EXPECT_NE(log.find(std::string("eng_sqlite_create: ") + t + " already exists"),
                  std::string::npos) << log;
}

TEST_F(EngSqlite, ReadsWritesAndUpdatesOneRowPerName) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    EXPECT_EQ(eng_sql_nativetest_get("5"), ENG_SQL_NO_RESULT);
    ASSERT_EQ(eng_sql_nativetest_set("5", 2), 0);
    EXPECT_EQ(eng_sql_nativetest_get("5"), 2);
    ASSERT_EQ(eng_sql_nativetest_set("5", 1), 0);
    EXPECT_EQ(eng_sql_nativetest_get("5"), 1);
    EXPECT_EQ(query("SELECT count(*) FROM nativetest WHERE name='5'"), "1");
    EXPECT_EQ(query("SELECT groupid FROM nativetest WHERE name='5'"), "0");
    EXPECT_EQ(eng_sql_nativetest_get("50"), ENG_SQL_NO_RESULT) << "names match exactly";

    /* A name with a quote is stored as it is, and the logged statement shows
     * it the way SQL writes it. */
    testing::internal::CaptureStderr();
    ASSERT_EQ(eng_sql_nativetest_set("it's", 1), 0);
    ASSERT_EQ(eng_sql_nativetest_set("it's", 2), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(eng_sql_nativetest_get("it's"), 2);
    EXPECT_NE(log.find("sqlbuf=INSERT INTO nativetest(groupid,name,value) VALUES(0,'it''s',1);\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("sqlbuf=UPDATE nativetest SET value=2 where name='it''s';\n"), std::string::npos)
        << log;
}

TEST_F(EngSqlite, ValueThatIsNotANumberReadsAsZero) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    query("INSERT INTO nativetest(groupid,name,value) VALUES(0,'7','abc')");
    query("INSERT INTO nativetest(groupid,name,value) VALUES(0,'8',NULL)");
    EXPECT_EQ(eng_sql_nativetest_get("7"), 0);
    EXPECT_EQ(eng_sql_nativetest_get("8"), 0);
}

TEST_F(EngSqlite, NamesAreDataNotStatementText) {
    ASSERT_EQ(eng_sqlite_create(), 0);
    ASSERT_EQ(eng_sql_nativetest_set("1", 1), 0);
    ASSERT_EQ(eng_sql_nativetest_set("2", 1), 0);
    const char* hostile[] = {
        "x' OR '1'='1",
        "1'; DROP TABLE nativetest; --",
        "it's",
    };
    for (const char* name : hostile) {
        SCOPED_TRACE(name);
        EXPECT_EQ(eng_sql_nativetest_get(name), ENG_SQL_NO_RESULT);
        ASSERT_EQ(eng_sql_nativetest_set(name, 2), 0);
        EXPECT_EQ(eng_sql_nativetest_get(name), 2);
    }
    EXPECT_EQ(eng_sql_nativetest_get("1"), 1);
    EXPECT_EQ(eng_sql_nativetest_get("2"), 1);
    EXPECT_EQ(query("SELECT count(*) FROM nativetest"), "5");
}

TEST_F(EngSqlite, FailuresAreReported) {
    /* No /productinfo: nothing can be opened. */
    reset_productinfo(/*make=*/false);
    EXPECT_EQ(eng_sqlite_create(), -1);
    EXPECT_EQ(eng_sql_nativetest_get("1"), ENG_SQL_NO_RESULT);
    EXPECT_EQ(eng_sql_nativetest_set("1", 2), -1);

    /* A database without the table: the row count fails, the insert is tried
     * and its failure reported. */
    reset_productinfo();
    query("CREATE TABLE other(x)");
    testing::internal::CaptureStderr();
    EXPECT_EQ(eng_sql_nativetest_get("1"), ENG_SQL_NO_RESULT);
    EXPECT_EQ(eng_sql_nativetest_set("1", 2), -1);
    std::string log = testing::internal::GetCapturedStderr();
    /* The statement is logged even though it could not run, the failure
     * carries SQLite's own message, and the write logs only the statement it
     * executes (not the row count before it). */
    for (const char* line :
         {"eng_sql_nativetest_get: sqlbuf=SELECT * FROM nativetest WHERE name='1'\n",
          "eng_sql_nativetest_get: select table fail, errmsg=no such table: nativetest [1:",
          "eng_sql_nativetest_set: rownum=0\n",
          "eng_sql_nativetest_set: insert table fail, errmsg=no such table: nativetest [1:"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    size_t first = log.find("eng_sql_nativetest_set: sqlbuf=");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("sqlbuf=INSERT INTO nativetest(groupid,name,value) VALUES(0,'1',2);\n", first),
              std::string::npos) << log;
    EXPECT_EQ(log.find("eng_sql_nativetest_set: sqlbuf=", first + 1), std::string::npos) << log;

    /* A file that is not a database. */
    reset_productinfo();
    FILE* f = fopen(db_file().c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("this is not an SQLite database, just some text long enough to be a header", f);
    fclose(f);
    EXPECT_EQ(eng_sqlite_create(), -1);
    EXPECT_EQ(eng_sql_nativetest_get("1"), ENG_SQL_NO_RESULT);
    EXPECT_EQ(eng_sql_nativetest_set("1", 2), -1);
}

}  // namespace
