/* logger.cpp -- the Android logger devices /dev/log/{main,system,radio,events}
 * and the kernel message stream /proc/kmsg, with the verbs log, wait, kmsg
 * and dmesg and the tool dmesg.
 *
 * Like the kernel logger, each buffer is a ring of recent entries (256 KiB):
 * a write is one entry, stamped with the writer's pid and tid and the time;
 * a reader (opened with read access) first gets the entries still in the
 * ring, then new ones, one entry per read: a 20-byte header (u16 payload
 * length, u16 reserved 0, i32 pid, i32 tid, i32 sec, i32 nsec) and the
 * payload. A read with a buffer smaller than the entry gets the first bytes
 * only (the rest of that entry is dropped: datagram semantics), so readers
 * use a 5120-byte buffer; payloads are capped at 4076 bytes as the kernel's.
 */
#include "sim/device.h"
#include "sim/models/byte_ring.h"
#include "sim/models/log_feed.h"

#include "platform/decimal.h"
#include "platform/hw.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <string_view>

namespace {

constexpr size_t kRingBytes = 256 * 1024;
constexpr size_t kMaxPayload = 4076;
constexpr size_t kHeader = 20;
constexpr size_t kHistoryBytes = 1 << 20;   /* lines kept for `log` and `wait` */
constexpr size_t kKmsgPiece = 1024;          /* largest piece of /proc/kmsg's stream */

struct Ring {
    /* The entries as readers get them; their bytes count against kRingBytes. */
    sim::ByteRing entries{kRingBytes + kHeader + kMaxPayload};
    /* Readers (client ids) of the ring, served by the feed. */
    std::vector<uint64_t> readers;
    sim::LogFeed* feed = nullptr;

    /* While a writer's records are taken (gathering), new entries wait in
     * `gathered` and go to the feed together, in order, at flush(). */
    bool gathering = false;
    std::vector<uint8_t> gathered;
    std::vector<size_t> gathered_sizes;
    std::vector<const uint8_t*> out;

    /* Room for a new entry of size bytes; the caller fills it, then calls
     * pushed() with it. */
    uint8_t* begin_push(size_t size) { return entries.append(size); }
    void pushed(const uint8_t* e, size_t size) {
        if (gathering && !readers.empty()) {
            gathered.insert(gathered.end(), e, e + size);
            gathered_sizes.push_back(size);
        } else if (!readers.empty()) {
            feed->post(readers, &e, &size, 1);
        }
        while (entries.bytes() > kRingBytes && !entries.empty()) entries.pop_front();
    }
    void push(const void* data, size_t size) {
        uint8_t* e = begin_push(size);
        if (size) memcpy(e, data, size);
        pushed(e, size);
    }
    void flush() {
        gathering = false;
        if (gathered_sizes.empty()) return;
        out.clear();
        size_t at = 0;
        for (size_t size : gathered_sizes) {
            out.push_back(gathered.data() + at);
            at += size;
        }
        feed->post(readers, out.data(), gathered_sizes.data(), out.size());
        gathered.clear();
        gathered_sizes.clear();
    }
    /* A new reader gets the entries still in the ring first. */
    bool add_reader(sim::Client& c) {
        std::vector<const uint8_t*> e;
        std::vector<size_t> sizes;
        entries.each([&](const uint8_t* p, size_t size) {
            e.push_back(p);
            sizes.push_back(size);
        });
        if (!feed->add(c.id(), c.data_socket(), e.data(), sizes.data(), e.size())) return false;
        readers.push_back(c.id());
        return true;
    }
    void remove_reader(uint64_t id) {
        auto it = std::find(readers.begin(), readers.end(), id);
        if (it == readers.end()) return;
        readers.erase(it);
        feed->remove(id);
    }
};

char prio_letter(int prio) {
    static const char letters[] = "??VDIWEFS";
    return prio >= 0 && prio <= 8 ? letters[prio] : '?';
}

/* A record as the history keeps it: the fields of a LogRecord, the tag and
 * text seen in place. */
struct RecView {
    int buffer;
    int pid, tid;
    int32_t sec, nsec;
    int prio;
    std::string_view tag, text;
};

RecView view_of(const sim::Server::LogRecord& r) {
    return {r.buffer, r.pid, r.tid, r.sec, r.nsec, r.prio, r.tag, r.text};
}

/* text without its final line ends: what the printed forms show of it. */
std::string_view trimmed(std::string_view text) {
    size_t n = text.size();
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
    return text.substr(0, n);
}

/* text (without its final line ends) as lines, each after head, appended
 * to out: a record of several lines prints as several lines, as logcat does. */
void with_head(std::string& out, std::string_view head, std::string_view text) {
    text = trimmed(text);
    size_t n = text.size();
    size_t i = 0;
    do {
        size_t j = text.find('\n', i);
        if (j == std::string_view::npos || j > n) j = n;
        out.append(head).append(text.substr(i, j - i)).push_back('\n');
        i = j + 1;
    } while (i < n);
}

/* The size of what with_head appends, without building it: one head and
 * one line end per line, and the text less the line ends between lines. */
size_t with_head_size(size_t head, std::string_view text) {
    text = trimmed(text);
    size_t breaks = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    return (breaks + 1) * (head + 1) + text.size() - breaks;
}

/* "MM-DD HH:MM:SS" of a second in the local zone, made again only when the
 * second changes (records come in runs of one second). */
const char* second_text(time_t t) {
    /* Per thread: tests run several servers in one process. */
    thread_local time_t kept_sec = 0;
    thread_local bool kept = false;
    thread_local char text[64];
    if (kept && kept_sec == t) return text;
    struct tm tm;
    localtime_r(&t, &tm);
    snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    kept_sec = t;
    kept = true;
    return text;
}

/* v as "%5d" prints it, appended to out. */
void put_int5(std::string& out, int32_t v) {
    char text[12];
    out.append(text, hw::put_int5(text, v));
}

/* The head both forms share: "MM-DD HH:MM:SS.mmm  PID  TID P" (local time,
 * milliseconds, priority letter), appended to head. */
void stamp(std::string& head, const RecView& r) {
    head.append(second_text(r.sec));
    int ms = r.nsec / 1000000;
    if (ms >= 0 && ms <= 999) {
        char m[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                     static_cast<char>('0' + ms % 10)};
        head.append(m, 4);
    } else {
        char m[16];
        snprintf(m, sizeof m, ".%03d", ms);
        head.append(m);
    }
    head.push_back(' ');
    put_int5(head, r.pid);
    head.push_back(' ');
    put_int5(head, r.tid);
    head.push_back(' ');
    head.push_back(prio_letter(r.prio));
}

/* The head of each line as `log` prints it: "MM-DD HH:MM:SS.mmm  PID  TID P/TAG: ". */
void log_head(std::string& head, const RecView& r) {
    head.clear();
    stamp(head, r);
    head.append("/").append(r.tag).append(": ");
}

/* One record as `log` prints it: "MM-DD HH:MM:SS.mmm  PID  TID P/TAG: text",
 * one line per line of text, appended to out. */
void format_record(std::string& out, const RecView& r) {
    thread_local std::string head;
    log_head(head, r);
    with_head(out, head, r.text);
}

std::string format_record(const RecView& r) {
    std::string out;
    format_record(out, r);
    return out;
}

/* One record as `log --since` prints it: each line of format_record after
 * the record's sequence number and a space. */
void seq_record(std::string& out, uint64_t seq, const RecView& r) {
    thread_local std::string head;
    log_head(head, r);
    head.insert(0, std::to_string(seq) + " ");
    with_head(out, head, r.text);
}

/* logcat's "threadtime" line: "MM-DD HH:MM:SS.mmm  PID  TID P TAG     : text"
 * (the tag padded to 8 columns), appended to out. */
void threadtime(std::string& out, const RecView& r) {
    thread_local std::string head;
    head.clear();
    stamp(head, r);
    head.push_back(' ');
    head.append(r.tag);
    if (r.tag.size() < 8) head.append(8 - r.tag.size(), ' ');
    head.append(": ");
    with_head(out, head, r.text);
}

/* The history of `log`, `wait` and `logcat`: the records of the text
 * buffers, newest last, as long as the lines `log` prints of them come to
 * at most kHistoryBytes. Each entry is a History::Fields, the tag and the
 * text without its final line ends (no printed form shows them); the lines
 * are printed from it when asked for. */
struct History {
    struct Fields {
        uint64_t seq;          /* the record's sequence number, from 1 */
        uint32_t lines_size;   /* bytes of the lines `log` prints of it */
        uint32_t tag_size;
        int32_t buffer, pid, tid, sec, nsec, prio;
    };
    sim::ByteRing ring{kHistoryBytes};
    size_t lines_bytes = 0;
    uint64_t last_seq = 0;   /* of the newest record added */

    /* The oldest sequence number still kept (last_seq + 1 when empty). */
    uint64_t first_seq() const {
        if (ring.empty()) return last_seq + 1;
        size_t size;
        Fields f;
        memcpy(&f, ring.front(&size), sizeof f);
        return f.seq;
    }

    void add(const RecView& r, size_t lines_size) {
        std::string_view text = trimmed(r.text);
        Fields f = {++last_seq, static_cast<uint32_t>(lines_size), static_cast<uint32_t>(r.tag.size()),
                    r.buffer, r.pid, r.tid, r.sec, r.nsec, r.prio};
        uint8_t* p = ring.append(sizeof f + r.tag.size() + text.size());
        memcpy(p, &f, sizeof f);
        memcpy(p + sizeof f, r.tag.data(), r.tag.size());
        memcpy(p + sizeof f + r.tag.size(), text.data(), text.size());
        lines_bytes += lines_size;
        while (lines_bytes > kHistoryBytes && !ring.empty()) {
            size_t size;
            Fields old;
            memcpy(&old, ring.front(&size), sizeof old);
            lines_bytes -= old.lines_size;
            ring.pop_front();
        }
    }

    /* fn(const RecView&) for every record kept, oldest first. */
    template <class Fn>
    void each(Fn&& fn) const {
        each_seq([&](uint64_t, const RecView& v) { fn(v); });
    }
    /* fn(uint64_t seq, const RecView&) likewise. */
    template <class Fn>
    void each_seq(Fn&& fn) const {
        ring.each([&](const uint8_t* p, size_t size) {
            Fields f;
            memcpy(&f, p, sizeof f);
            const char* tag = reinterpret_cast<const char*>(p + sizeof f);
            RecView v = {f.buffer, f.pid, f.tid, f.sec, f.nsec, f.prio,
                         std::string_view(tag, f.tag_size),
                         std::string_view(tag + f.tag_size, size - sizeof f - f.tag_size)};
            fn(f.seq, v);
        });
    }
};

struct LogState {
    sim::Server* server = nullptr;
    /* Declared first, so that it goes last: the rings post to it. */
    sim::LogFeed feed;
    Ring rings[4];                              /* by hw::LOG_ID_* */
    History history;
    struct Waiter {
        std::string text;
        long left = 1;   /* matching records still to come */
        std::shared_ptr<sim::VerbCall> call;
        sim::TimerId timer;
    };
    std::vector<std::shared_ptr<Waiter>> waiters;
    /* `log --since SEQ --wait S` calls that found nothing new yet: each is
     * answered by the next record of its tag (any tag when empty). */
    struct Follower {
        std::string tag;
        std::shared_ptr<sim::VerbCall> call;
        sim::TimerId timer;
    };
    std::vector<std::shared_ptr<Follower>> followers;
    std::string head;   /* the head of a record's lines, reused */

    Ring kmsg;
    std::deque<std::string> kernel_lines;       /* for dmesg */
    size_t kernel_bytes = 0;
    int64_t boot_ns = 0;

    void record(const sim::Server::LogRecord& r) {
        if (r.buffer < 0 || r.buffer > 3) return;
        /* The entry is built in place in the ring: header, then the payload. */
        Ring& ring = rings[r.buffer];
        uint8_t* e;
        size_t size;
        if (r.buffer == hw::LOG_ID_EVENTS) {
            uint32_t tag = static_cast<uint32_t>(strtoul(r.tag.c_str(), nullptr, 10));
            size_t text = std::min(r.text.size(), kMaxPayload - 4);
            size = kHeader + 4 + text;
            e = ring.begin_push(size);
            memcpy(&e[kHeader], &tag, 4);
            memcpy(&e[kHeader + 4], r.text.data(), text);
        } else {
            size_t tag = std::min(r.tag.size(), kMaxPayload / 2);
            size_t room = kMaxPayload - (1 + tag + 1) - 1;
            size_t text = std::min(room, r.text.size());
            size = kHeader + 1 + tag + 1 + text + 1;
            e = ring.begin_push(size);
            uint8_t* p = &e[kHeader];
            *p++ = static_cast<uint8_t>(r.prio);
            memcpy(p, r.tag.data(), tag);
            p += tag;
            *p++ = 0;
            memcpy(p, r.text.data(), text);
            p += text;
            *p = 0;
        }
        uint16_t len = static_cast<uint16_t>(size - kHeader), pad = 0;
        int32_t words[4] = {r.pid, r.tid, r.sec, r.nsec};
        memcpy(&e[0], &len, 2);
        memcpy(&e[2], &pad, 2);
        memcpy(&e[4], words, 16);
        ring.pushed(e, size);
        if (r.buffer == hw::LOG_ID_EVENTS) return;

        RecView v = view_of(r);
        log_head(head, v);
        history.add(v, with_head_size(head.size(), v.text));
        if (!followers.empty()) answer_followers(v);
        if (waiters.empty()) return;
        std::string lines;
        with_head(lines, head, v.text);
        for (auto it = waiters.begin(); it != waiters.end();) {
            if (lines.find((*it)->text) != std::string::npos && --(*it)->left == 0) {
                (*it)->call->reply(0, lines);
                server->cancel_timer((*it)->timer);
                it = waiters.erase(it);
            } else {
                ++it;
            }
        }
    }

    void answer_followers(const RecView& v) {
        std::string lines;
        for (auto it = followers.begin(); it != followers.end();) {
            if (!(*it)->tag.empty() && (*it)->tag != v.tag) {
                ++it;
                continue;
            }
            if (lines.empty()) seq_record(lines, history.last_seq, v);
            (*it)->call->reply(0, lines);
            server->cancel_timer((*it)->timer);
            it = followers.erase(it);
        }
    }

    void kernel(int level, const std::string& text) {
        int64_t ns = hw::monotonic_ns() - boot_ns;
        char head[48];
        snprintf(head, sizeof head, "[%5lld.%06lld] ", static_cast<long long>(ns / 1000000000),
                 static_cast<long long>(ns % 1000000000 / 1000));
        std::string line = head + text;
        if (line.empty() || line.back() != '\n') line += "\n";
        std::string with_level = "<" + std::to_string(level) + ">" + line;
        /* /proc/kmsg is a byte stream: a long message goes out in pieces
         * that any reader's buffer holds whole (a packet larger than the
         * read would lose its tail), and arrives complete, in order. */
        for (size_t at = 0; at < with_level.size(); at += kKmsgPiece) {
            size_t n = std::min(kKmsgPiece, with_level.size() - at);
            kmsg.push(with_level.data() + at, n);
        }
        kernel_lines.push_back(line);
        kernel_bytes += line.size();
        while (kernel_bytes > kRingBytes && !kernel_lines.empty()) {
            kernel_bytes -= kernel_lines.front().size();
            kernel_lines.pop_front();
        }
    }
};

class LoggerDevice : public sim::Device {
  public:
    LoggerDevice(LogState* st, int buffer) : st_(st), buffer_(buffer) {}

    Ring& ring() { return buffer_ < 0 ? st_->kmsg : st_->rings[buffer_]; }

    void opened(sim::Client& c) override {
        if (!c.readable()) return;
        if (!ring().add_reader(c)) c.refuse(errno ? errno : EMFILE);
    }
    void closed(sim::Client& c) override { ring().remove_reader(c.id()); }
    void written_done(sim::Client&) override {
        run_time_ = false;
        if (buffer_ >= 0) ring().flush();
    }

    void written(sim::Client& c, const uint8_t* data, size_t size) override {
        if (buffer_ < 0) {   /* writing /proc/kmsg adds a kernel message, as /dev/kmsg does */
            std::string text(reinterpret_cast<const char*>(data), size);
            int level = 4;
            if (text.size() > 2 && text[0] == '<' && text[2] == '>' && text[1] >= '0' && text[1] <= '7') {
                level = text[1] - '0';
                text = text.substr(3);
            }
            st_->server->kmsg(level, text);
            return;
        }
        ring().gathering = true;
        /* One record reused from write to write: its strings keep their room. */
        sim::Server::LogRecord& r = rec_;
        r.buffer = buffer_;
        r.pid = c.pid();
        r.tid = c.tid();
        /* The records the server took from a writer at once were all there
         * when it took them: they share the time of the first. */
        if (!run_time_) {
            hw::gettimeofday(&run_tv_);
            run_time_ = true;
        }
        r.sec = static_cast<int32_t>(run_tv_.tv_sec);
        r.nsec = static_cast<int32_t>(run_tv_.tv_usec * 1000);
        if (buffer_ == hw::LOG_ID_EVENTS) {
            /* Binary event: u32 tag number, then typed values, kept raw. */
            uint32_t tag = 0;
            if (size >= 4) memcpy(&tag, data, 4);
            r.prio = hw::LOG_INFO;
            r.tag = std::to_string(tag);
            r.text.clear();
            if (size > 4) r.text.assign(reinterpret_cast<const char*>(data) + 4, size - 4);
        } else {
            /* priority byte, tag NUL, text NUL */
            r.prio = size ? data[0] : 0;
            const char* p = reinterpret_cast<const char*>(data) + (size ? 1 : 0);
            const char* end = reinterpret_cast<const char*>(data) + size;
            const char* tag_end = static_cast<const char*>(memchr(p, 0, static_cast<size_t>(end - p)));
            if (!tag_end) tag_end = end;
            r.tag.assign(p, tag_end);
            r.text.clear();
            if (tag_end < end) {
                const char* t = tag_end + 1;
                const char* t_end = static_cast<const char*>(memchr(t, 0, static_cast<size_t>(end - t)));
                r.text.assign(t, t_end ? t_end : end);
            }
        }
        st_->server->log_record(r);
    }

  private:
    LogState* st_;
    int buffer_;   /* hw::LOG_ID_*, or -1 for /proc/kmsg */
    sim::Server::LogRecord rec_{};
    bool run_time_ = false;   /* run_tv_ holds the time of the current run of records */
    struct timeval run_tv_ = {};
};

}  // namespace

SIM_VERB_USAGE(dmesg, "dmesg --root DIR                kernel messages so far");

SIM_MODEL(logger) {
    LogState* st = &server.make<LogState>();
    st->server = &server;
    for (Ring& r : st->rings) r.feed = &st->feed;
    st->kmsg.feed = &st->feed;
    st->boot_ns = hw::monotonic_ns();
    server.on_log([st](const sim::Server::LogRecord& r) { st->record(r); });
    server.on_kmsg([st](int level, const std::string& text) { st->kernel(level, text); });
    server.add_device("/dev/log/main", std::make_unique<LoggerDevice>(st, hw::LOG_ID_MAIN));
    server.add_device("/dev/log/system", std::make_unique<LoggerDevice>(st, hw::LOG_ID_SYSTEM));
    server.add_device("/dev/log/radio", std::make_unique<LoggerDevice>(st, hw::LOG_ID_RADIO));
    server.add_device("/dev/log/events", std::make_unique<LoggerDevice>(st, hw::LOG_ID_EVENTS));
    server.add_device("/proc/kmsg", std::make_unique<LoggerDevice>(st, -1));

    std::string version = server.read_file("/proc/version");
    while (!version.empty() && version.back() == '\n') version.pop_back();
    server.kmsg(5, "Booting Linux on physical CPU 0x0");
    if (!version.empty()) server.kmsg(5, version);
    /* Scenario kmsg.boot: more boot messages, lines separated by "\n". */
    std::string boot = server.scenario().get("kmsg.boot");
    for (size_t i = 0; !boot.empty() && i <= boot.size();) {
        size_t j = boot.find("\\n", i);
        if (j == std::string::npos) j = boot.size();
        if (j > i) server.kmsg(6, boot.substr(i, j - i));
        i = j + 2;
    }
    server.kmsg(6, "handsim: simulated handset ready");

    /* log [TAG] [--since SEQ [--wait SECONDS]]: the lines so far; with
     * --since only the records after SEQ, each line after its record's
     * sequence number, and a first line "lost N" when N records after SEQ
     * have already left the history. With --wait, when there is no such
     * record yet, the answer is the next one (exit 1 after SECONDS, real
     * time), so a reader follows the log without asking again and again. */
    server.add_verb("log", [st, &server](std::shared_ptr<sim::VerbCall> c) {
        std::string tag, err;
        bool since_given = false, wait_given = false;
        uint64_t since = 0;
        double secs = 0;
        const auto& a = c->args();
        for (size_t i = 0; i < a.size(); i++) {
            if (a[i] == "--since" || a[i] == "--wait") {
                char* end = nullptr;
                if (i + 1 >= a.size() || a[i + 1].empty()) return c->reply(2, "log: " + a[i] + " wants a value\n");
                if (a[i] == "--since") {
                    since = strtoull(a[i + 1].c_str(), &end, 10);
                    since_given = true;
                } else {
                    secs = strtod(a[i + 1].c_str(), &end);
                    wait_given = true;
                    if (!(secs >= 0) || secs > 86400) *end = 'x';
                }
                if (*end) return c->reply(2, "log: bad " + a[i] + " value '" + a[i + 1] + "'\n");
                i++;
            } else if (tag.empty() && !a[i].empty() && a[i][0] != '-') {
                tag = a[i];
            } else {
                return c->reply(2, "log: unexpected argument '" + a[i] + "'\n");
            }
        }
        if (wait_given && !since_given) return c->reply(2, "log: --wait needs --since SEQ\n");
        std::string out;
        if (!since_given) {
            st->history.each([&](const RecView& h) {
                if (tag.empty() || tag == h.tag) format_record(out, h);
            });
            return c->reply(0, out);
        }
        uint64_t first = st->history.first_seq();
        if (since + 1 < first) out = "lost " + std::to_string(first - since - 1) + "\n";
        bool any = false;
        st->history.each_seq([&](uint64_t seq, const RecView& h) {
            if (seq <= since || (!tag.empty() && tag != h.tag)) return;
            seq_record(out, seq, h);
            any = true;
        });
        if (any || !wait_given) return c->reply(0, out);
        if (!out.empty()) return c->reply(0, out);   /* the loss is news too */
        auto f = std::make_shared<LogState::Follower>();
        f->tag = tag;
        f->call = c;
        f->timer = server.add_real_timeout(secs * 1000, [st, f, secs] {
            auto& v = st->followers;
            v.erase(std::remove(v.begin(), v.end(), f), v.end());
            char msg[64];
            snprintf(msg, sizeof msg, "%g", secs);
            f->call->reply(1, std::string("log: nothing new after ") + msg + " s\n");
        });
        st->followers.push_back(f);
    });
    server.add_verb("wait", [st, &server](std::shared_ptr<sim::VerbCall> c) {
        const auto& a = c->args();
        if (a.empty() || a[0].empty()) return c->reply(2, "handsim: wait wants TEXT\n");
        double secs = 30;
        long count = 1;  /* --count N: until the N-th record that contains TEXT */
        for (size_t i = 1; i + 1 < a.size(); i += 2) {
            if (a[i] == "--timeout") secs = atof(a[i + 1].c_str());
            if (a[i] == "--count") count = atol(a[i + 1].c_str());
        }
        if (count < 1) count = 1;
        /* Lines already logged count: a program may be faster than the test. */
        std::string found;
        st->history.each([&](const RecView& h) {
            if (count == 0) return;
            std::string lines = format_record(h);
            if (lines.find(a[0]) != std::string::npos && --count == 0) found = std::move(lines);
        });
        if (count == 0) return c->reply(0, found);
        auto w = std::make_shared<LogState::Waiter>();
        w->left = count;
        w->text = a[0];
        w->call = c;
        /* The time-out is in real seconds. */
        w->timer = server.add_real_timeout(secs * 1000, [st, w, secs] {
            for (auto it = st->waiters.begin(); it != st->waiters.end(); ++it)
                if (*it == w) {
                    st->waiters.erase(it);
                    break;
                }
            char msg[64];
            snprintf(msg, sizeof msg, "%g", secs);
            w->call->reply(1, "handsim: wait: no log line contains '" + w->text + "' after " +
                                  msg + " s\n");
        });
        st->waiters.push_back(w);
    });
    server.add_verb("kmsg", [&server](std::shared_ptr<sim::VerbCall> c) {
        const auto& a = c->args();
        if (a.empty() || a.size() > 2) return c->reply(2, "handsim: kmsg wants TEXT [LEVEL]\n");
        int level = 6;
        if (a.size() == 2) {
            if (a[1].size() != 1 || a[1][0] < '0' || a[1][0] > '7')
                return c->reply(2, "handsim: kmsg LEVEL is 0-7\n");
            level = a[1][0] - '0';
        }
        server.kmsg(level, a[0]);
        c->reply(0);
    });
    /* logcat BUFFERS: threadtime lines of the named buffers ("main,system"; "" or
     * "all": main, system and radio). */
    server.add_verb("logcat", [st](std::shared_ptr<sim::VerbCall> c) {
        std::string want = c->args().empty() ? "" : c->args()[0];
        auto wanted = [&](int buffer) {
            static const char* names[] = {"main", "radio", "events", "system"};
            if (want.empty() || want.find("all") != std::string::npos) return true;
            std::string n = names[buffer];
            size_t i = 0;
            while (i <= want.size()) {
                size_t j = want.find(',', i);
                if (j == std::string::npos) j = want.size();
                if (want.substr(i, j - i) == n) return true;
                i = j + 1;
            }
            return false;
        };
        std::string out;
        st->history.each([&](const RecView& h) {
            if (wanted(h.buffer)) threadtime(out, h);
        });
        c->reply(0, out);
    });
    server.add_verb("dmesg", [st](std::shared_ptr<sim::VerbCall> c) {
        std::string out;
        for (auto& l : st->kernel_lines) out += l;
        c->reply(0, out);
    });
}

/* logcat [-v FORMAT] [-b BUFFER]... [-d] [-f FILE] [-c] [FILTERSPEC...]: prints the
 * records so far in "threadtime" form (the simulator's logcat always dumps and
 * exits, as with -d; -c clears nothing; filter specs are accepted and ignored). */
SIM_TOOL(logcat) {
    std::string file, buffers;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "-v" || a == "-b" || a == "-f" || a == "-t" || a == "-r" || a == "-n") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "-f") file = v;
            if (a == "-b") buffers += (buffers.empty() ? "" : ",") + v;
        }
    }
    std::string out;
    int rc = env.ctl({"logcat", buffers}, &out);
    if (rc < 0) {
        fprintf(stderr, "logcat: no simulator is serving %s\n", env.root.c_str());
        return 1;
    }
    if (file.empty()) {
        fputs(out.c_str(), stdout);
        return rc;
    }
    /* FILE is a handset path: resolved inside the root like every path of
     * the programs, so that neither a PC path nor a link planted in the tree
     * sends the dump outside it. A relative name is taken from the current
     * directory, which counts as a handset path when it lies in the root. */
    if (file[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) {
            fprintf(stderr, "logcat: cannot open %s\n", file.c_str());
            return 1;
        }
        file = std::string(cwd) + "/" + file;
    }
    FILE* f = hw::fopen_regular(file.c_str(), "a");
    if (!f) {
        fprintf(stderr, "logcat: cannot open %s\n", file.c_str());
        return 1;
    }
    fputs(out.c_str(), f);
    return fclose(f) == 0 ? rc : 1;
}

/* dmesg on the handset prints the kernel ring, here the simulator's. */
SIM_TOOL(dmesg) {
    std::string out;
    int rc = env.ctl({"dmesg"}, &out);
    if (rc < 0) {
        fprintf(stderr, "dmesg: no simulator is serving %s\n", env.root.c_str());
        return 1;
    }
    fputs(out.c_str(), stdout);
    return rc;
}
