/* main.cpp -- linereport: reads run records (files or folders of *.jsonl,
 * from simulated or real handsets) and writes a line's report.
 *
 *   linereport --out DIR RECORDS...
 *
 * Writes DIR/index.html, DIR/steps.csv and DIR/summary.json. Records that are
 * damaged or cut short are listed (standard error and the page) and every
 * whole line of them is used. Exit 0 when the report was written, 1 when it
 * could not be, 2 on bad usage.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/linereport/records.h"

namespace {

const char kHelp[] =
    "usage: linereport --out DIR RECORDS...\n"
    "\n"
    "Reads run records (JSON lines files, or folders searched for *.jsonl) and writes\n"
    "  DIR/index.html    the report: yield and first-pass yield per item, a Pareto of\n"
    "                    failures, a histogram of each measurement with its limits, a\n"
    "                    table per handset (one self-contained page)\n"
    "  DIR/steps.csv     one row per handset and step: serial, program, step, verdict,\n"
    "                    diagnosis, attempts and every measurement\n"
    "  DIR/summary.json  handsets, passed, and per step runs and failures\n"
    "Damaged lines and records cut short are reported on standard error and in the\n"
    "page; the rest of them is used.\n";

int usage() {
    fputs("usage: linereport --out DIR RECORDS...   (linereport --help)\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kHelp, stdout);
            return 0;
        }
        if (a == "--out") {
            if (++i >= argc) return usage();
            out = argv[i];
        } else if (a.size() > 1 && a[0] == '-' && a != "--") {
            fprintf(stderr, "linereport: unknown option %s\n", a.c_str());
            return usage();
        } else {
            if (a == "--") {
                for (i++; i < argc; i++) inputs.push_back(argv[i]);
                break;
            }
            inputs.push_back(a);
        }
    }
    if (out.empty() || inputs.empty()) return usage();

    linereport::Records records = linereport::read_records(inputs);
    for (const auto& p : records.problems)
        fprintf(stderr, "linereport: %s%s%s: %s\n", p.file.c_str(), p.line ? ":" : "",
                p.line ? std::to_string(p.line).c_str() : "", p.what.c_str());
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (ec) {
        fprintf(stderr, "linereport: cannot make %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }
    linereport::Line line = linereport::count_line(records);
    bool ok = linereport::write_html(out + "/index.html", line, records) &&
              linereport::write_steps_csv(out + "/steps.csv", line) &&
              linereport::write_summary(out + "/summary.json", line, records);
    if (!ok) return 1;
    printf("linereport: %zu handsets, %d passed, %zu runs -> %s/index.html\n", line.handsets.size(), line.passed,
           records.runs.size(), out.c_str());
    return 0;
}
