/* session.cpp -- verbs, the log cursor and the progress clock. */
#include "tools/operator/session.h"

#include "platform/hw_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace op {

namespace {
/* The longest single blocking request: the time-out is checked between two. */
constexpr double kLongestWaitS = 30;
}  // namespace

// The progress clock starts here, so the time spent before the first recognised step counts
// against timeout_s too.
Session::Session(const std::string& root, const std::string& tag, double timeout_s)
    : root_(root), tag_(tag), timeout_s_(timeout_s), last_progress_ns_(hw::detail::real_now_ns()) {}

std::string Session::no_simulator() const {
    return "no simulator is serving " + root_ + " (start `handsim serve --root " + root_ + "` and the program on it)";
}

// Hands back the request's status unchanged: must() and fetch() take a negative one as no
// simulator answering, and a positive one as the verb's own refusal or, for a log request, nothing
// new.
int Session::verb(const std::vector<std::string>& args, std::string* out, int timeout_ms) {
    return hw::detail::ctl_request(root_, args, out, timeout_ms);
}

// For verbs whose failure ends the run: any non-zero status throws Stop with the verb spelled out.
// Trailing newlines are cut from the reply first, so the reason ends cleanly.
std::string Session::must(const std::vector<std::string>& args, int timeout_ms) {
    std::string out;
    int rc = verb(args, &out, timeout_ms);
    if (rc != 0) {
        std::string what = args.empty() ? "" : args[0];
        for (size_t i = 1; i < args.size(); i++) what += " " + args[i];
        while (!out.empty() && out.back() == '\n') out.pop_back();
        throw Stop{rc < 0 ? no_simulator() + " (" + what + ")" : "handsim " + what + " failed: " + out};
    }
    return out;
}

void Session::key(int code) { must({"key", std::to_string(code)}); }

void Session::set(const std::string& name, const std::string& value) { must({"set", name, value}); }

void Session::say(const std::string& text) {
    printf("operator: %s\n", text.c_str());
    fflush(stdout);
}

// Called by the players when they recognise a step. Merely reading lines does not restart the
// clock, so a program that keeps logging without getting anywhere still times out.
void Session::progress() { last_progress_ns_ = hw::detail::real_now_ns(); }

double Session::left_s() const {
    double gone = static_cast<double>(hw::detail::real_now_ns() - last_progress_ns_) / 1e9;
    return timeout_s_ - gone;
}

/* One request for the records after the cursor; with wait_s > 0 the
 * simulator holds it until one comes. */
bool Session::fetch(double wait_s) {
    std::vector<std::string> req = {"log", tag_, "--since", std::to_string(seq_)};
    char secs[32];
    if (wait_s > 0) {
        snprintf(secs, sizeof secs, "%.3f", wait_s);
        req.push_back("--wait");
        req.push_back(secs);
    }
    std::string out;
    // The request may take 10 s longer than the simulator holds it, so that "nothing new" arrives
    // as an answer and not as a failed request: a 30 s wait gets 40000 ms.
    int rc = verb(req, &out, static_cast<int>(wait_s * 1000) + 10000);
    if (rc == 1) return false;   /* nothing new in time */
    if (rc != 0) throw Stop{rc < 0 ? no_simulator() : "handsim log failed: " + out};
    bool any = false;
    for (size_t at = 0; at < out.size();) {
        size_t nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(at, nl - at);
        at = nl + 1;
        if (line.rfind("lost ", 0) == 0) {
            /* Records after the cursor already gone: step over them, so
             * the next request does not report them again. */
            uint64_t lost = strtoull(line.c_str() + 5, nullptr, 10);
            // With the cursor at 0, "lost 120" sets trimmed_ and moves the cursor to 120 quietly;
            // a later "lost 5" moves it to 125 and is reported, since those records came after
            // reading began.
            if (seq_ == 0) trimmed_ = lost > 0;   /* at the start of the history nothing was ours yet */
            else
                fprintf(stderr, "hwoperator: %llu log records left the simulator's history unread\n",
                        static_cast<unsigned long long>(lost));
            seq_ += lost;
            continue;
        }
        size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        // The number before the first space moves the cursor, never backwards; only the text after
        // it is queued.
        seq_ = std::max<uint64_t>(seq_, strtoull(line.c_str(), nullptr, 10));
        ahead_.push_back(line.substr(sp + 1));
        any = true;
    }
    return any;
}

// Empties the queue without waiting. The cursor is already past these lines, so a caller that
// still wants one handled must give it back with unread().
std::vector<std::string> Session::history() {
    fetch(0);
    std::vector<std::string> lines(ahead_.begin(), ahead_.end());
    ahead_.clear();
    return lines;
}

// A queued line is returned at once, even with no time left; the deadline matters only while the
// queue is empty. A 70 s wait becomes requests of about 30, 30 and 10 s.
bool Session::next_line_within(double wait_s, std::string* line) {
    int64_t until = hw::detail::real_now_ns() + static_cast<int64_t>(wait_s * 1e9);
    while (ahead_.empty()) {
        double left = static_cast<double>(until - hw::detail::real_now_ns()) / 1e9;
        if (left <= 0) return false;
        fetch(std::min(left, kLongestWaitS));
    }
    *line = ahead_.front();
    ahead_.pop_front();
    return true;
}

std::string Session::next_line() {
    for (;;) {
        double left = left_s();
        if (left <= 0) {
            char msg[96];
            snprintf(msg, sizeof msg, "no progress for %g s", timeout_s_);
            throw Stop{msg};
        }
        std::string line;
        if (next_line_within(std::min(left, kLongestWaitS), &line)) return line;
    }
}

// Pushed in reverse to keep the order: {A, B} put back before C reads A, B, C.
void Session::unread(std::vector<std::string> lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) ahead_.push_front(*it);
}

// Peeks ahead: every line read, the match included, goes back to the queue for the normal
// handling. Lines already queued are searched first, so a match may predate the call.
bool Session::look_for(const std::string& text, double wait_s) {
    std::vector<std::string> seen;
    int64_t until = hw::detail::real_now_ns() + static_cast<int64_t>(wait_s * 1e9);
    bool found = false;
    for (;;) {
        std::string line;
        double left = static_cast<double>(until - hw::detail::real_now_ns()) / 1e9;
        if (left <= 0 || !next_line_within(left, &line)) break;
        seen.push_back(line);
        if (contains(line, text)) {
            found = true;
            break;
        }
    }
    unread(seen);
    return found;
}

// The month is parsed but not counted, so only differences between stamps of the same month are
// meaningful. "03-02 00:01:00.500" gives 172860.5; a line without a stamp gives 0.
double Session::stamp_seconds(const std::string& line) {
    /* "MM-DD HH:MM:SS.mmm ..." */
    int mo, d, h, mi, s, ms;
    if (sscanf(line.c_str(), "%d-%d %d:%d:%d.%d", &mo, &d, &h, &mi, &s, &ms) != 6) return 0;
    return ((d * 24.0 + h) * 60 + mi) * 60 + s + ms / 1000.0;
}

// Reads after the first occurrence of key, with leading blanks and a sign allowed: "inpw=-98"
// gives -98. The fallback covers both a missing key and a key with no number behind it.
long number_after(const std::string& s, const std::string& key, long fallback) {
    size_t at = s.find(key);
    if (at == std::string::npos) return fallback;
    const char* p = s.c_str() + at + key.size();
    char* end = nullptr;
    long v = strtol(p, &end, 10);
    return end == p ? fallback : v;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace op
