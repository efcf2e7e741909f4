/* logprint.cpp -- decoding, filtering and formatting of logger records. */
#include "tabulo/logprint.h"

#include "platform/decimal.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

// One stored filter: a record with this tag passes when its priority is at least min. The tag "*"
// is not kept here, since android_log_addFilterString turns it into global_min.
struct FilterItem {
    std::string tag;
    android_LogPriority min;
};

struct AndroidLogFormat {
    AndroidLogPrintFormat layout = FORMAT_BRIEF;
    android_LogPriority global_min = ANDROID_LOG_VERBOSE;  /* for tags without a filter */
    std::vector<FilterItem> filters;                        /* later items win */
};

// android_lookupEventTag does a binary search, so the order made by android_openEventTagMap must
// hold. The strings live here, and lookups hand out pointers to them.
struct EventTagMap {
    std::vector<std::pair<unsigned int, std::string>> tags;  /* sorted by number */
};

/* ---- Format object and filters ---------------------------------------------- */

AndroidLogFormat* android_log_format_new() { return new (std::nothrow) AndroidLogFormat; }

void android_log_format_free(AndroidLogFormat* format) { delete format; }

// The match is exact and case-sensitive. Null or an unknown name gives FORMAT_OFF, with which
// android_log_formatLogLine returns nullptr.
AndroidLogPrintFormat android_log_formatFromString(const char* text) {
    static const struct {
        const char* name;
        AndroidLogPrintFormat value;
    } names[] = {
        {"brief", FORMAT_BRIEF},   {"process", FORMAT_PROCESS},
        {"tag", FORMAT_TAG},       {"thread", FORMAT_THREAD},
        {"raw", FORMAT_RAW},       {"time", FORMAT_TIME},
        {"threadtime", FORMAT_THREADTIME}, {"long", FORMAT_LONG},
    };
    if (!text) return FORMAT_OFF;
    for (const auto& n : names)
        if (strcmp(text, n.name) == 0) return n.value;
    return FORMAT_OFF;
}

void android_log_setPrintFormat(AndroidLogFormat* format, AndroidLogPrintFormat value) {
    if (format) format->layout = value;
}

char android_log_priorityChar(android_LogPriority priority) {
    switch (priority) {
    case ANDROID_LOG_VERBOSE: return 'V';
    case ANDROID_LOG_DEBUG: return 'D';
    case ANDROID_LOG_INFO: return 'I';
    case ANDROID_LOG_WARN: return 'W';
    case ANDROID_LOG_ERROR: return 'E';
    case ANDROID_LOG_FATAL: return 'F';
    case ANDROID_LOG_SILENT: return 'S';
    // Reached with real data too: the text decoder casts the record's raw first byte to a priority
    // without a range check.
    default: return '?';
    }
}

/* Priority from its letter or digit; ANDROID_LOG_UNKNOWN when invalid. */
static android_LogPriority priority_from_char(char c) {
    // The cast keeps bytes above 127 from reaching toupper as negative values, which is undefined.
    // Digits pass through unchanged.
    switch (toupper(static_cast<unsigned char>(c))) {
    case 'V': case '2': return ANDROID_LOG_VERBOSE;
    case 'D': case '3': return ANDROID_LOG_DEBUG;
    case 'I': case '4': return ANDROID_LOG_INFO;
    case 'W': case '5': return ANDROID_LOG_WARN;
    case 'E': case '6': return ANDROID_LOG_ERROR;
    case 'F': case '7': return ANDROID_LOG_FATAL;
    case 'S': case '8': return ANDROID_LOG_SILENT;
    default: return ANDROID_LOG_UNKNOWN;
    }
}

// Works in two stages: the whole text is parsed into a local list, then applied, so a bad item
// returns -1 with the format untouched. "net:W *:S" adds a filter for net at WARN and sets
// global_min to SILENT; text of blanks alone succeeds and changes nothing.
int android_log_addFilterString(AndroidLogFormat* format, const char* text) {
    if (!format || !text) return -1;
    std::vector<FilterItem> items;
    const char* p = text;
    while (*p) {
        while (*p && isspace(static_cast<unsigned char>(*p))) p++;
        if (!*p) break;
        const char* start = p;
        while (*p && !isspace(static_cast<unsigned char>(*p))) p++;
        std::string item(start, p);
        size_t colon = item.find(':');
        FilterItem f;
        if (colon == std::string::npos) {
            // A bare tag lets everything from VERBOSE up through; a bare "*" likewise sets
            // global_min to VERBOSE.
            f.tag = item;
            f.min = ANDROID_LOG_VERBOSE;
        } else {
            f.tag = item.substr(0, colon);
            std::string pr = item.substr(colon + 1);
            // The split is at the first colon, so "a:b:I" leaves "b:I" as priority and is refused,
            // as is "a:" with nothing after it.
            if (pr.size() != 1) return -1;
            f.min = priority_from_char(pr[0]);
            if (f.min == ANDROID_LOG_UNKNOWN) return -1;
        }
        if (f.tag.empty()) return -1;
        items.push_back(std::move(f));
    }
    for (auto& f : items) {
        if (f.tag == "*") {
            format->global_min = f.min;
        } else {
            format->filters.push_back(std::move(f));
        }
    }
    return 0;
}

// The filters are searched from the newest back, so after "net:W" and then "net:D" the minimum is
// DEBUG. Tags must match in full; a null tag or one without a filter is judged by global_min, and
// a null format prints everything.
int android_log_shouldPrintLine(AndroidLogFormat* format, const char* tag,
                                android_LogPriority priority) {
    if (!format) return 1;
    android_LogPriority min = format->global_min;
    if (tag) {
        for (auto it = format->filters.rbegin(); it != format->filters.rend(); ++it) {
            if (it->tag == tag) {
                min = it->min;
                break;
            }
        }
    }
    return priority >= min;
}

/* ---- Text records --------------------------------------------------------------- */

static const char* payload_of(const logger_entry* buf) {
    // The payload is expected directly behind the header in the same block of memory.
    return reinterpret_cast<const char*>(buf) + sizeof(logger_entry);
}

// Decodes a priority byte, a NUL-terminated tag and the message. Nothing is copied: tag and
// message point into buf, so the entry is good only while buf is unchanged. Bytes 4, "net", NUL,
// "up", NUL have len 8 and give INFO, tag "net" and message "up" with messageLen 2.
int android_log_processLogBuffer(const logger_entry* buf, AndroidLogEntry* entry) {
    if (!buf || !entry) return -1;
    const char* msg = payload_of(buf);
    size_t len = buf->len;
    /* At least the priority byte, an empty tag and its NUL. */
    if (len < 2) return -1;
    // These fields are filled before the tag is checked, so after a -1 the entry may be half new
    // and must not be used.
    entry->tv_sec = buf->sec;
    entry->tv_nsec = buf->nsec;
    entry->pid = buf->pid;
    entry->tid = buf->tid;
    entry->priority = static_cast<android_LogPriority>(static_cast<unsigned char>(msg[0]));
    const char* tag = msg + 1;
    // The search covers len - 1 bytes because the priority byte is already passed. A tag without
    // its NUL is refused, as the formatters call strlen on it.
    const char* tag_end = static_cast<const char*>(memchr(tag, '\0', len - 1));
    if (!tag_end) return -1;
    entry->tag = tag;
    const char* text = tag_end + 1;
    const char* end = msg + len;  /* the caller put a NUL here */
    // When the tag's NUL is the last byte, zero bytes are searched, nothing is found and the
    // message comes out empty.
    const char* text_end = static_cast<const char*>(memchr(text, '\0', end - text));
    if (!text_end) text_end = end;
    entry->message = text;
    entry->messageLen = text_end - text;
    return 0;
}

/* ---- Binary event records -------------------------------------------------------- */

namespace {

// These numbers are the type bytes found in the records, so they cannot be renumbered.
enum EventType { EVENT_INT = 0, EVENT_LONG = 1, EVENT_STRING = 2, EVENT_LIST = 3, EVENT_FLOAT = 4 };

/* Writes decoded values into a bounded buffer; text beyond its end is cut. */
struct TextOut {
    // Once text has been put, len stays at or below cap - 1 and buf[len] is NUL.
    char* buf;
    size_t cap;  /* bytes available, NUL included */
    size_t len = 0;
    void put(const char* s, size_t n) {
        // Without this test, cap - 1 would wrap to a huge size and the copy would be unbounded.
        if (cap == 0) return;
        // With cap 16 and len 12 the room is 3, so a put of 5 bytes keeps the first 3 and the last
        // byte stays for the NUL.
        size_t room = cap - 1 - len;
        if (n > room) n = room;
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
    void put(const char* s) { put(s, strlen(s)); }
};

struct EventReader {
    const unsigned char* p;
    size_t left;
    // Values are copied out with memcpy because they may lie at odd addresses in the payload. A
    // failed take consumes nothing.
    bool take(void* out, size_t n) {
        if (left < n) return false;
        memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
};

/* One typed value (lists recursively, at most a few levels deep). */
bool decode_value(EventReader& in, TextOut& out, int depth) {
    uint8_t type;
    // The outermost value has depth 0, so depths 0 to 8 are decoded and a value at depth 9 fails
    // the record. This bounds the stack that nested lists can use.
    if (depth > 8 || !in.take(&type, 1)) return false;
    // The longest text is a large negative float under "%f": a sign, 39 digits, the point, 6
    // decimals and the NUL make exactly 48.
    char num[48];
    switch (type) {
    case EVENT_INT: {
        int32_t v;
        if (!in.take(&v, 4)) return false;
        snprintf(num, sizeof num, "%d", v);
        out.put(num);
        return true;
    }
    case EVENT_LONG: {
        int64_t v;
        if (!in.take(&v, 8)) return false;
        snprintf(num, sizeof num, "%lld", static_cast<long long>(v));
        out.put(num);
        return true;
    }
    case EVENT_FLOAT: {
        float v;
        if (!in.take(&v, 4)) return false;
        snprintf(num, sizeof num, "%f", static_cast<double>(v));
        out.put(num);
        return true;
    }
    case EVENT_STRING: {
        uint32_t n;
        // The length comes from the record, so it is checked against the bytes left before
        // anything is read or skipped.
        if (!in.take(&n, 4) || in.left < n) return false;
        out.put(reinterpret_cast<const char*>(in.p), n);
        // The reader moves by the full length even when TextOut cut the text, which keeps it in
        // step with the next value.
        in.p += n;
        in.left -= n;
        return true;
    }
    case EVENT_LIST: {
        // The count is not checked against the bytes left; a list that promises too much fails
        // when an element cannot be taken. A count of 2 with the integer 5 and the string "ab"
        // prints "[5,ab]".
        uint8_t count;
        if (!in.take(&count, 1)) return false;
        out.put("[");
        for (unsigned i = 0; i < count; i++) {
            if (i) out.put(",");
            if (!decode_value(in, out, depth + 1)) return false;
        }
        out.put("]");
        return true;
    }
    default:
        // An unknown type has no known length, so it cannot be skipped and the decoding stops.
        return false;
    }
}

}  // namespace

// Leaves two strings in messageBuf, the tag name and then the decoded values, and points entry at
// them. The entry therefore lasts until messageBuf is used again, though it no longer needs buf.
// On -1 the entry may already be partly filled.
int android_log_processBinaryLogBuffer(const logger_entry* buf, AndroidLogEntry* entry,
                                       const EventTagMap* map, char* messageBuf,
                                       int messageBufLen) {
    if (!buf || !entry || !messageBuf || messageBufLen < 16) return -1;
    size_t len = buf->len;
    if (len < 4) return -1;
    uint32_t tag_number;
    memcpy(&tag_number, payload_of(buf), 4);

    entry->tv_sec = buf->sec;
    entry->tv_nsec = buf->nsec;
    entry->pid = buf->pid;
    entry->tid = buf->tid;
    // No priority is read from a binary record, so filters see such records as INFO.
    entry->priority = ANDROID_LOG_INFO;

    /* The tag name, or its number in brackets, goes at the start of the scratch
     * buffer; the decoded values follow it. */
    const char* name = android_lookupEventTag(map, tag_number);
    int tag_len = name ? snprintf(messageBuf, messageBufLen, "%s", name)
                       : snprintf(messageBuf, messageBufLen, "[%u]", tag_number);
    // snprintf returns the length it wanted, so this also catches a cut name. The 2 covers the
    // NULs of both strings: with a 16-byte buffer a 14-byte name passes with an empty message, and
    // a 15-byte one is refused.
    if (tag_len < 0 || tag_len + 2 > messageBufLen) return -1;
    entry->tag = messageBuf;

    TextOut out{messageBuf + tag_len + 1, static_cast<size_t>(messageBufLen - tag_len - 1)};
    // A record without values makes no put, so the empty message needs its NUL here.
    out.buf[0] = '\0';
    EventReader in{reinterpret_cast<const unsigned char*>(payload_of(buf)) + 4, len - 4};
    /* A record may carry no value at all; otherwise one value (often a list). */
    while (in.left > 0) {
        if (out.len) out.put(",");
        if (!decode_value(in, out, 0)) return -1;
    }
    entry->message = out.buf;
    entry->messageLen = out.len;
    return 0;
}

/* ---- Line formatting ---------------------------------------------------------------- */

namespace {

/* Appends to a growable text: first into the caller's buffer, then on the heap. */
struct LineBuf {
    char* def;
    size_t def_size;
    char* heap = nullptr;
    // Size of the buffer in use, be it the caller's or the heap block; len + 1 must fit in it.
    size_t cap;
    size_t len = 0;
    bool failed = false;

    LineBuf(char* d, size_t n) : def(d), def_size(n), cap(n) {}
    char* data() { return heap ? heap : def; }
    void put(const char* s, size_t n) {
        // A failure sticks, so later pieces cannot be appended after a missing one; release then
        // returns nullptr.
        if (failed) return;
        if (len + n + 1 > cap) {
            // Doubling keeps many small appends cheap, and the second operand covers a cap of 0 or
            // one large piece. With cap 256, len 250 and n 10, 261 bytes are needed and 512 are
            // allocated.
            size_t ncap = std::max(cap * 2, len + n + 1);
            char* nb = static_cast<char*>(malloc(ncap));
            if (!nb) {
                failed = true;
                return;
            }
            // data() must still give the old buffer here, so the copy comes before heap is freed
            // and replaced.
            if (len) memcpy(nb, data(), len);
            free(heap);
            heap = nb;
            cap = ncap;
        }
        memcpy(data() + len, s, n);
        len += n;
        data()[len] = '\0';
    }
    void put(const char* s) { put(s, strlen(s)); }
    /* What a formatter hands back: nullptr when memory ran out, else the
     * text (the caller's buffer or the heap) with its length in *length. */
    char* release(size_t* length) {
        if (failed) {
            free(heap);
            return nullptr;
        }
        if (length) *length = len;
        // There is no destructor: if the result differs from the caller's buffer it came from
        // malloc, and the caller has to free it.
        return data();
    }
};

/* "MM-DD HH:MM:SS" of a record's second in the local zone. Records come in
 * runs of the same second, so the text is kept per thread and made again
 * only when the second or the zone (TZ) changes; the zone is looked up
 * again (tzset) whenever the second changes, so a new zone file shows from
 * the next second on. */
struct SecondText {
    bool valid = false;
    time_t sec = 0;
    std::string tz;      /* TZ when the text was made */
    // Tells an unset TZ from one set to empty text, which tz alone could not.
    bool tz_set = false;
    char text[16];
};

// One cache per thread needs no lock. The pointer second_text returns is good until the same
// thread calls it again.
thread_local SecondText t_second;

// Writes two digits without a NUL, so 7 becomes "07"; it is right for 0 to 99, which second_text
// checks first.
void put2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
}

const char* second_text(time_t sec) {
    SecondText& c = t_second;
    const char* tz = getenv("TZ");
    bool same_zone = tz ? (c.tz_set && c.tz == tz) : !c.tz_set;
    if (c.valid && c.sec == sec && same_zone) return c.text;
    // localtime_r need not read TZ by itself, so a changed zone could be missed without this call.
    tzset();
    struct tm tm;
    // A second that cannot be converted gives zeroed fields, which print as "01-00 00:00:00"
    // because the month counts from 0.
    if (!localtime_r(&sec, &tm)) memset(&tm, 0, sizeof tm);
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 0 || tm.tm_mday > 99 ||
        tm.tm_hour < 0 || tm.tm_hour > 99 || tm.tm_min < 0 || tm.tm_min > 99 ||
        tm.tm_sec < 0 || tm.tm_sec > 99) {
        strftime(c.text, sizeof c.text, "%m-%d %H:%M:%S", &tm);
    } else {
        // The 15 bytes bring the separators and the NUL; the digits are then written over offsets
        // 0, 3, 6, 9 and 12. March 5 at 07:08:09 gives "03-05 07:08:09".
        memcpy(c.text, "00-00 00:00:00", 15);
        put2(c.text, tm.tm_mon + 1);
        put2(c.text + 3, tm.tm_mday);
        put2(c.text + 6, tm.tm_hour);
        put2(c.text + 9, tm.tm_min);
        put2(c.text + 12, tm.tm_sec);
    }
    c.valid = true;
    c.sec = sec;
    c.tz_set = tz != nullptr;
    if (tz) c.tz = tz;
    else c.tz.clear();
    return c.text;
}

using hw::put_int5;

/* The threadtime prefix "MM-DD HH:MM:SS.mmm PID   TID P TAG     : " into out
 * (room: tag_len + 64 bytes), byte for byte what the general layout code
 * writes with printf; returns its length. */
size_t threadtime_prefix(char* out, const AndroidLogEntry* entry, char pc, const char* tag,
                         size_t tag_len) {
    char* p = out;
    // Copies the 14 characters without the NUL, since the milliseconds follow directly.
    memcpy(p, second_text(entry->tv_sec), 14);
    p += 14;
    // 45,000,000 ns are 45 ms, written as ".045". Values outside 0 to 999 take the printf path
    // below, as the three-digit code cannot express them.
    long ms = entry->tv_nsec / 1000000;
    if (ms >= 0 && ms <= 999) {
        *p++ = '.';
        *p++ = static_cast<char>('0' + ms / 100);
        *p++ = static_cast<char>('0' + ms / 10 % 10);
        *p++ = static_cast<char>('0' + ms % 10);
    } else {
        p += snprintf(p, 24, ".%03ld", ms);
    }
    *p++ = ' ';
    p += put_int5(p, entry->pid);
    *p++ = ' ';
    p += put_int5(p, entry->tid);
    *p++ = ' ';
    *p++ = pc;
    *p++ = ' ';
    memcpy(p, tag, tag_len);
    p += tag_len;
    // Short tags are padded to 8 columns, so "net" gets five spaces; longer tags are kept whole,
    // as "%-8s" does.
    for (size_t i = tag_len; i < 8; i++) *p++ = ' ';
    *p++ = ':';
    *p++ = ' ';
    return static_cast<size_t>(p - out);
}

/* Threadtime, the layout tabulo writes for every record, without the
 * general printf and strftime paths. */
char* format_threadtime(char* defaultBuffer, size_t defaultBufferSize,
                        const AndroidLogEntry* entry, size_t* outLength) {
    const char pc = android_log_priorityChar(entry->priority);
    const char* tag = entry->tag ? entry->tag : "";
    const size_t tag_len = strlen(tag);
    char small[256];
    std::vector<char> big;
    char* prefix = small;
    // Tags of up to 192 bytes fit on the stack (192 + 64 = 256); longer ones use the vector, which
    // must outlive the last use of prefix.
    if (tag_len + 64 > sizeof small) {
        big.resize(tag_len + 64);
        prefix = big.data();
    }
    const size_t plen = threadtime_prefix(prefix, entry, pc, tag, tag_len);

    const char* msg = entry->message ? entry->message : "";
    // Trailing line ends are trimmed below, so "a\nb\n\n" gives two lines and not four. A null
    // message counts as empty whatever its messageLen.
    size_t n = entry->message ? entry->messageLen : 0;
    while (n > 0 && (msg[n - 1] == '\n' || msg[n - 1] == '\r')) n--;

    LineBuf out(defaultBuffer, defaultBufferSize);
    size_t pos = 0;
    for (;;) {
        // After the trim the last byte is not a newline, so pos stays below n after a newline was
        // found. An empty message still gives one line, holding just the prefix.
        const char* nl = static_cast<const char*>(memchr(msg + pos, '\n', n - pos));
        size_t line_end = nl ? static_cast<size_t>(nl - msg) : n;
        out.put(prefix, plen);
        out.put(msg + pos, line_end - pos);
        out.put("\n", 1);
        if (!nl) break;
        pos = line_end + 1;
    }
    return out.release(outLength);
}

}  // namespace

// Returns the formatted text, or nullptr when the format is missing or off, the entry is null or
// memory ran out. The text is in defaultBuffer if it fits, otherwise in a malloc block that passes
// to the caller; comparing the pointers tells which.
char* android_log_formatLogLine(AndroidLogFormat* format, char* defaultBuffer,
                                size_t defaultBufferSize, const AndroidLogEntry* entry,
                                size_t* outLength) {
    if (!format || !entry || format->layout == FORMAT_OFF) return nullptr;
    // A size of 0 makes LineBuf go to the heap on its first append and not write through the null
    // pointer.
    if (!defaultBuffer) defaultBufferSize = 0;
    if (format->layout == FORMAT_THREADTIME)
        return format_threadtime(defaultBuffer, defaultBufferSize, entry, outLength);

    char time_text[48];
    struct tm tm;
    time_t sec = entry->tv_sec;
    if (!localtime_r(&sec, &tm)) memset(&tm, 0, sizeof tm);
    char hms[24];
    strftime(hms, sizeof hms, "%m-%d %H:%M:%S", &tm);
    snprintf(time_text, sizeof time_text, "%s.%03ld", hms, entry->tv_nsec / 1000000);

    const char pc = android_log_priorityChar(entry->priority);
    const char* tag = entry->tag ? entry->tag : "";
    /* Sized for the tag at hand, so the layout holds for any tag a logger
     * record can carry (the fixed fields take under 80 bytes). */
    const size_t room = std::max<size_t>(strlen(tag) + 96, 256);
    char small[2][256];
    std::vector<char> big;
    char* prefix = small[0];
    char* suffix = small[1];
    if (room > sizeof small[0]) {
        // One allocation serves both strings, the suffix starting at offset room. Tags of up to
        // 160 bytes do without it, as 160 + 96 is 256.
        big.resize(2 * room);
        prefix = big.data();
        suffix = big.data() + room;
    }
    const size_t prefix_size = room, suffix_size = room;
    // The output code appends both strings, so layouts that leave one unwritten need it empty.
    prefix[0] = suffix[0] = '\0';
    switch (format->layout) {
    case FORMAT_TAG:
        snprintf(prefix, prefix_size, "%c/%-8s: ", pc, tag);
        break;
    case FORMAT_PROCESS:
        snprintf(prefix, prefix_size, "%c(%5d) ", pc, entry->pid);
        // This layout puts the tag behind the text, giving for example "I( 1234) started  (net)".
        snprintf(suffix, suffix_size, "  (%s)", tag);
        break;
    case FORMAT_THREAD:
        snprintf(prefix, prefix_size, "%c(%5d:%5d) ", pc, entry->pid, entry->tid);
        break;
    case FORMAT_RAW:
        prefix[0] = '\0';
        break;
    case FORMAT_TIME:
        snprintf(prefix, prefix_size, "%s %c/%-8s(%5d): ", time_text, pc, tag, entry->pid);
        break;
    case FORMAT_THREADTIME:
        snprintf(prefix, prefix_size, "%s %5d %5d %c %-8s: ", time_text, entry->pid,
                 entry->tid, pc, tag);
        break;
    case FORMAT_LONG:
        snprintf(prefix, prefix_size, "[ %s %5d:%5d %c/%-8s ]\n", time_text, entry->pid,
                 entry->tid, pc, tag);
        break;
    case FORMAT_BRIEF:
    // A layout value without a case of its own is written as brief, since
    // android_log_setPrintFormat accepts values unchecked.
    default:
        snprintf(prefix, prefix_size, "%c/%-8s(%5d): ", pc, tag, entry->pid);
        break;
    }

    const char* msg = entry->message ? entry->message : "";
    size_t n = entry->message ? entry->messageLen : 0;
    while (n > 0 && (msg[n - 1] == '\n' || msg[n - 1] == '\r')) n--;

    LineBuf out(defaultBuffer, defaultBufferSize);
    if (format->layout == FORMAT_LONG) {
        // The long layout prints its header once and keeps the message whole, inner newlines
        // included; the two newlines after it end the text and leave a blank line between records.
        out.put(prefix);
        out.put(msg, n);
        out.put("\n\n");
    } else {
        /* One output line per message line, each with the whole prefix. */
        size_t pos = 0;
        for (;;) {
            const char* nl = static_cast<const char*>(memchr(msg + pos, '\n', n - pos));
            size_t line_end = nl ? static_cast<size_t>(nl - msg) : n;
            out.put(prefix);
            out.put(msg + pos, line_end - pos);
            out.put(suffix);
            out.put("\n");
            if (!nl) break;
            pos = line_end + 1;
        }
    }
    /* Every line ends in a newline, so with no caller buffer the text is
     * always on the heap. */
    return out.release(outLength);
}

/* ---- Event tag map -------------------------------------------------------------------- */

EventTagMap* android_openEventTagMap(const char* fs_path) {
    if (!fs_path) return nullptr;
    FILE* f = fopen(fs_path, "re");
    if (!f) return nullptr;
    auto* map = new (std::nothrow) EventTagMap;
    if (!map) {
        fclose(f);
        return nullptr;
    }
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        char* p = line;
        while (isspace(static_cast<unsigned char>(*p))) p++;
        if (*p == '#' || *p == '\0') continue;
        char* end;
        unsigned long number = strtoul(p, &end, 10);
        // The number must be followed by white space, so "30x name" is skipped and not read as 30.
        if (end == p || !isspace(static_cast<unsigned char>(*end))) continue;
        p = end;
        while (*p == ' ' || *p == '\t') p++;
        char* name = p;
        while (*p && !isspace(static_cast<unsigned char>(*p))) p++;
        if (p == name) continue;
        // The rest of the line after the name is ignored: "30 net_up (ms|1)" stores 30 with
        // "net_up".
        map->tags.emplace_back(static_cast<unsigned int>(number), std::string(name, p));
    }
    fclose(f);
    // A stable sort keeps equal numbers in file order, and as the lookup finds the first of them,
    // the earliest line for a number wins.
    std::stable_sort(map->tags.begin(), map->tags.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return map;
}

void android_closeEventTagMap(EventTagMap* map) { delete map; }

const char* android_lookupEventTag(const EventTagMap* map, unsigned int tag) {
    if (!map) return nullptr;
    auto it = std::lower_bound(map->tags.begin(), map->tags.end(), tag,
                               [](const auto& e, unsigned int t) { return e.first < t; });
    // lower_bound gives the first number not below tag, which may be a larger one, so equality is
    // tested too. With 10 and 30 stored, a search for 20 lands on 30 and returns nullptr.
    if (it == map->tags.end() || it->first != tag) return nullptr;
    // The text belongs to the map and is gone after android_closeEventTagMap.
    return it->second.c_str();
}
