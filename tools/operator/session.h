/* session.h -- hwoperator's hold on one simulated handset: verbs sent to its
 * simulator over the control socket, the program's log followed by sequence
 * number, and the clock of the run's progress. */
#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

namespace op {

/* A time-out or a failed action: the run cannot go on. */
struct Stop {
    std::string why;
};

class Session {
  public:
    /* root: the handset root; tag: the log tag the program writes under;
     * timeout_s: how long the run may go without progress. */
    Session(const std::string& root, const std::string& tag, double timeout_s);

    const std::string& root() const { return root_; }

    /* One verb; its status (-1: no simulator answers) and text. */
    int verb(const std::vector<std::string>& args, std::string* out = nullptr, int timeout_ms = 60000);
    /* The same, throwing Stop unless it succeeds. */
    std::string must(const std::vector<std::string>& args, int timeout_ms = 60000);

    void key(int code);
    void set(const std::string& name, const std::string& value);

    /* The lines of the program's tag still kept by the simulator, oldest
     * first; the cursor then stands after the newest. */
    std::vector<std::string> history();
    /* The next line of the program's log after the cursor: blocks (in the
     * simulator) until one comes; throws Stop once the run has made no
     * progress for the time-out. */
    std::string next_line();
    /* Like next_line, but gives up after wait_s seconds (false), which
     * counts no progress either way. */
    bool next_line_within(double wait_s, std::string* line);
    /* True when the first look at the history found records already gone
     * from it (the program may have been busy or idle a long time). */
    bool history_trimmed() const { return trimmed_; }
    /* Lines taken while looking ahead go back in front of the cursor. */
    void unread(std::vector<std::string> lines);
    /* Waits for a line holding text and leaves every line read meanwhile,
     * that one included, for next_line. False after wait_s seconds. */
    bool look_for(const std::string& text, double wait_s);

    /* The run moved on: the time-out counts from now. */
    void progress();
    /* Seconds of handset time in a log line's stamp (0 when it has none). */
    static double stamp_seconds(const std::string& line);

    void say(const std::string& text);

  private:
    bool fetch(double wait_s);
    std::string no_simulator() const;
    double left_s() const;

    std::string root_, tag_;
    double timeout_s_;
    int64_t last_progress_ns_;
    uint64_t seq_ = 0;
    bool trimmed_ = false;
    std::deque<std::string> ahead_;
};

/* The number after the first occurrence of key in s, or fallback. */
long number_after(const std::string& s, const std::string& key, long fallback = -1);
bool contains(const std::string& s, const std::string& part);

}  // namespace op
