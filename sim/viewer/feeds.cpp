/* feeds.cpp -- the log tail and the orientation panel of the viewer. */
#include "sim/viewer/feeds.h"

#include <stdio.h>

namespace sim {

std::string json_string(const std::string& s) {
    std::string o = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                o += '\\';
                o += (char)c;
            } else if (c < 0x20) {
                char b[8];
                snprintf(b, sizeof b, "\\u%04x", c);
                o += b;
            } else {
                o += (char)c;
            }
            i++;
            continue;
        }
        // The lead byte gives the sequence length: 0xc3 means 2 and 0xe2 means 3. A stray
        // continuation byte, or 0xc0, gives 0 and is replaced.
        size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        // The length is tested first, so a sequence cut off at the end of the string is not read
        // past it.
        bool ok = n && i + n <= s.size();
        for (size_t k = 1; ok && k < n; k++) ok = ((unsigned char)s[i + k] & 0xc0) == 0x80;
        if (ok) {
            o.append(s, i, n);
            i += n;
        } else {
            // Only one byte is skipped, so valid text right after a bad byte is kept: 0xc3
            // followed by A gives U+FFFD and then A.
            o += "\xef\xbf\xbd";
            i++;
        }
    }
    return o + "\"";
}

namespace {

// Maps the number by position, so 4 gives I; numbers outside the table give "?".
const char* prio_name(int prio) {
    static const char* names[] = {"?", "?", "V", "D", "I", "W", "E", "F", "S"};
    return prio >= 0 && prio < 9 ? names[prio] : "?";
}

const char* buffer_name(int id) {
    static const char* names[] = {"main", "radio", "events", "system"};
    return id >= 0 && id < 4 ? names[id] : "other";
}

}  // namespace

// Numbers go on rising when old records are dropped and are not reused. json_after relies on this
// to compute positions in the ring.
void LogTail::add(const Server::LogRecord& r) {
    std::lock_guard<std::mutex> g(lock_);
    ring_.push_back({++last_seq_, r});
    std::string& t = ring_.back().rec.text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == '\0')) t.pop_back();
    while (ring_.size() > capacity_) ring_.pop_front();
}

std::string LogTail::json_after(uint64_t after, size_t limit) const {
    std::lock_guard<std::mutex> g(lock_);
    // With records 3, 4 and 5 kept, first is 3. An empty ring gives the number the next record
    // will get.
    uint64_t first = ring_.empty() ? last_seq_ + 1 : ring_.front().seq;
    std::string recs;
    size_t n = 0;
    // A number beyond the newest is pulled back, so a reader asking after 10 when the last is 5
    // continues from 5.
    uint64_t next = after > last_seq_ ? last_seq_ : after;
    /* Records are numbered without gaps, so the first one wanted is found
     * by its number rather than by a search. */
    size_t start = after + 1 <= first ? 0 : (size_t)(after + 1 - first);
    // With first 3, asking after 3 starts at index 1, record 4; asking after 0 starts at the
    // oldest.
    for (size_t i = start; i < ring_.size() && n < limit; i++, n++) {
        const Entry& e = ring_[i];
        char head[160];
        // Only numbers and fixed names go into the buffer. Tag and text can be of any length, so
        // they are appended outside it.
        snprintf(head, sizeof head,
                 "{\"seq\":%llu,\"time\":%d.%03d,\"buffer\":\"%s\",\"prio\":\"%s\",\"pid\":%d,"
                 "\"tid\":%d,\"tag\":",
                 (unsigned long long)e.seq, (int)e.rec.sec, (int)(e.rec.nsec / 1000000),
                 buffer_name(e.rec.buffer), prio_name(e.rec.prio), e.rec.pid, e.rec.tid);
        recs += (n ? "," : "") + std::string(head) + json_string(e.rec.tag) +
                ",\"text\":" + json_string(e.rec.text) + "}";
        // When limit cuts the answer short, next is the last record sent, so the following request
        // carries on without a gap.
        next = e.seq;
    }
    char b[96];
    snprintf(b, sizeof b, "{\"next\":%llu,\"first\":%llu,\"records\":[", (unsigned long long)next,
             (unsigned long long)first);
    return b + recs + "]}";
}

// yaw, pitch and roll are held in 1/64 degree, so 5760 prints as 90.00, while the true_ values are
// printed unscaled.
std::string mag_json(bool present, const MagReadout& m) {
    if (!present) return "{\"present\":false}";
    char b[512];
    snprintf(b, sizeof b,
             "{\"present\":true,\"enabled\":%s,\"records\":%llu,\"rate_hz\":%.2f,\"age_ms\":%lld,"
             "\"azimuth\":%.2f,\"pitch\":%.2f,\"roll\":%.2f,\"accuracy\":%d,"
             "\"true_heading\":%.2f,\"true_pitch\":%.2f,\"true_roll\":%.2f}",
             m.enabled ? "true" : "false", (unsigned long long)m.records, m.rate_hz,
             (long long)m.age_ms, m.yaw / 64.0, m.pitch / 64.0, m.roll / 64.0, (int)m.accuracy,
             m.true_heading, m.true_pitch, m.true_roll);
    return b;
}

}  // namespace sim
