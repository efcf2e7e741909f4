/* records.h -- run records read back (JSON lines, as the test programs write
 * them) and what a line report counts from them. */
#pragma once

#include <map>
#include <string>
#include <vector>

namespace linereport {

struct Limit {
    std::string type;  /* GREATER_THAN ... */
    double value;
};

struct Measurement {
    std::string name, unit;
    bool numeric = false;
    double value = 0;
    std::string text;  /* the value as shown (numbers too) */
    std::vector<Limit> limits;
    std::string subject;  /* what it is of, from its metadata ("00:11:.. lab-ap"); "" none */
};

struct StepRun {
    std::string name;
    std::string type;     /* diagnosis: PASS, FAIL, UNKNOWN; "" none */
    std::string verdict;  /* the diagnosis token */
    std::string message;
    bool ended = false;
    std::vector<Measurement> measurements;
};

/* An error or a log line the program wrote for the run (not for a step). */
struct RunNote {
    std::string kind;     /* "error" or "log" */
    std::string symptom;  /* an error's symptom, a log line's severity */
    std::string message;
};

struct Run {
    std::string file, program, version, serial, started;
    std::string result;  /* from the run end; "" when the run was cut short */
    std::vector<StepRun> steps;
    std::vector<RunNote> notes;
};

/* A line or file that could not be used, and why. */
struct Problem {
    std::string file;
    int line;  /* 0: the whole file */
    std::string what;
};

struct Records {
    std::vector<Run> runs;
    std::vector<Problem> problems;
};

/* Reads every record named: files, or folders (their *.jsonl files, sorted).
 * A damaged line is reported and skipped, a record cut mid-line is read up
 * to its last whole line, a file without a run start is reported and left out. */
Records read_records(const std::vector<std::string>& paths);
/* One record's text (file names only its source in problems). */
void read_record_text(const std::string& file, const std::string& text, Records* out);

/* Per step name across the handsets. */
struct StepStats {
    int runs = 0;      /* step runs with a diagnosis */
    int failures = 0;  /* of them FAIL */
    int handsets = 0;  /* handsets that judged it */
    int first_pass = 0;/* handsets whose first judged run passed */
};

/* One handset: its runs in start order, and per step the runs judged. */
struct Handset {
    std::string serial, program;
    std::vector<const Run*> runs;
    std::vector<std::string> step_order;
    std::map<std::string, std::vector<const StepRun*>> steps;
    bool passed = false;      /* every step's last verdict PASS */
    bool first_pass = false;  /* every step passed at its first judged run */
};

struct Line {
    std::vector<Handset> handsets;  /* by serial */
    std::vector<std::string> step_order;
    std::map<std::string, StepStats> steps;
    int passed = 0, first_pass = 0;
};

Line count_line(const Records& records);

/* One CSV field: as it stands, or quoted with its quotes doubled when it
 * holds a comma, a quote or a line break. */
std::string csv_field(const std::string& s);

/* The three outputs; false with a message on standard error when a file
 * cannot be written. */
bool write_summary(const std::string& path, const Line& line, const Records& records);
bool write_steps_csv(const std::string& path, const Line& line);
bool write_html(const std::string& path, const Line& line, const Records& records);

}  // namespace linereport
