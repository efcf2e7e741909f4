/* Record decoding, filters and line layouts of our log-formatting library. */
#include "tabulo/logprint.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

/* A logger record as a device hands it out, plus the NUL the reader adds. */
struct Record {
    // The alignment lets get() view the raw bytes as a logger_entry, and the extra byte holds the
    // closing NUL even behind a record of the maximum length.
    alignas(logger_entry) unsigned char bytes[LOGGER_ENTRY_MAX_LEN + 1] = {};
    const logger_entry* get() const { return reinterpret_cast<const logger_entry*>(bytes); }
};

// Lays out the header, then the payload, then a NUL that h.len does not count. The copy is
// unbounded, so header and payload together must fit in LOGGER_ENTRY_MAX_LEN, and the payload size
// must fit the 16-bit length.
Record make_record(const std::string& payload, int pid = 1234, int tid = 1240,
                   int32_t sec = 1700000000, int32_t nsec = 123456789) {
    Record r;
    logger_entry h{};
    h.len = static_cast<uint16_t>(payload.size());
    h.pid = pid;
    h.tid = tid;
    h.sec = sec;
    h.nsec = nsec;
    memcpy(r.bytes, &h, sizeof h);
    memcpy(r.bytes + sizeof h, payload.data(), payload.size());
    r.bytes[sizeof h + payload.size()] = 0;
    return r;
}

// A text payload is one priority byte, the tag, a NUL, the message and a NUL: tag "T" with message
// "one" takes 1 + 1 + 1 + 3 + 1 = 7 bytes.
std::string text_payload(int prio, const std::string& tag, const std::string& msg) {
    std::string p(1, static_cast<char>(prio));
    p += tag;
    p += '\0';
    p += msg;
    p += '\0';
    return p;
}

/* Event payload builders: u32 tag then typed values. */
void put_u32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
// Type byte 0, then the four value bytes in host order, five bytes in all.
// TruncatedValuesAreRefused relies on this size when it cuts values short.
std::string ev_int(int32_t v) {
    std::string s(1, '\0');
    s.append(reinterpret_cast<const char*>(&v), 4);
    return s;
}
std::string ev_long(int64_t v) {
    std::string s(1, '\1');
    s.append(reinterpret_cast<const char*>(&v), 8);
    return s;
}
// Type byte 2, a 32-bit length, then the characters without a NUL, so "hello" takes 1 + 4 + 5 = 10
// bytes.
std::string ev_string(const std::string& v) {
    std::string s(1, '\2');
    put_u32(s, static_cast<uint32_t>(v.size()));
    return s + v;
}
// Type byte 3 and a one-byte item count, which limits a list to 255 items. The items come already
// encoded, so a list can hold another list.
std::string ev_list(const std::vector<std::string>& items) {
    std::string s(1, '\3');
    s += static_cast<char>(items.size());
    for (const auto& i : items) s += i;
    return s;
}

// Builds the expected time in the local zone of the machine running the test, so no expectation
// depends on a fixed time zone. Nanoseconds are cut, not rounded, to milliseconds: 123456789 gives
// ".123".
std::string local_stamp(time_t sec, long nsec) {
    struct tm tm;
    localtime_r(&sec, &tm);
    char hms[32], out[48];
    strftime(hms, sizeof hms, "%m-%d %H:%M:%S", &tm);
    snprintf(out, sizeof out, "%s.%03ld", hms, nsec / 1000000);
    return out;
}

// Formats one entry and takes care of who owns the result: a line that does not start at the local
// buffer is on the heap and is freed here. A bufsize of 0 passes a null buffer, which forces the
// heap path. The strlen check proves that the reported length stops exactly at the terminator.
std::string format_line(AndroidLogFormat* fmt, const AndroidLogEntry& e, size_t bufsize = 512) {
    std::vector<char> buf(bufsize ? bufsize : 1);
    size_t len = 0;
    char* line = android_log_formatLogLine(fmt, bufsize ? buf.data() : nullptr, bufsize, &e, &len);
    if (!line) return "<null>";
    std::string s(line, len);
    EXPECT_EQ(strlen(line), len);
    if (line != buf.data()) free(line);
    return s;
}

class TabuloFormat : public ::testing::Test {
  protected:
    // Starts from the threadtime layout; tests that need another one replace it on the same
    // object.
    void SetUp() override {
        fmt = android_log_format_new();
        ASSERT_NE(fmt, nullptr);
        android_log_setPrintFormat(fmt, android_log_formatFromString("threadtime"));
    }
    void TearDown() override { android_log_format_free(fmt); }
    AndroidLogFormat* fmt = nullptr;
};

// Priority 6 becomes the letter E, the tag is padded to eight characters and pid and tid are
// right-aligned to five. The newline that ends the message must not add a second one to the line.
TEST_F(TabuloFormat, TextRecordGivesThreadtimeLine) {
    Record r = make_record(text_payload(6, "TABULO", "tabulo begin to work. [0]\n"));
    AndroidLogEntry e;
    ASSERT_EQ(android_log_processLogBuffer(r.get(), &e), 0);
    EXPECT_EQ(e.priority, ANDROID_LOG_ERROR);
    EXPECT_STREQ(e.tag, "TABULO");
    EXPECT_EQ(e.pid, 1234);
    EXPECT_EQ(e.tid, 1240);
    EXPECT_EQ(format_line(fmt, e),
              local_stamp(1700000000, 123456789) +
                  "  1234  1240 E TABULO  : tabulo begin to work. [0]\n");
}

TEST_F(TabuloFormat, MessageLinesEachGetThePrefixAndTrailingNewlinesGo) {
    struct Case {
        std::string msg;
        std::vector<std::string> lines;
    } cases[] = {
        {"one", {"one"}},
        {"one\n\n", {"one"}},
        {"one\ntwo", {"one", "two"}},
        {"one\n\ntwo\n", {"one", "", "two"}},
        {"", {""}},
    };
    // Blank lines inside a message survive, while those at its end go: "one\n\ntwo\n" gives three
    // prefixed lines, the middle one without text. An empty message still gives one line.
    for (const auto& c : cases) {
        Record r = make_record(text_payload(3, "T", c.msg), 7, 8, 0, 0);
        AndroidLogEntry e;
        ASSERT_EQ(android_log_processLogBuffer(r.get(), &e), 0);
        std::string expect;
        for (const auto& l : c.lines)
            expect += local_stamp(0, 0) + "     7     8 D T       : " + l + "\n";
        EXPECT_EQ(format_line(fmt, e), expect) << "message '" << c.msg << "'";
    }
}

TEST_F(TabuloFormat, PriorityLettersAndLayouts) {
    // Indexed by priority number: 0 and 1 have no letter of their own, 2 is V and 8 is S. The
    // check with 42 covers a value outside the table.
    const char letters[] = "??VDIWEFS";
    for (int p = 0; p <= 8; p++)
        EXPECT_EQ(android_log_priorityChar(static_cast<android_LogPriority>(p)), letters[p]);
    EXPECT_EQ(android_log_priorityChar(static_cast<android_LogPriority>(42)), '?');

    Record r = make_record(text_payload(4, "MAGD2", "start"), 5, 6, 0, 0);
    AndroidLogEntry e;
    ASSERT_EQ(android_log_processLogBuffer(r.get(), &e), 0);
    struct {
        const char* name;
        std::string line;
    } layouts[] = {
        {"brief", "I/MAGD2   (    5): start\n"},
        {"tag", "I/MAGD2   : start\n"},
        {"thread", "I(    5:    6) start\n"},
        {"process", "I(    5) start  (MAGD2)\n"},
        {"raw", "start\n"},
        {"time", local_stamp(0, 0) + " I/MAGD2   (    5): start\n"},
    };
    // Setting a layout replaces the one before, so a single format object and a single decoded
    // entry serve the whole table.
    for (const auto& l : layouts) {
        android_log_setPrintFormat(fmt, android_log_formatFromString(l.name));
        EXPECT_EQ(format_line(fmt, e), l.line) << l.name;
    }
    // An unknown layout name yields FORMAT_OFF, and formatting with that returns a null pointer,
    // which format_line reports as "<null>".
    EXPECT_EQ(android_log_formatFromString("nonsense"), FORMAT_OFF);
    android_log_setPrintFormat(fmt, FORMAT_OFF);
    EXPECT_EQ(format_line(fmt, e), "<null>");
}

TEST_F(TabuloFormat, LongLineMovesToTheHeapWhole) {
    std::string msg(3000, 'x');
    Record r = make_record(text_payload(6, "FACTORY", msg), 1, 1, 0, 0);
    AndroidLogEntry e;
    ASSERT_EQ(android_log_processLogBuffer(r.get(), &e), 0);
    char small[512];
    size_t len = 0;
    // The finished line is 18 characters of time, 25 of prefix, 3000 of text and a newline, 3044
    // in all. It cannot fit in 512 bytes, so the result must be a separate heap block, uncut,
    // which the caller frees.
    char* line = android_log_formatLogLine(fmt, small, sizeof small, &e, &len);
    ASSERT_NE(line, nullptr);
    EXPECT_NE(line, small);
    EXPECT_EQ(std::string(line, len), local_stamp(0, 0) + "     1     1 E FACTORY : " + msg + "\n");
    free(line);
    /* And with no caller buffer at all. */
    EXPECT_EQ(format_line(fmt, e, 0).size(), len);
}

/* A tag far longer than the usual: every layout keeps its fields and the
 * ": " before the text. */
TEST_F(TabuloFormat, LongTagKeepsTheLayout) {
    // Beyond eight characters the padding no longer applies, and the tag must come out neither cut
    // nor run into the text.
    const std::string tag(3000, 't');
    Record r = make_record(text_payload(4, tag, "the text"), 5, 6, 0, 0);
    AndroidLogEntry e;
    ASSERT_EQ(android_log_processLogBuffer(r.get(), &e), 0);
    struct {
        const char* name;
        std::string line;
    } layouts[] = {
        {"threadtime", local_stamp(0, 0) + "     5     6 I " + tag + ": the text\n"},
        {"brief", "I/" + tag + "(    5): the text\n"},
        {"process", "I(    5) the text  (" + tag + ")\n"},
        {"long", "[ " + local_stamp(0, 0) + "     5:    6 I/" + tag + " ]\nthe text\n\n"},
    };
    for (const auto& l : layouts) {
        android_log_setPrintFormat(fmt, android_log_formatFromString(l.name));
        EXPECT_EQ(format_line(fmt, e), l.line) << l.name;
    }
}

TEST(TabuloLogRecord, MalformedTextRecordsAreRefused) {
    struct {
        std::string payload;
        const char* why;
    } cases[] = {
        {"", "empty payload"},
        {std::string("\6"), "priority only"},
        {std::string("\6TAG_WITHOUT_END"), "tag not terminated"},
    };
    // make_record puts a NUL right behind the payload, so the unterminated tag is refused only if
    // the decoder stops its search at the recorded length.
    for (const auto& c : cases) {
        Record r = make_record(c.payload);
        AndroidLogEntry e;
        EXPECT_EQ(android_log_processLogBuffer(r.get(), &e), -1) << c.why;
    }
    /* A message without its own NUL ends at the payload end. */
    std::string p("\4tag\0msg", 8);
    // The explicit length of 8 keeps the NUL inside the literal: priority, three tag characters,
    // NUL and three message characters.
    Record r = make_record(p);
    AndroidLogEntry e;
    ASSERT_EQ(android_log_processLogBuffer(r.get(), &e), 0);
    EXPECT_EQ(std::string(e.message, e.messageLen), "msg");
}

TEST(TabuloLogFilter, FilterStringsDecideWhatPasses) {
    // A filter names the lowest priority that passes, so "*:D" stops 2 and lets 3 through. S stops
    // even priority 7, a rule for a named tag wins over "*", a tag without a priority passes from
    // verbose up, and a digit works like a letter.
    struct Case {
        const char* filter;
        const char* tag;
        int prio;
        bool passes;
    } cases[] = {
        {"*:D", "ANY", 2, false},  {"*:D", "ANY", 3, true},   {"*:E", "ANY", 5, false},
        {"*:E", "ANY", 7, true},   {"*:S", "ANY", 7, false},  {"*:V", "ANY", 2, true},
        {"FACTORY:E *:S", "FACTORY", 6, true}, {"FACTORY:E *:S", "FACTORY", 5, false},
        {"FACTORY:E *:S", "OTHER", 7, false},  {"TABULO *:S", "TABULO", 2, true},
        {"*:4", "ANY", 4, true},   {"*:4", "ANY", 3, false},
    };
    // Filters stay on the format object, so a new one per case keeps earlier rules out of the
    // result.
    for (const auto& c : cases) {
        AndroidLogFormat* f = android_log_format_new();
        ASSERT_EQ(android_log_addFilterString(f, c.filter), 0) << c.filter;
        EXPECT_EQ(android_log_shouldPrintLine(f, c.tag, static_cast<android_LogPriority>(c.prio)) != 0,
                  c.passes)
            << c.filter << " " << c.tag << " " << c.prio;
        android_log_format_free(f);
    }
}

TEST(TabuloLogFilter, NoFilterPassesEverythingAndBadTextIsRejectedWhole) {
    AndroidLogFormat* f = android_log_format_new();
    EXPECT_TRUE(android_log_shouldPrintLine(f, "X", ANDROID_LOG_VERBOSE));
    // In turn: an unknown priority letter, a missing priority, a missing tag, and a priority of
    // more than one letter.
    for (const char* bad : {"*:Q", "*:", ":E", "*:DD"})
        EXPECT_EQ(android_log_addFilterString(f, bad), -1) << bad;
    /* A bad item later in the text leaves the earlier ones unapplied too. */
    EXPECT_EQ(android_log_addFilterString(f, "*:E TAG:Q"), -1);
    // Had the "*:E" of the rejected text been kept, a verbose line would be stopped here.
    EXPECT_TRUE(android_log_shouldPrintLine(f, "X", ANDROID_LOG_VERBOSE));
    android_log_format_free(f);
}

class TabuloEventRecords : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkstemp writes the chosen name into this array, so it must be writable and is copied to
        // path only afterwards.
        char tmpl[] = "/tmp/tabulo-tags-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        path = tmpl;
        const char text[] =
            "# event tags\n"
            "42 answer (value|1)\n"
            "\n"
            "2718 boot_progress_start (time|2|3)\n"
            "notanumber junk\n";
        // The file mixes two valid entries with a comment, a blank line and a line without a
        // number; the map must still open. The literal's NUL is left out.
        ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
        close(fd);
        map = android_openEventTagMap(path.c_str());
        ASSERT_NE(map, nullptr);
    }
    void TearDown() override {
        android_closeEventTagMap(map);
        unlink(path.c_str());
    }
    // Puts the tag number before the encoded values and returns "tag: text". A failure returns an
    // empty string, so callers look at rc to tell it from a result.
    std::string decode(uint32_t tag, const std::string& values, int* rc, const EventTagMap* m) {
        std::string p;
        put_u32(p, tag);
        p += values;
        Record r = make_record(p, 9, 9, 0, 0);
        AndroidLogEntry e;
        *rc = android_log_processBinaryLogBuffer(r.get(), &e, m, scratch, sizeof scratch);
        if (*rc != 0) return "";
        EXPECT_EQ(e.priority, ANDROID_LOG_INFO);
        return std::string(e.tag) + ": " + std::string(e.message, e.messageLen);
    }
    std::string path;
    EventTagMap* map = nullptr;
    char scratch[LOGGER_ENTRY_MAX_LEN];
};

TEST_F(TabuloEventRecords, TypedValuesDecodeToText) {
    EXPECT_STREQ(android_lookupEventTag(map, 42), "answer");
    EXPECT_STREQ(android_lookupEventTag(map, 2718), "boot_progress_start");
    EXPECT_EQ(android_lookupEventTag(map, 7), nullptr);
    // Lists print in brackets with commas, also when nested. A tag missing from the map prints as
    // its number in brackets, and a record with no values is valid and gives empty text.
    struct {
        uint32_t tag;
        std::string values;
        std::string text;
    } cases[] = {
        {42, ev_int(-5), "answer: -5"},
        {2718, ev_long(12345678901LL), "boot_progress_start: 12345678901"},
        {42, ev_string("hello"), "answer: hello"},
        {42, ev_list({ev_int(1), ev_string("b"), ev_list({ev_long(3)})}), "answer: [1,b,[3]]"},
        {99, ev_int(1), "[99]: 1"},
        {42, "", "answer: "},
    };
    for (const auto& c : cases) {
        int rc;
        EXPECT_EQ(decode(c.tag, c.values, &rc, map), c.text);
        EXPECT_EQ(rc, 0);
    }
    int rc;
    EXPECT_EQ(decode(42, ev_int(3), &rc, nullptr), "[42]: 3") << "no tag map";
}

TEST_F(TabuloEventRecords, TruncatedValuesAreRefused) {
    // Keeps the type byte and two of the four value bytes.
    std::string cut_int = ev_int(1).substr(0, 3);
    std::string str = ev_string("hello");
    std::string cut_list = ev_list({ev_int(1), ev_int(2)});
    // The list shrinks from 12 bytes to 10: its count still says two, but the second integer lacks
    // half its value. The loop also tries a string one character short of its stated length and an
    // unknown type byte.
    cut_list.resize(cut_list.size() - 2);
    for (const std::string& v : {cut_int, str.substr(0, str.size() - 1), cut_list,
                                 std::string("\x09", 1)}) {
        int rc;
        decode(42, v, &rc, map);
        EXPECT_EQ(rc, -1);
    }
    /* A payload shorter than the tag number. */
    Record r = make_record("ab");
    AndroidLogEntry e;
    EXPECT_EQ(android_log_processBinaryLogBuffer(r.get(), &e, map, scratch, sizeof scratch), -1);
}

TEST_F(TabuloEventRecords, LongStringIsCutToTheScratchBuffer) {
    int rc;
    std::string p;
    put_u32(p, 42);
    p += ev_string(std::string(200, 'z'));
    Record r = make_record(p);
    AndroidLogEntry e;
    char small[64];
    ASSERT_EQ(android_log_processBinaryLogBuffer(r.get(), &e, map, small, sizeof small), 0);
    EXPECT_STREQ(e.tag, "answer");
    // Tag and text share the 64 bytes: 6 for "answer", 1 for its NUL, 56 of text and 1 for the
    // last NUL. Cutting the text still counts as success.
    EXPECT_EQ(e.messageLen, sizeof small - strlen("answer") - 2);
    EXPECT_EQ(std::string(e.message), std::string(e.messageLen, 'z'));
    (void)rc;
}

TEST(TabuloEventTagMap, MissingFileGivesNoMap) {
    EXPECT_EQ(android_openEventTagMap("/nonexistent/event-log-tags"), nullptr);
    // A lookup without a map finds nothing, in line with decoding, which then falls back to the
    // bracketed number.
    EXPECT_EQ(android_lookupEventTag(nullptr, 1), nullptr);
}

}  // namespace
