/* eng_sqlite.cpp -- the engineering results database (see eng_sqlite.h).
 *
 * The row name and the value are bound as SQL parameters, never formatted
 * into the statement text, so a name can never change what a statement does.
 */
#include "core/eng_sqlite.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <sys/stat.h>  /* hw.h names struct stat */

#include "platform/hw.h"

#define LOG_TAG "BENCHPC"
#define DLOG(...) hw::log_print(hw::LOG_DEBUG, LOG_TAG, __VA_ARGS__)

namespace {

const char* const kTable = "nativetest";

/* How long a statement waits for another connection's lock before it gives
 * up: a factory tool reading the file on the side holds it for well under
 * this. */
constexpr int kBusyTimeoutMs = 2000;

/* The last failure, for the operator's screen ("" when the last operation
 * succeeded). */
char g_last_error[128];

void set_error(const char* op, int rc, const char* msg) {
    snprintf(g_last_error, sizeof g_last_error, "%s: [%d] %s", op, rc, msg ? msg : "");
}

/* SQLite's verdict on a file that is not a usable database. */
bool damaged(int rc) { return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB; }

/* Damaged databases moved aside by this process. */
std::atomic<unsigned> g_replacements{0};

/* Moves a damaged database (and a journal file beside it) aside to a dated
 * name, so that a fresh one can be made and the old kept for a look. */
void move_aside(const char* op) {
    g_replacements++;
    time_t now = hw::time(nullptr);
    struct tm tm;
    hw::localtime_r(&now, &tm);
    char aside[192];
    snprintf(aside, sizeof aside, "%s.damaged-%04d%02d%02d-%02d%02d%02d", ENG_DB_PATH, tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    int rc = hw::rename(ENG_DB_PATH, aside);
    hw::log_print(hw::LOG_ERROR, LOG_TAG, "%s: %s is damaged, moved to %s%s\n", op, ENG_DB_PATH, aside,
                  rc == 0 ? "" : " failed");
    struct ::stat st;
    char journal[160], journal_aside[224];
    snprintf(journal, sizeof journal, "%s-journal", ENG_DB_PATH);
    snprintf(journal_aside, sizeof journal_aside, "%s-journal", aside);
    if (hw::lstat(journal, &st) == 0 && S_ISREG(st.st_mode)) hw::rename(journal, journal_aside);
}

/* Opens the database, logging the outcome as every operation does. On failure
 * the handle is closed and nullptr returned. */
sqlite3* open_db(const char* op, const std::string& file) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        DLOG("%s: open %s fail [%d:%s]\n", op, ENG_DB_PATH, rc,
             db ? sqlite3_errmsg(db) : "out of memory");
        set_error(op, rc, db ? sqlite3_errmsg(db) : "cannot open");
        sqlite3_close(db);
        return nullptr;
    }
    DLOG("%s: open %s success\n", op, ENG_DB_PATH);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return db;
}

/* The statement as it runs, for the log: each '?' of sql replaced by its
 * bound value in order (text quoted with ' doubled, as SQL writes it). Built
 * here rather than by SQLite, whose expansion call an older system library
 * on the handset may lack. */
std::string shown_sql(const char* sql, const char* name, bool has_value, int value,
                      bool value_first) {
    std::string name_text = "'";
    for (const char* c = name; *c; c++) name_text += *c == '\'' ? std::string("''") : std::string(1, *c);
    name_text += "'";
    std::string value_text = std::to_string(value);
    std::string out;
    int n = 0;
    for (const char* c = sql; *c; c++) {
        if (*c != '?') {
            out += *c;
            continue;
        }
        bool is_value = has_value && (value_first ? n == 0 : n == 1);
        out += is_value ? value_text : name_text;
        n++;
    }
    return out;
}

/* Prepares the statement text with name (and value, when has_value) bound,
 * in the order the text names them. When log is set the statement is logged
 * as executed (also when it cannot be prepared, for example because the
 * table is missing). */
sqlite3_stmt* prepare_bound(const char* op, sqlite3* db, const char* sql,
                            const char* name, bool has_value, int value,
                            bool value_first, bool log = true) {
    if (log) DLOG("%s: sqlbuf=%s\n", op, shown_sql(sql, name, has_value, value, value_first).c_str());
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return nullptr;
    }
    int name_at = 1, value_at = 2;
    if (has_value && value_first) { value_at = 1; name_at = 2; }
    sqlite3_bind_text(st, name_at, name, -1, SQLITE_TRANSIENT);
    if (has_value) sqlite3_bind_int(st, value_at, value);
    return st;
}

/* Runs a prepared query to the end, handing each row to the callback the way
 * sqlite3_exec would. Returns the SQLite result code. */
int run_rows(sqlite3_stmt* st, int (*cb)(void*, int, char**, char**), void* arg) {
    for (;;) {
        int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) return SQLITE_OK;
        if (rc != SQLITE_ROW) return rc;
        int n = sqlite3_column_count(st);
        char* cols[16] = {};
        char* names[16] = {};
        if (n > 16) n = 16;
        for (int i = 0; i < n; i++) {
            cols[i] = (char*)sqlite3_column_text(st, i);
            names[i] = (char*)sqlite3_column_name(st, i);
        }
        if (cb && cb(arg, n, cols, names) != 0) return SQLITE_ABORT;
    }
}

}  // namespace

const char* eng_sql_last_error() { return g_last_error; }

unsigned eng_sql_replacements() { return g_replacements.load(); }

int eng_sqlite_create() {
    const char* op = "eng_sqlite_create";
    g_last_error[0] = 0;
    std::string file = hw::path(ENG_DB_PATH);
    sqlite3* db = open_db(op, file);
    if (!db) return -1;
    /* SQLite reads the file only when a statement needs it: look now, and
     * replace a file that is not a database (damaged, truncated, random
     * bytes) with a fresh one instead of failing every result for ever. */
    int probe = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
    if (damaged(probe)) {
        sqlite3_close(db);
        move_aside(op);
        file = hw::path(ENG_DB_PATH);
        db = open_db(op, file);
        if (!db) return -1;
    }

    static const char* const tables[] = {"str2int", "str2str", "nativetest"};
    for (const char* table : tables) {
        char sql[128];
        if (strcmp(table, "str2str") == 0)
            snprintf(sql, sizeof sql,
                     "CREATE TABLE %s(id VARCHAR(32) PRIMARY KEY,value VARCHAR(32));", table);
        else
            snprintf(sql, sizeof sql,
                     "CREATE TABLE %s(id INTEGER PRIMARY KEY, groupid INTEGER,name "
                     "VARCHAR(32),value INTEGER);", table);
        char* err = nullptr;
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
        if (rc == SQLITE_OK) {
            DLOG("%s: create table %s success\n", op, table);
        } else if (rc == SQLITE_ERROR) {
            DLOG("%s: %s already exists\n", op, table);
        } else {
            DLOG("%s: create table fail, errmsg=%s [%d:%s]\n", op, err ? err : "",
                 sqlite3_errcode(db), sqlite3_errmsg(db));
            set_error(op, sqlite3_errcode(db), sqlite3_errmsg(db));
            sqlite3_free(err);
            sqlite3_close(db);
            return -1;
        }
        sqlite3_free(err);
    }
    /* Both test programs and the factory tools on the PC side use the file. */
    hw::chmod(ENG_DB_PATH, 0777);
    ::sync();
    sqlite3_close(db);
    return 0;
}

int eng_nativetestcallback(void* state, int count, char** columns, char** names) {
    EngNativetestRead* read = static_cast<EngNativetestRead*>(state);
    for (int i = 0; i < count; i++) {
        if (names[i] && strcmp(names[i], "value") == 0) {
            read->found = 1;
            DLOG("%s: value=%s\n", "eng_nativetestcallback", columns[i] ? columns[i] : "");
            read->value = columns[i] ? atoi(columns[i]) : 0;
        }
    }
    return 0;
}

int eng_sql_nativetest_read(const char* name, int* value) {
    const char* op = "eng_sql_nativetest_get";
    if (!name) name = "";
    DLOG("%s: name=%s;\n", op, name);
    g_last_error[0] = 0;
    std::string file = hw::path(ENG_DB_PATH);
    sqlite3* db = open_db(op, file);
    if (!db) return -1;

    char sql[128];
    snprintf(sql, sizeof sql, "SELECT * FROM %s WHERE name=?", kTable);
    EngNativetestRead read = {0, 0};
    int rc;
    sqlite3_stmt* st = prepare_bound(op, db, sql, name, false, 0, false);
    if (!st) {
        rc = sqlite3_errcode(db);
    } else {
        rc = run_rows(st, eng_nativetestcallback, &read);
        sqlite3_finalize(st);
    }
    int ret = -1;
    if (rc == SQLITE_OK) {
        ret = read.found ? 1 : 0;
        if (read.found && value) *value = read.value;
        DLOG("%s: select table %s success, ret=0x%x\n", op, kTable,
             (unsigned)(read.found ? read.value : ENG_SQL_NO_RESULT));
    } else {
        DLOG("%s: select table fail, errmsg=%s [%d:%s]\n", op, sqlite3_errmsg(db),
             sqlite3_errcode(db), sqlite3_errmsg(db));
        set_error(op, rc, sqlite3_errmsg(db));
    }
    sqlite3_close(db);
    return ret;
}

int eng_sql_nativetest_get(const char* name) {
    int value = 0;
    return eng_sql_nativetest_read(name, &value) == 1 ? value : ENG_SQL_NO_RESULT;
}

namespace {
int nativetest_set_once(const char* name, int value, int* sqlite_rc);
}  // namespace

int eng_sql_nativetest_set(const char* name, int value) {
    g_last_error[0] = 0;
    int rc = SQLITE_OK;
    int ret = nativetest_set_once(name, value, &rc);
    /* A file that turned out not to be a database is replaced, and the
     * result stored in the fresh one. */
    if (ret != 0 && damaged(rc)) {
        move_aside("eng_sql_nativetest_set");
        if (eng_sqlite_create() == 0) ret = nativetest_set_once(name, value, &rc);
    }
    return ret;
}

namespace {
int nativetest_set_once(const char* name, int value, int* sqlite_rc) {
    const char* op = "eng_sql_nativetest_set";
    if (!name) name = "";
    DLOG("%s: name=%s; value=%d\n", op, name, value);
    std::string file = hw::path(ENG_DB_PATH);
    sqlite3* db = open_db(op, file);
    if (!db) {
        ::sync();
        *sqlite_rc = SQLITE_CANTOPEN;
        return -1;
    }

    /* Count the rows of that name; a failing count (no table) counts as none,
     * so the insert is tried and its failure reported. */
    char sql[128];
    snprintf(sql, sizeof sql, "SELECT * FROM %s WHERE name=?", kTable);
    int rows = 0;
    /* Only counts rows: not logged, the insert or update below is. */
    if (sqlite3_stmt* st = prepare_bound(op, db, sql, name, false, 0, false, /*log=*/false)) {
        while (sqlite3_step(st) == SQLITE_ROW) rows++;
        sqlite3_finalize(st);
    }
    DLOG("%s: rownum=%d\n", op, rows);

    bool insert = rows == 0;
    if (insert)
        snprintf(sql, sizeof sql, "INSERT INTO %s(groupid,name,value) VALUES(0,?,?);", kTable);
    else
        snprintf(sql, sizeof sql, "UPDATE %s SET value=? where name=?;", kTable);
    int rc;
    sqlite3_stmt* st = prepare_bound(op, db, sql, name, true, value, !insert);
    if (!st) {
        rc = sqlite3_errcode(db);
    } else {
        rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
        sqlite3_finalize(st);
    }
    const char* what = insert ? "insert" : "update";
    int ret = 0;
    if (rc == SQLITE_OK) {
        DLOG("%s: %s table %s success\n", op, what, kTable);
    } else {
        DLOG("%s: %s table fail, errmsg=%s [%d:%s]\n", op, what, sqlite3_errmsg(db),
             sqlite3_errcode(db), sqlite3_errmsg(db));
        set_error(op, rc, sqlite3_errmsg(db));
        ret = -1;
    }
    *sqlite_rc = rc;
    sqlite3_close(db);
    ::sync();
    return ret;
}
}  // namespace
