/* output.cpp -- a line's summary.json, steps.csv and index.html (one page,
 * charts drawn as inline SVG, nothing fetched). */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/linereport/records.h"

namespace linereport {

namespace {

// Each writer builds its whole text in memory and hands it over here in one go. A false return
// goes back through the writer to main, which skips the outputs still to come and exits with 1.
bool save(const std::string& path, const std::string& text) {
    // Binary mode keeps "\n" as a single byte on every platform. trunc replaces a report left from
    // an earlier run.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // The stream is tested only after close(), because buffered text may not reach the disk until
    // then. A full disk could otherwise go unnoticed. A failed open also ends up here, since the
    // stream stays in its failed state.
    if (!out) {
        fprintf(stderr, "linereport: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Escapes both kinds of quote as well as the brackets, so the result fits inside an attribute such
// as aria-label as well as between tags. It reads the source once, byte by byte, so the "&" of an
// entity it has just added is not escaped again, and multi-byte UTF-8 passes through unchanged.
std::string html(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '&': o += "&amp;"; break;
        case '"': o += "&quot;"; break;
        case '\'': o += "&#39;"; break;
        default: o += c;
        }
    }
    return o;
}


// The callers pass percentages and pixel positions, which fit the buffer easily. snprintf would
// cut a longer text at 47 characters rather than overrun it.
std::string fixed(double v, int digits) {
    char b[48];
    snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

// Multiplying by 100.0 first makes the division a floating-point one: 2 of 3 gives "66.7%". A
// whole of 0 gives "-", so that "nothing ran" does not read as a yield of 0%.
std::string percent(int part, int whole) { return whole ? fixed(100.0 * part / whole, 1) + "%" : "-"; }

/* The step run shown for a handset: the last judged, else the last started. */
const StepRun* shown_run(const Handset& h, const std::string& step) {
    // A step that started but was never judged has an entry in h.steps with an empty list, so both
    // the lookup and the emptiness test are needed before back().
    auto it = h.steps.find(step);
    if (it != h.steps.end() && !it->second.empty()) return it->second.back();
    const StepRun* last = nullptr;
    // h.runs is in order of start, and a later match overwrites an earlier one, so the scan ends
    // on the most recent start. The result points into the Records the line was counted from, and
    // is null if no run has the step.
    for (const Run* r : h.runs)
        for (const StepRun& s : r->steps)
            if (s.name == step) last = &s;
    return last;
}

/* Measurement names in the order first seen, with their unit. */
std::vector<std::pair<std::string, std::string>> measurement_names(const Line& line) {
    // A vector with a linear search, not a map, because the order matters: it sets the CSV columns
    // and the order of the histograms. The name alone decides what is a duplicate, so the first
    // unit seen stands for all later measurements of that name.
    std::vector<std::pair<std::string, std::string>> names;
    for (const Handset& h : line.handsets)
        for (const Run* r : h.runs)
            for (const StepRun& s : r->steps)
                for (const Measurement& m : s.measurements)
                    if (std::none_of(names.begin(), names.end(), [&](auto& n) { return n.first == m.name; }))
                        names.push_back({m.name, m.unit});
    return names;
}

/* ---- Charts ---- */

/* A validator type as it reads beside its line. */
std::string limit_symbol(const std::string& type) {
    // Validator types that are not in the table come back unchanged, so their limit is still
    // labelled, with the type's own name.
    static const std::map<std::string, std::string> kSymbols = {
        {"EQUAL", "="}, {"NOT_EQUAL", "!="}, {"LESS_THAN", "<"}, {"LESS_THAN_OR_EQUAL", "<="},
        {"GREATER_THAN", ">"}, {"GREATER_THAN_OR_EQUAL", ">="}};
    auto it = kSymbols.find(type);
    return it == kSymbols.end() ? type : it->second;
}

// Shared chart size and margins in pixels. The histogram's plot area is what the margins leave:
// 560 - 48 - 16 = 496 wide and 220 - 16 - 40 = 164 high. The Pareto chart takes only the width and
// works out its own height.
constexpr int kChartW = 560, kChartH = 220, kLeft = 48, kBottom = 40, kTop = 16, kRight = 16;

// Counts every failed attempt, not every failed handset: a step that failed twice and then passed
// adds 2. Each bar stands for one pair of step and verdict, so a step that fails in two ways gets
// two bars.
std::string pareto_svg(const Line& line) {
    struct Bar {
        std::string label;
        int count;
    };
    std::map<std::string, int> counts;
    for (const Handset& h : line.handsets)
        for (auto& [name, judged] : h.steps)
            for (const StepRun* s : judged)
                if (s->type == "FAIL") counts[name + " / " + s->verdict]++;
    std::vector<Bar> bars;
    int total = 0;
    for (auto& [k, n] : counts) bars.push_back({k, n}), total += n;
    // Returning here also protects the code below, which divides by the count of the first bar.
    if (bars.empty()) return "<p>No failures.</p>\n";
    // The map hands over the labels in alphabetical order, and the stable sort keeps that order
    // among equal counts, so the same records give the same chart.
    std::stable_sort(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) { return a.count > b.count; });
    // The labels take the left 300 pixels and the text after the bars the right 120, which leaves
    // 560 - 300 - 120 = 140 for the longest bar.
    const int rowh = 22, w = kChartW, labelw = 300, barw = w - labelw - 120;
    int h = rowh * (int)bars.size() + 10;
    std::ostringstream o;
    o << "<svg class=\"chart pareto\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << w << "\" height=\"" << h
      << "\" role=\"img\" aria-label=\"Pareto of failures\">\n";
    int cum = 0, y = 5;
    for (const Bar& b : bars) {
        cum += b.count;
        // Bars are scaled to the largest count, which is first after the sort. With counts 4 and 1
        // they are 140 and 35 pixels long, and their cumulative shares read 80.0% and 100.0%. The
        // minimum of 1 keeps a rare failure visible when the integer division gives 0.
        int len = std::max(1, barw * b.count / bars.front().count);
        o << "<text x=\"" << labelw - 6 << "\" y=\"" << y + 15 << "\" text-anchor=\"end\">" << html(b.label)
          << "</text><rect x=\"" << labelw << "\" y=\"" << y + 3 << "\" width=\"" << len << "\" height=\""
          << rowh - 6 << "\" fill=\"#c0392b\"/><text x=\"" << labelw + len + 6 << "\" y=\"" << y + 15 << "\">"
          << b.count << " (" << percent(cum, total) << " cum.)</text>\n";
        y += rowh;
    }
    o << "</svg>\n";
    return o.str();
}

// Needs at least one value, since the minimum and maximum are read through iterators without a
// check; write_html skips empty sets before calling. The limits may be empty.
std::string histogram_svg(const std::string& name, const std::string& unit, const std::vector<double>& values,
                          const std::vector<Limit>& limits) {
    double lo = *std::min_element(values.begin(), values.end()), hi = *std::max_element(values.begin(), values.end());
    // The limits widen the range as well, so a limit far from every measured value is still drawn
    // inside the chart.
    for (const Limit& l : limits) lo = std::min(lo, l.value), hi = std::max(hi, l.value);
    // A single distinct value would give a range of zero and a division by zero further down, so
    // it is widened by 1 on each side.
    if (hi == lo) lo -= 1, hi += 1;
    // The 5% margin keeps the outermost values and limits off the edges. Values from 10 to 20 give
    // an axis from 9.5 to 20.5.
    double pad = (hi - lo) * 0.05;
    lo -= pad, hi += pad;
    const int bins = 20;
    std::vector<int> count(bins, 0);
    // On that axis 10 falls in bin 0 (0.5 / 11 * 20 = 0.9) and 20 in bin 19 (19.09). The cast
    // rounds down, and min() guards the index against rounding at the upper end.
    for (double v : values) count[std::min(bins - 1, (int)((v - lo) / (hi - lo) * bins))]++;
    int top = *std::max_element(count.begin(), count.end());
    const int pw = kChartW - kLeft - kRight, ph = kChartH - kTop - kBottom;
    // Maps a value to its x position with the same lo and hi as the bins, so that limit lines and
    // bars agree.
    auto xat = [&](double v) { return kLeft + (v - lo) / (hi - lo) * pw; };
    std::ostringstream o;
    o << "<svg class=\"chart histogram\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kChartW << "\" height=\""
      << kChartH << "\" role=\"img\" aria-label=\"" << html(name) << " histogram\">\n";
    o << "<line x1=\"" << kLeft << "\" y1=\"" << kTop + ph << "\" x2=\"" << kLeft + pw << "\" y2=\"" << kTop + ph
      << "\" stroke=\"#333\"/>\n";
    for (int b = 0; b < bins; b++) {
        if (!count[b]) continue;
        // The fullest bin takes the whole plot height: with top at 4, a bin of 1 is 164 * 1 / 4 =
        // 41 pixels high. top is at least 1 because there is at least one value. SVG's y grows
        // downwards, hence the bar starts at the base line minus its height.
        int bh = ph * count[b] / top;
        // Each bin is 496 / 20 = 24.8 pixels wide; moving it by 1 and narrowing it by 2 leaves a
        // gap between neighbours.
        o << "<rect class=\"bin\" x=\"" << fixed(kLeft + b * (double)pw / bins + 1, 1) << "\" y=\""
          << kTop + ph - bh << "\" width=\"" << fixed((double)pw / bins - 2, 1) << "\" height=\"" << bh
          << "\" fill=\"#2e86c1\"><title>" << count[b] << "</title></rect>\n";
    }
    for (const Limit& l : limits) {
        // With the axis from 9.5 to 20.5, a limit of 20 lands at x = 521.5. That is right of the
        // middle at 296, so its label ends at 518.5 instead of starting after the line.
        double x = xat(l.value);
        /* The label on the inner side of its line, so that it stays on the chart. */
        bool right_half = x > kLeft + pw / 2;
        char value[48];
        snprintf(value, sizeof value, "%.6g", l.value);
        o << "<line class=\"limit\" x1=\"" << fixed(x, 1) << "\" y1=\"" << kTop << "\" x2=\"" << fixed(x, 1)
          << "\" y2=\"" << kTop + ph << "\" stroke=\"#c0392b\" stroke-dasharray=\"4 3\"><title>" << html(l.type)
          << " " << value << "</title></line><text x=\"" << fixed(right_half ? x - 3 : x + 3, 1) << "\" y=\""
          << kTop + 10 << "\" fill=\"#c0392b\" text-anchor=\"" << (right_half ? "end" : "start") << "\">"
          << html(limit_symbol(l.type)) << " " << value << "</text>\n";
    }
    // The axis ends show the padded range, so they are usually a little outside the smallest and
    // largest values or limits.
    char axis[96];
    snprintf(axis, sizeof axis, "%.6g", lo);
    o << "<text x=\"" << kLeft << "\" y=\"" << kChartH - 22 << "\">" << axis << "</text>";
    snprintf(axis, sizeof axis, "%.6g", hi);
    o << "<text x=\"" << kLeft + pw << "\" y=\"" << kChartH - 22 << "\" text-anchor=\"end\">" << axis << "</text>";
    o << "<text x=\"" << kLeft + pw / 2 << "\" y=\"" << kChartH - 6 << "\" text-anchor=\"middle\">" << html(name)
      << (unit.empty() ? "" : " (" + html(unit) + ")") << ", " << values.size() << " values</text>\n";
    o << "<text x=\"" << kLeft - 6 << "\" y=\"" << kTop + 10 << "\" text-anchor=\"end\">" << top << "</text>\n";
    o << "</svg>\n";
    return o.str();
}

}  // namespace

// Quotes a field only when a comma, quote or line break would otherwise split it, and doubles the
// quotes within: a"b becomes "a""b".
std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string o = "\"";
    for (char c : s) {
        if (c == '"') o += '"';
        o += c;
    }
    return o + "\"";
}

bool write_summary(const std::string& path, const Line& line, const Records& records) {
    nlohmann::json j;
    j["handsets"] = line.handsets.size();
    j["passed"] = line.passed;
    j["firstPassed"] = line.first_pass;
    // Set to an empty object first, so that a line without steps gives {} and not null. The same
    // goes for the two run counters and the problems array below.
    j["steps"] = nlohmann::json::object();
    for (const std::string& name : line.step_order) {
        // at() throws for a missing name, so this relies on count_line giving every name in
        // step_order an entry in line.steps.
        const StepStats& s = line.steps.at(name);
        j["steps"][name] = {{"runs", s.runs}, {"failures", s.failures}, {"handsets", s.handsets},
                            {"firstPassed", s.first_pass}};
    }
    /* The runs' own errors by symptom ("result-not-stored"), and their log
     * lines by severity. */
    j["runErrors"] = nlohmann::json::object();
    j["runLogs"] = nlohmann::json::object();
    for (const Run& r : records.runs)
        for (const RunNote& n : r.notes) {
            // Indexing creates a null for a symptom not seen before. The number test turns that
            // null into 1 and adds 1 to a count already there.
            nlohmann::json& count = j[n.kind == "error" ? "runErrors" : "runLogs"][n.symptom];
            count = count.is_number() ? count.get<int>() + 1 : 1;
        }
    j["problems"] = nlohmann::json::array();
    for (const Problem& p : records.problems) j["problems"].push_back({{"file", p.file}, {"line", p.line}, {"what", p.what}});
    // By default dump() throws on text that is not valid UTF-8, which a file name can be. The
    // replace handler puts a substitute character there and the summary still gets written.
    return save(path, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

bool write_steps_csv(const std::string& path, const Line& line) {
    // The header and every row walk this same list, which is what keeps the columns lined up.
    auto names = measurement_names(line);
    std::ostringstream o;
    o << "serial,program,step,verdict,diagnosis,attempts";
    for (auto& [n, u] : names) o << "," << csv_field(u.empty() ? n : n + " (" + u + ")");
    o << "\n";
    for (const Handset& h : line.handsets)
        for (const std::string& step : h.step_order) {
            const StepRun* s = shown_run(h, step);
            auto it = h.steps.find(step);
            // Attempts are judged runs only. A step that started without getting a PASS or FAIL
            // shows 0 attempts and the verdict NONE, though its measurements may still be listed.
            int attempts = it == h.steps.end() ? 0 : (int)it->second.size();
            o << csv_field(h.serial) << "," << csv_field(h.program) << "," << csv_field(step) << ","
              << csv_field(s && !s->type.empty() ? s->type : "NONE") << "," << csv_field(s ? s->verdict : "") << "," << attempts;
            // A step may measure the same name several times, for instance once per subject. The
            // values then share one cell, as in "3.1;3.2", and a name the step lacks leaves the
            // cell empty so that later columns stay in place.
            for (auto& [n, u] : names) {
                std::string v;
                if (s)
                    for (const Measurement& m : s->measurements)
                        if (m.name == n) v += (v.empty() ? "" : ";") + m.text;
                o << "," << csv_field(v);
            }
            o << "\n";
        }
    return save(path, o.str());
}

bool write_html(const std::string& path, const Line& line, const Records& records) {
    std::ostringstream o;
    o << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Line report</title>\n"
         "<style>body{font:14px sans-serif;margin:1em 2em;color:#222}table{border-collapse:collapse;margin:.5em 0}"
         "td,th{border:1px solid #bbb;padding:2px 8px;text-align:left}th{background:#eee}.pass{color:#1e8449}"
         ".fail{color:#c0392b}.bar{display:inline-block;height:10px;background:#1e8449}svg text{font:11px sans-serif}"
         ".hist{display:inline-block;margin:0 1em 1em 0}</style></head><body>\n";
    o << "<h1>Line report</h1>\n<p id=\"totals\">" << line.handsets.size() << " handsets, " << line.passed
      << " passed (" << percent(line.passed, (int)line.handsets.size()) << "), first-pass yield "
      << percent(line.first_pass, (int)line.handsets.size()) << ", " << records.runs.size() << " runs.</p>\n";
    if (!records.problems.empty()) {
        o << "<h2>Damaged or incomplete records</h2>\n<ul id=\"problems\">\n";
        for (const Problem& p : records.problems)
            o << "<li>" << html(p.file) << (p.line ? ":" + std::to_string(p.line) : "") << ": " << html(p.what) << "</li>\n";
        o << "</ul>\n";
    }
    // Counted beforehand so that the heading and table are left out when no run has a note.
    size_t notes = 0;
    for (const Run& r : records.runs) notes += r.notes.size();
    if (notes) {
        o << "<h2>Errors and logs of the runs</h2>\n<table id=\"run-notes\"><tr><th>serial</th><th>run</th>"
             "<th>kind</th><th>symptom / severity</th><th>message</th></tr>\n";
        for (const Run& r : records.runs)
            for (const RunNote& n : r.notes)
                o << "<tr><td>" << html(r.serial) << "</td><td>" << html(r.started) << "</td><td"
                  << (n.kind == "error" ? " class=\"fail\"" : "") << ">" << html(n.kind) << "</td><td>"
                  << html(n.symptom) << "</td><td>" << html(n.message) << "</td></tr>\n";
        o << "</table>\n";
    }
    o << "<h2>Yield per item</h2>\n<table id=\"yield\"><tr><th>step</th><th>runs</th><th>failures</th><th>yield</th>"
         "<th>first-pass yield</th><th></th></tr>\n";
    for (const std::string& name : line.step_order) {
        const StepStats& s = line.steps.at(name);
        // Runs and failures count attempts, while first-pass yield counts handsets. One handset
        // that fails and then passes gives a yield of 50.0%, a first-pass yield of 0.0% and a bar
        // 50 pixels wide.
        int pass = s.runs - s.failures;
        o << "<tr><td>" << html(name) << "</td><td>" << s.runs << "</td><td" << (s.failures ? " class=\"fail\"" : "")
          << ">" << s.failures << "</td><td>" << percent(pass, s.runs) << "</td><td>"
          << percent(s.first_pass, s.handsets) << "</td><td><span class=\"bar\" style=\"width:"
          << (s.runs ? 100 * pass / s.runs : 0) << "px\"></span></td></tr>\n";
    }
    o << "</table>\n<h2>Pareto of failures</h2>\n" << pareto_svg(line);

    o << "<h2>Measurements</h2>\n";
    for (auto& [name, unit] : measurement_names(line)) {
        std::vector<double> values;
        std::vector<Limit> limits;
        // Gathers values from all runs, including steps that were never judged and earlier
        // attempts, so a histogram can hold more values than the handset tables show.
        for (const Run& r : records.runs)
            for (const StepRun& s : r.steps)
                for (const Measurement& m : s.measurements)
                    if (m.name == name && m.numeric) {
                        values.push_back(m.value);
                        // Limits are collected once per type and value. If runs used different
                        // limits for the same measurement, each of them gets its own line in the
                        // chart.
                        for (const Limit& l : m.limits)
                            if (std::none_of(limits.begin(), limits.end(),
                                             [&](const Limit& k) { return k.type == l.type && k.value == l.value; }))
                                limits.push_back(l);
                    }
        // Text and boolean measurements have no numeric values, and histogram_svg cannot take an
        // empty set.
        if (values.empty()) continue;
        o << "<div class=\"hist\">" << histogram_svg(name, unit, values, limits) << "</div>\n";
    }

    o << "<h2>Handsets</h2>\n";
    for (const Handset& h : line.handsets) {
        o << "<h3>" << html(h.serial.empty() ? "(no serial)" : h.serial) << " <span class=\""
          << (h.passed ? "pass\">PASS" : "fail\">FAIL") << "</span></h3>\n<p>" << html(h.program) << ", "
          << h.runs.size() << " run(s): ";
        for (const Run* r : h.runs)
            o << html(r->started) << " " << (r->result.empty() ? "cut short" : html(r->result)) << "; ";
        o << "</p>\n<table class=\"handset\"><tr><th>step</th><th>verdict</th><th>attempts</th><th>values</th></tr>\n";
        for (const std::string& step : h.step_order) {
            const StepRun* s = shown_run(h, step);
            auto it = h.steps.find(step);
            // A missing or unjudged run reads as NONE and gets no colour class; the verdict is
            // added only after FAIL.
            std::string type = s && !s->type.empty() ? s->type : "NONE";
            o << "<tr><td>" << html(step) << "</td><td class=\"" << (type == "PASS" ? "pass" : type == "FAIL" ? "fail" : "")
              << "\">" << html(type) << (s && type == "FAIL" ? " " + html(s->verdict) : "") << "</td><td>"
              << (it == h.steps.end() ? 0 : it->second.size()) << "</td><td>";
            if (s)
                for (const Measurement& m : s->measurements)
                    o << html(m.name) << (m.subject.empty() ? "" : " [" + html(m.subject) + "]") << " " << html(m.text)
                      << (m.unit.empty() ? "" : " " + html(m.unit)) << "; ";
            o << "</td></tr>\n";
        }
        o << "</table>\n";
    }
    o << "</body></html>\n";
    return save(path, o.str());
}

}  // namespace linereport
