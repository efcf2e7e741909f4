/* records.cpp -- reading run records and counting a line from them. */
#include "tools/linereport/records.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace linereport {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A missing key and a value that is not a string both give an empty string, so a record with odd
// field types is still read.
std::string str(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Ten significant digits hide binary rounding noise: 3.3000000000000003 is shown as 3.3. Trailing
// zeros are dropped too.
std::string number_text(double v) {
    std::ostringstream o;
    o.precision(10);
    o << v;
    return o.str();
}

// Only JSON numbers set numeric, and only those reach the histograms. Booleans and strings are
// kept as text for the tables, and any other kind of value leaves the text empty.
Measurement read_measurement(const json& m) {
    Measurement out;
    out.name = str(m, "name");
    out.unit = str(m, "unit");
    auto v = m.find("value");
    if (v != m.end()) {
        if (v->is_number()) {
            out.numeric = true;
            out.value = v->get<double>();
            out.text = number_text(out.value);
        } else if (v->is_boolean()) {
            out.text = v->get<bool>() ? "true" : "false";
        } else if (v->is_string()) {
            out.text = v->get<std::string>();
        }
    }
    auto vals = m.find("validators");
    if (vals != m.end() && vals->is_array())
        for (const json& l : *vals) {
            auto lv = l.find("value");
            // A validator whose value is not a number, such as a string or a list, cannot be drawn
            // as a line and is not kept.
            if (l.is_object() && lv != l.end() && lv->is_number())
                out.limits.push_back({str(l, "type"), lv->get<double>()});
        }
    // Joins the metadata values into one subject and drops their keys: {"axis": "x", "n": 2}
    // becomes "x 2". The JSON object iterates in key order, so equal metadata gives equal text.
    if (auto md = m.find("metadata"); md != m.end() && md->is_object())
        for (auto& [key, value] : md->items()) {
            std::string text = value.is_string() ? value.get<std::string>() : value.dump();
            if (text.empty()) continue;
            if (!out.subject.empty()) out.subject += ' ';
            out.subject += text;
        }
    return out;
}

}  // namespace

// Reads one record in a single pass and adds at most one run to out. Bad lines become problems and
// reading goes on, so what surrounds them still counts.
void read_record_text(const std::string& file, const std::string& text, Records* out) {
    Run run;
    run.file = file;
    bool started = false;
    // Holds positions, not pointers, because run.steps may move its elements as it grows.
    std::map<std::string, size_t> step_index;  /* testStepId -> steps[] */
    long long expect = 0;
    size_t at = 0;
    int lineno = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A last line without its newline is still parsed and used if it is complete JSON. The
        // flag only chooses the wording when parsing fails.
        bool whole = nl != std::string::npos;
        std::string line = text.substr(at, whole ? nl - at : std::string::npos);
        at = whole ? nl + 1 : text.size();
        lineno++;
        if (line.empty()) continue;
        json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (j.is_discarded() || !j.is_object()) {
            out->problems.push_back({file, lineno, whole ? "damaged line, skipped" : "record cut short mid-line"});
            continue;
        }
        auto seq = j.find("sequenceNumber");
        if (seq != j.end() && seq->is_number_integer()) {
            long long n = seq->get<long long>();
            // If 3 is expected and 5 arrives, 2 lines are reported missing and 6 is expected next.
            // A number lower than expected raises no problem and counting goes on from it.
            if (n > expect)
                out->problems.push_back({file, lineno, std::to_string(n - expect) + " line(s) missing before it"});
            expect = n + 1;
        }
        if (auto r = j.find("testRunArtifact"); r != j.end() && r->is_object()) {
            if (auto s = r->find("testRunStart"); s != r->end() && s->is_object()) {
                started = true;
                run.program = str(*s, "name");
                run.version = str(*s, "version");
                run.started = str(j, "timestamp");
                if (auto d = s->find("dutInfo"); d != s->end() && d->is_object()) run.serial = str(*d, "dutInfoId");
            } else if (auto e = r->find("testRunEnd"); e != r->end() && e->is_object()) {
                run.result = str(*e, "result");
            } else if (auto er = r->find("error"); er != r->end() && er->is_object()) {
                run.notes.push_back({"error", str(*er, "symptom"), str(*er, "message")});
            } else if (auto lg = r->find("log"); lg != r->end() && lg->is_object()) {
                run.notes.push_back({"log", str(*lg, "severity"), str(*lg, "message")});
            }
        } else if (auto st = j.find("testStepArtifact"); st != j.end() && st->is_object()) {
            std::string id = str(*st, "testStepId");
            if (auto s = st->find("testStepStart"); s != st->end() && s->is_object()) {
                // If an id starts again, the entry moves to the new step run; what the earlier one
                // collected stays in run.steps.
                step_index[id] = run.steps.size();
                run.steps.push_back({});
                run.steps.back().name = str(*s, "name");
                continue;
            }
            auto found = step_index.find(id);
            if (found == step_index.end()) {
                out->problems.push_back({file, lineno, "artifact of a step that never started"});
                continue;
            }
            StepRun& step = run.steps[found->second];
            if (auto m = st->find("measurement"); m != st->end() && m->is_object()) {
                step.measurements.push_back(read_measurement(*m));
            } else if (auto d = st->find("diagnosis"); d != st->end() && d->is_object()) {
                // A later diagnosis of the same step run overwrites this one, so the last one
                // decides.
                step.type = str(*d, "type");
                step.verdict = str(*d, "verdict");
                step.message = str(*d, "message");
            } else if (st->contains("testStepEnd")) {
                step.ended = true;
            }
        }
    }
    // Without a start there is no serial or program to count under, so whatever was gathered is
    // dropped. A missing end is only reported, and that run is still added.
    if (!started) {
        out->problems.push_back({file, 0, "no run start: not a run record, left out"});
        return;
    }
    if (run.result.empty()) out->problems.push_back({file, 0, "no run end: the run was cut short"});
    out->runs.push_back(std::move(run));
}

Records read_records(const std::vector<std::string>& paths) {
    Records out;
    std::vector<std::string> files;
    for (const std::string& p : paths) {
        std::error_code ec;
        // With an error code the test gives false for a path that does not exist. Such a path goes
        // on to the file list and is reported as unreadable when opened.
        if (fs::is_directory(p, ec)) {
            std::vector<std::string> found;
            for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (it->is_regular_file(ec) && it->path().extension() == ".jsonl") found.push_back(it->path().string());
            if (ec) out.problems.push_back({p, 0, "cannot read the folder: " + ec.message()});
            // Directory order is unspecified, so sorting keeps the reading order the same between
            // runs. Files named directly keep their place and need no .jsonl ending.
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else {
            files.push_back(p);
        }
    }
    for (const std::string& f : files) {
        std::ifstream in(f, std::ios::binary);
        if (!in) {
            out.problems.push_back({f, 0, "cannot be read"});
            continue;
        }
        std::stringstream text;
        text << in.rdbuf();
        read_record_text(f, text.str(), &out);
    }
    return out;
}

// The result holds pointers into records.runs, so records must outlive the line and stay unchanged
// while it is in use.
Line count_line(const Records& records) {
    Line line;
    std::map<std::string, size_t> by_serial;
    std::vector<const Run*> runs;
    for (const Run& r : records.runs) runs.push_back(&r);
    // Start times are compared as text, which gives time order when they share one format and time
    // zone. Runs with equal times keep their reading order. First and last attempts below depend
    // on this order.
    std::stable_sort(runs.begin(), runs.end(), [](const Run* a, const Run* b) { return a->started < b->started; });
    for (const Run* r : runs) {
        auto it = by_serial.find(r->serial);
        if (it == by_serial.end()) {
            // An index, since handsets may move as the vector grows. Runs without a serial all
            // share one handset with an empty serial.
            it = by_serial.emplace(r->serial, line.handsets.size()).first;
            line.handsets.push_back({});
            line.handsets.back().serial = r->serial;
            line.handsets.back().program = r->program;
        }
        Handset& h = line.handsets[it->second];
        h.runs.push_back(r);
        for (const StepRun& s : r->steps) {
            // The test must come before the next line, which creates the entry. That entry exists
            // even for a step without a verdict, and so marks it as unjudged.
            if (!h.steps.count(s.name)) h.step_order.push_back(s.name);
            auto& list = h.steps[s.name];
            if (s.type == "PASS" || s.type == "FAIL") list.push_back(&s);
            if (std::find(line.step_order.begin(), line.step_order.end(), s.name) == line.step_order.end())
                line.step_order.push_back(s.name);
        }
    }
    // Sorting makes the indexes in by_serial stale, so it must stay after the loop that uses them.
    std::sort(line.handsets.begin(), line.handsets.end(),
              [](const Handset& a, const Handset& b) { return a.serial < b.serial; });
    for (Handset& h : line.handsets) {
        h.passed = !h.steps.empty();
        h.first_pass = h.passed;
        for (auto& [name, judged] : h.steps) {
            StepStats& st = line.steps[name];
            // One step that was never judged is enough to fail the handset, and so is having no
            // steps at all. Neither adds to the step's runs or handsets.
            if (judged.empty()) {
                h.passed = h.first_pass = false;
                continue;
            }
            st.handsets++;
            for (const StepRun* s : judged) {
                st.runs++;
                if (s->type == "FAIL") st.failures++;
            }
            // The first attempt decides first-pass and the last decides passed. FAIL then PASS
            // gives 2 runs, 1 failure, no first pass and a handset that passed.
            if (judged.front()->type == "PASS") st.first_pass++;
            else h.first_pass = false;
            if (judged.back()->type != "PASS") h.passed = false;
        }
        line.passed += h.passed;
        line.first_pass += h.first_pass;
    }
    // The writers look up steps with at(), so each name needs an entry, even with all its counts
    // at zero.
    for (const std::string& name : line.step_order) line.steps[name];
    return line;
}

}  // namespace linereport
