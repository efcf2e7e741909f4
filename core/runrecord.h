/* runrecord.h -- the run record of a test program: which handset, which
 * program and build, every item run with its verdict and the values it
 * measured against its limits, as JSON lines under /data/misc/factory/runs/.
 *
 * One file per run, "PROGRAM-SERIAL-YYYYMMDD-HHMMSS.jsonl" (handset clock,
 * UTC), one object a line in the shape of the OCP Test and Validation output
 * (schemaVersion, testRunArtifact, testStepArtifact; docs/factory-line.md).
 * Each line goes out in one write(2) as soon as it is made, so a run cut
 * short reads up to its last whole line. The record is a by-product: any
 * failure to write it (no folder, a full disk) is logged once and the record
 * is dropped; the program, its results table and its verdict file go on as
 * before. Every call is thread-safe and does nothing before rr_run_start.
 *
 * An item's step: rr_step_start with its menu label, rr_measure* from the
 * item (or its worker) wherever it judges a value -- the last value under a
 * name (and subject, rr_measure_of) counts, written at the step's end
 * beside its limits -- and
 * rr_step_end with the item's result. The diagnosis of a failed step names
 * the first measurement outside its limits ("battery-voltage-low"), else
 * the step's last error symptom, else "fail" (the operator's judgement).
 */
#pragma once

#include <time.h>

#include <initializer_list>
#include <string>
#include <string_view>

/* How a value is checked against a limit. */
enum rr_check {
    RR_EQUAL,
    RR_NOT_EQUAL,
    RR_LESS_THAN,
    RR_LESS_THAN_OR_EQUAL,
    RR_GREATER_THAN,
    RR_GREATER_THAN_OR_EQUAL,
};

/* One limit a measurement was judged against. */
struct rr_limit {
    rr_check type;
    double value;
};

/* A part the handset's hardware-information driver names. */
struct rr_part {
    const char* id;    /* short name ("lcd", "wifi") */
    const char* text;  /* what the driver says about it */
};

/* Step verdicts, from the program's own result values. */
enum rr_verdict { RR_SKIP, RR_FAIL, RR_PASS };

/* Opens the record and writes the run start: schema version, the program
 * (name and version), its command line and parameters, the handset from its
 * properties (ro.serialno, model, builds) and the parts given. Installs a
 * handler that ends the record when SIGTERM, SIGINT or SIGHUP stops the
 * program (a station stopping it), unless the program handles them itself. */
void rr_run_start(const char* program, int argc, char** argv, const rr_part* parts = nullptr,
                  int part_count = 0);
/* Writes the run end (COMPLETE; FAIL when any step's last verdict failed,
 * PASS when at least one step passed, else NOT_APPLICABLE) and closes the
 * record. Called before power-off; later calls do nothing. */
void rr_run_end();

/* Starts a step named name (an item run). A step still open is ended as
 * skipped first. */
void rr_step_start(const char* name);
/* A value the running step measured, with its unit (null: none) and limits. */
void rr_measure(const char* name, double value, const char* unit, std::initializer_list<rr_limit> limits = {});
/* A text value; expected (null: none) is the one value that passes. */
void rr_measure_text(const char* name, const char* value, const char* expected = nullptr);
/* What a value is of when a step measures several things of one kind (each
 * access point a scan found, each device): a metadata pair such as
 * {"bssid", "00:11:22:33:44:55"}. */
struct rr_about {
    const char* key;
    const char* value;
};
/* A value of one of those things: the name stays the kind ("wifi-ap-signal")
 * so that values group across handsets; about goes into the measurement's
 * metadata, and the last value per name and subject counts. */
void rr_measure_of(const char* name, std::initializer_list<rr_about> about, double value, const char* unit,
                   std::initializer_list<rr_limit> limits = {});
void rr_measure_text_of(const char* name, std::initializer_list<rr_about> about, const char* value,
                        const char* expected = nullptr);
/* A yes/no value; it passes when it equals expected. */
void rr_measure_flag(const char* name, bool value, bool expected);
/* Ends the running step: its measurements, the diagnosis and the step end. */
void rr_step_end(rr_verdict verdict);

/* A log line and an error of the run (or of the running step). */
void rr_log(const char* severity, const char* message);
void rr_error(const char* symptom, const char* message);

/* ---- For tests and tools ---- */

/* s as a JSON string, quotes included: quotes, backslashes and control
 * characters escaped, bytes that are not UTF-8 replaced by U+FFFD. */
std::string rr_json_string(std::string_view s);
/* The record's file name for a program, a serial number and a UTC time:
 * "PROGRAM-SERIAL-YYYYMMDD-HHMMSS.jsonl"; characters of the serial that do
 * not belong in a file name become '_', an empty one "unknown". */
std::string rr_record_name(const char* program, const char* serial, time_t utc);
/* The record being written now ("" when none), as a handset path. */
std::string rr_record_path();
