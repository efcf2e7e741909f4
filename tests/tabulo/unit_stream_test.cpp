/* Kernel line prefixing, logger record checks and the filter by level. */
#include <regex>

#include "tests/tabulo/unit_support.h"

namespace {

// Tests the path from raw kernel and logger reads to the text that is written. For kernel text,
// run_reads feeds reads one by one to kmsg_prefix_lines, which keeps an unfinished line in a
// KmsgCarry and hands finished text to collect; Emitted stores the pieces separately so both their
// sizes and their joined text can be checked. For logger records, buffers with a chosen header
// length go through format_logger_record, whose result tells a length error, a dropped record and
// a printable line apart. The last test runs the stream handler itself on a bad record and expects
// the process to end.
struct Emitted {
    std::vector<std::string> pieces;
    std::string all() const {
        std::string s;
        for (const auto& p : pieces) s += p;
        return s;
    }
};

// Copies the text by its length and keeps one entry per call, so the boundaries between writes
// stay visible to the tests.
void collect(void* ctx, const char* text, size_t len) {
    static_cast<Emitted*>(ctx)->pieces.emplace_back(text, len);
}

// The caller owns the carry, so text left unfinished by one read joins the next, and also the next
// call with the same carry. Pass out to inspect single pieces; the returned text then includes
// whatever out already held.
std::string run_reads(KmsgCarry& carry, const std::vector<std::string>& reads,
                      Emitted* out = nullptr) {
    Emitted local;
    Emitted& e = out ? *out : local;
    for (const auto& r : reads) kmsg_prefix_lines(&carry, r.data(), r.size(), "P> ", collect, &e);
    return e.all();
}

// A prefix is written only once its line is complete: after "a\nb\nc" the c waits, and a following
// "d\n" gives "P> cd". Rows with an embedded NUL pass an explicit length, since a string built
// from the bare literal would stop at that NUL.
TEST(TabuloKernelLines, EachLineGetsThePrefixAndUnfinishedTextWaits) {
    struct Case {
        std::vector<std::string> reads;
        std::string out;
        std::string carried;
    } cases[] = {
        {{"a\nb\nc"}, "P> a\nP> b\n", "c"},
        {{"a\nb\nc", "d\n"}, "P> a\nP> b\nP> cd\n", ""},
        {{"no newline"}, "", "no newline"},
        {{"par", "tial", " line\n"}, "P> partial line\n", ""},
        {{"\n\n"}, "P> \nP> \n", ""},
        {{"<6>[    1.000000] booting\n"}, "P> <6>[    1.000000] booting\n", ""},
        {{""}, "", ""},
        /* A read is text up to its first NUL: nothing after it, and no NUL,
         * reaches the file. */
        {{std::string("a\nb\0c\n", 6)}, "P> a\n", "b"},
        {{std::string("a\n\0b\nc\n", 7), "d\n"}, "P> a\nP> d\n", ""},
    };
    for (const auto& c : cases) {
        // A new carry per row, or one row's unfinished text would begin the next row's output.
        KmsgCarry carry;
        EXPECT_EQ(run_reads(carry, c.reads), c.out) << c.reads[0];
        EXPECT_EQ(std::string(carry.text, carry.len), c.carried) << c.reads[0];
    }
}

TEST(TabuloKernelLines, ManyShortLinesAreWrittenInWholeLinePieces) {
    /* 5119 empty lines become 5119 prefixes and newlines: far more than the
     * output area, so the text must come out in several pieces. */
    KmsgCarry carry;
    Emitted e;
    // These 19 characters plus a newline make 20 bytes per empty line, so 5119 lines grow to
    // 102380 bytes.
    const std::string prefix = "12-20 21:00:00.000 ";
    std::string in(KMSG_IN_SIZE - 1, '\n');
    kmsg_prefix_lines(&carry, in.data(), in.size(), prefix.c_str(), collect, &e);
    ASSERT_GT(e.pieces.size(), 1u);
    for (const auto& p : e.pieces) {
        EXPECT_LE(p.size(), KMSG_OUT_SIZE);
        // A piece may end only after a complete line, never in the middle of a prefix.
        EXPECT_EQ(p.back(), '\n');
    }
    std::string expect;
    for (size_t i = 0; i < in.size(); i++) expect += prefix + "\n";
    EXPECT_EQ(e.all(), expect);
}

TEST(TabuloKernelLines, EndlessLineIsWrittenInBoundedPieces) {
    KmsgCarry carry;
    std::string out = run_reads(carry, {std::string(3000, 'x'), std::string(3000, 'y')});
    // The first KMSG_CARRY_MAX characters leave as a line of their own with an added newline. The
    // rest of the 6000 stays in the carry and waits for its own line end.
    EXPECT_EQ(out, "P> " + std::string(3000, 'x') + std::string(KMSG_CARRY_MAX - 3000, 'y') + "\n");
    EXPECT_EQ(carry.len, 6000 - KMSG_CARRY_MAX);
    /* A full carry plus a full read plus the prefix still fits one piece. */
    KmsgCarry full;
    Emitted e;
    run_reads(full, {std::string(KMSG_CARRY_MAX - 1, 'a'), std::string(KMSG_IN_SIZE - 2, 'b') + "\n"}, &e);
    for (const auto& p : e.pieces) EXPECT_LE(p.size(), KMSG_OUT_SIZE);
    // One prefix of 3 characters, both runs and one newline: the total proves that no extra break
    // or second prefix was put into the line.
    EXPECT_EQ(e.all().size(), 3 + (KMSG_CARRY_MAX - 1) + (KMSG_IN_SIZE - 2) + 1);
}

// Checks the shape only, as in "12-20 21:00:00.000 ", because the time itself changes from run to
// run.
TEST(TabuloKernelLines, TimePrefixHasMillisecondsAndABlank) {
    char prefix[128];
    kmsg_time_prefix(prefix, sizeof prefix);
    EXPECT_TRUE(std::regex_match(prefix, std::regex("[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} ")))
        << prefix;
}

TEST(TabuloLoggerRecord, LengthCheckedFilteredAndFormatted) {
    AndroidLogFormat* fmt = android_log_format_new();
    android_log_setPrintFormat(fmt, FORMAT_THREADTIME);
    android_log_addFilterString(fmt, "*:D");

    // Builds header and payload with a claimed length independent of the real one, which is how
    // the mismatch rows are made. The payload is a priority byte, the tag, a NUL, then the message
    // and its NUL.
    auto record = [](uint16_t header_len, const std::string& payload) {
        std::vector<char> buf(LOGGER_ENTRY_MAX_LEN + 1);
        logger_entry h{};
        h.len = header_len;
        h.pid = 10;
        h.tid = 11;
        memcpy(buf.data(), &h, sizeof h);
        memcpy(buf.data() + sizeof h, payload.data(), payload.size());
        return buf;
    };
    struct Case {
        uint16_t header_len;
        std::string payload;
        RecordResult result;
        int expected, got;
        const char* tail;
    } cases[] = {
        {12, std::string(10, 'x'), RECORD_BAD_LENGTH, 12, 10, ""},
        {5, std::string("\3T\0hi\0", 6), RECORD_BAD_LENGTH, 5, 6, ""},
        {6, std::string("\3T\0hi\0", 6), RECORD_LINE, 0, 0, " D T       : hi\n"},
        {6, std::string("\2T\0hi\0", 6), RECORD_DROPPED, 0, 0, ""},  /* below *:D */
        {1, std::string("\3", 1), RECORD_DROPPED, 0, 0, ""},          /* not decodable */
    };
    for (const auto& c : cases) {
        auto buf = record(c.header_len, c.payload);
        char line_buf[512];
        char* line = nullptr;
        size_t len = 0;
        int expected = 0, got = 0;
        // The size passed as read is the header plus the real payload. The first row thus claims
        // 12 bytes but delivers 10, and both numbers must be reported.
        size_t n = sizeof(logger_entry) + c.payload.size();
        RecordResult r = format_logger_record(buf.data(), n, false, fmt, nullptr, line_buf,
                                              sizeof line_buf, &line, &len, &expected, &got);
        EXPECT_EQ(r, c.result) << c.payload.size();
        if (r == RECORD_BAD_LENGTH) {
            EXPECT_EQ(expected, c.expected);
            EXPECT_EQ(got, c.got);
        }
        if (r == RECORD_LINE) {
            std::string s(line, len);
            // Just the end of the line is compared, as the date and time at its start depend on
            // the local time zone.
            EXPECT_EQ(s.substr(s.size() - strlen(c.tail)), c.tail);
            EXPECT_NE(s.find("   10    11 D"), std::string::npos) << s;
        }
    }
    /* A read shorter than the header is a length error too. */
    std::vector<char> tiny(LOGGER_ENTRY_MAX_LEN + 1);
    char* line;
    size_t len;
    int expected, got;
    // The length is checked before anything is decoded, so a null line buffer of size 0 is enough
    // here.
    EXPECT_EQ(format_logger_record(tiny.data(), 8, false, fmt, nullptr, nullptr, 0, &line, &len,
                                   &expected, &got),
              RECORD_BAD_LENGTH);
    // The header has 20 bytes, so a read of 8 leaves 8 - 20 = -12; the payload count has to be
    // signed.
    EXPECT_EQ(got, -12);
    android_log_format_free(fmt);
}

// Levels 2 to 8 map to the Android priorities from verbose to silent; the values outside that
// range, 9, 0 and -1, fall back to debug.
TEST(TabuloLoggerRecord, FilterFromTheMainLevel) {
    struct {
        int level;
        const char* filter;
    } cases[] = {{2, "*:V"}, {3, "*:D"}, {4, "*:I"}, {5, "*:W"}, {6, "*:E"},
                 {7, "*:F"}, {8, "*:S"}, {9, "*:D"}, {0, "*:D"}, {-1, "*:D"}};
    for (const auto& c : cases) EXPECT_STREQ(filter_for_level(c.level), c.filter) << c.level;
}

}  // namespace

namespace {

class TabuloWorker : public TabuloRoot {};

TEST_F(TabuloWorker, LoggerLengthMismatchEndsTheProcess) {
    g_daemon.current_logpath = INTERNAL_LOGPATH;
    snprintf(g_daemon.log_dir_name, sizeof g_daemon.log_dir_name, "2026-01-01-00-00-00");
    std::filesystem::create_directories(host("/sdcard/tabulo/2026-01-01-00-00-00"));
    auto* e = new LogEntry;
    e->kind = ENTRY_STREAM;
    e->name = e->base = "radio";
    e->subdir = "android";
    g_daemon.stream_list = e;
    /* A 30-byte read whose header claims a 12-byte payload. */
    std::string rec(30, '\0');
    // Sets the low byte of the little-endian length at the start of the header. The 30 bytes less
    // the 20-byte header leave 10, against the 12 claimed.
    rec[0] = 12;
    put("/dev/log/radio", rec);
    // The handler is called directly, not on a thread of its own, and ends only the child process
    // that the macro starts.
    EXPECT_EXIT(stream_log_handler(nullptr), ::testing::ExitedWithCode(0),
                "tabulo read: unexpected length. Expected 12, got 10");
}

}  // namespace
