/* eng_sqlite.h -- the engineering results database shared by the test programs.
 *
 * One SQLite file, "/productinfo/benchtest.db", with the tables str2int,
 * str2str and nativetest; only nativetest is used: one row per result name
 * (hwcheck: "0".."43", benchtest: item names and "result"). Every operation
 * opens the database, does its work and closes it again, so no connection
 * outlives a call; every write is followed by a file-system flush. Messages go
 * to the Android log at debug priority under the tag "BENCHPC".
 */
#pragma once

/* The handset path of the database file. */
#define ENG_DB_PATH "/productinfo/benchtest.db"

/* eng_sql_nativetest_get's answer when there is no row or no readable database. */
constexpr int ENG_SQL_NO_RESULT = 0x7FFFFFFF;

/* Creates the database file (world-readable and -writable) and its three
 * tables; tables that exist already are kept. 0 on success, -1 on failure. */
int eng_sqlite_create();

/* The value of the nativetest row named name (the last one if several), 0 for
 * a value that is not a number, or ENG_SQL_NO_RESULT. */
int eng_sql_nativetest_get(const char* name);

/* The same read, telling a missing row from a failure: 1 with *value set
 * when the row was found, 0 when there is none, -1 when the database could
 * not be read (locked beyond the busy time-out, unreadable). */
int eng_sql_nativetest_read(const char* name, int* value);

/* The last failure of an operation as text for the operator's screen, ""
 * after a success. Every connection waits up to two seconds for another
 * connection's lock. A file SQLite finds damaged or not a database is moved
 * aside to "benchtest.db.damaged-YYYYMMDD-HHMMSS" (logged at error priority)
 * and a fresh database created. */
const char* eng_sql_last_error();

/* How many damaged databases this process has replaced with fresh ones. A
 * caller that holds results in memory compares it before and after a write:
 * when it changed, the fresh database holds only what was written since, and
 * the caller writes the rest back. */
unsigned eng_sql_replacements();

/* Inserts the row named name with value, or updates the value of the rows
 * that have that name. 0 on success, -1 on failure. */
int eng_sql_nativetest_set(const char* name, int value);

/* Row callback of the read: state points to an EngNativetestRead, columns and
 * names hold the row's texts. Stores atoi of the "value" column. Returns 0. */
struct EngNativetestRead {
    int found;  /* set once a row with a "value" column was seen */
    int value;  /* that column as a decimal number */
};
int eng_nativetestcallback(void* state, int count, char** columns, char** names);
