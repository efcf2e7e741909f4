/* tabulo's modem worker against handsim: the worker runs in this process on
 * a simulated handset (so that the test can set up the daemon's state and
 * make the low-power request), and build/bin/tabulo runs end to end on the
 * card with the modem, Bluetooth and packet-capture workers. */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "sim/models/cplog_pattern.h"
#include "tabulo/modem.h"
#include "tests/support/simfixture.h"
#include "tests/tabulo/wait_support.h"

namespace {

using simtest::SimFixture;
using simtest::SimOptions;
using tabtest::count;
using tabtest::eventually;
using tabtest::names_in;

/* Handset time runs ten times faster: a dump's 3 s of silence is 300 ms, long
 * enough that a loaded machine does not cut a dump short. */
constexpr double kScale = 10;
constexpr const char* kDated = "2026-12-21-10-00-00";
constexpr const char* kLogDir = "/sdcard/tabulo/2026-12-21-10-00-00";

std::string pattern(const std::string& tag, uint64_t offset, size_t n) {
    std::string s;
    sim::cplog_pattern(tag, offset, n, &s);
    return s;
}

/* Byte-for-byte equality of large contents, reported by size and the first
 * differing offset rather than by printing both. */
::testing::AssertionResult same(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
    return ::testing::AssertionFailure() << got.size() << " bytes, want " << want.size()
                                         << "; first difference at " << i;
}

uint32_t le32(const std::string& s, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

/* The modem worker in this process on a simulated handset. Processor logs
 * are silent unless a test pushes bytes. */
class ModemWorker : public ::testing::Test {
  protected:
    void boot(const std::vector<std::string>& extra = {}) {
        SimOptions o;
        o.time_scale = kScale;
        o.scenario = {"cplog.w.rate_kb = 0", "cplog.td.rate_kb = 0", "cplog.wcn.rate_kb = 0",
                      "cplog.lte.rate_kb = 0"};
        o.scenario.insert(o.scenario.end(), extra.begin(), extra.end());
        sim = std::make_unique<SimFixture>(o);
        ASSERT_TRUE(sim->ok()) << sim->error();
        setenv("HANDSET_ROOT", sim->root().c_str(), 1);
        setenv("HANDSET_TIME_SCALE", std::to_string(kScale).c_str(), 1);
        signal(SIGPIPE, SIG_IGN);   /* as the daemon has it: a dead channel fails writes */
        umask(0);
        tabulo_reset_state();
        g_daemon.current_logpath = INTERNAL_LOGPATH;
        snprintf(g_daemon.log_dir_name, sizeof g_daemon.log_dir_name, "%s", kDated);
        std::filesystem::create_directories(sim->path(kLogDir));
    }
    void TearDown() override {
        stop();
        if (HasFailure() && sim) fprintf(stderr, "--- log:\n%s\n", sim->log("TABULO").c_str());
        tabulo_reset_state();
        g_dump_bounds = DumpBounds{};
        unsetenv("HANDSET_ROOT");
    }
    /* Stream entries, given in list order (the parser links later lines
     * after the head, so they are added head first, then reversed). */
    void streams(const std::vector<std::string>& names) {
        std::vector<std::string> lines;
        if (!names.empty()) lines.push_back(names[0]);
        for (size_t i = names.size(); i-- > 1;) lines.push_back(names[i]);
        for (const std::string& n : lines) {
            std::string line = "stream\t" + n + "\ton\t0\t3\n";
            ASSERT_EQ(parse_5_entries(line.data()), 0);
        }
    }
    LogEntry* entry(const std::string& name) { return tabtest::stream_entry(name); }
    void start() {
        worker = std::thread([] { modem_log_handler(nullptr); });
    }
    /* Ends logging and joins the worker (and through it the monitor). */
    void stop() {
        if (!worker.joinable()) return;
        g_daemon.state = STATE_DISABLED;
        worker.join();
    }
    bool logged(const std::string& text) { return sim->wait_log(text, 60); }
    std::string tlog() { return sim->log("TABULO"); }
    bool notice(const char* verb, const std::string& text) {
        return sim->handsim({verb, text}).status == 0;
    }
    void push(const char* key, size_t bytes) {
        ASSERT_EQ(sim->handsim({"cplog-push", key, std::to_string(bytes)}).status, 0);
    }
    /* The current file of a cp entry, and its contents. */
    std::string current_name(const std::string& cp) {
        for (const auto& n : names_in(sim->path(std::string(kLogDir) + "/" + cp)))
            if (n.rfind("0-" + cp + "-", 0) == 0) return n;
        return "";
    }
    std::string current(const std::string& cp) {
        std::string n = current_name(cp);
        return n.empty() ? "" : sim->read_file(std::string(kLogDir) + "/" + cp + "/" + n);
    }
    std::vector<std::string> memory_files(const std::string& cp) {
        std::vector<std::string> out;
        for (const auto& n : names_in(sim->path(std::string(kLogDir) + "/" + cp)))
            if (n.find("_memory_") != std::string::npos) out.push_back(n);
        return out;
    }

    std::unique_ptr<SimFixture> sim;
    std::thread worker;
};

TEST_F(ModemWorker, NoticeTagsNameTheProcessor) {
    boot();
    streams({"main", "cp0", "cp1", "cp2x"});   /* no cp3 entry */
    const struct {
        const char* text;
        const char* entry;   /* null: no match */
    } cases[] = {
        {"WCN-CP2-EXCEPTION", "cp2x"}, {"TD Modem Assert", "cp1"}, {"_TD Modem Alive", "cp1"},
        {"W Modem Assert", "cp0"},      {"LTE Modem Assert", nullptr}, {"GSM Modem Assert", nullptr},
        {"W1 Modem Assert", nullptr},   {" TD Modem Assert", nullptr}, {"", nullptr},
    };
    for (const auto& c : cases) {
        g_daemon.modem_current = nullptr;
        LogEntry* e = find_modem_entry(c.text);
        if (!c.entry) {
            EXPECT_EQ(e, nullptr) << c.text;
            EXPECT_EQ(g_daemon.modem_current.load(), nullptr) << c.text;
        } else {
            ASSERT_NE(e, nullptr) << c.text;
            EXPECT_EQ(e->name, c.entry) << c.text;
            EXPECT_EQ(g_daemon.modem_current.load(), e) << c.text;
        }
    }
}

TEST_F(ModemWorker, DisabledOrMissingChannelsEndTheWorker) {
    boot();
    /* cp1 switched off by its property; cp3's channels are not named. */
    ASSERT_TRUE(sim->write_file("/dev/__properties__/persist.modem.t.enable", "0"));
    for (const char* p : {"ro.modem.l.log", "ro.modem.l.diag"})
        ASSERT_EQ(unlink(sim->path(std::string("/dev/__properties__/") + p).c_str()), 0);
    streams({"cp1", "cp3"});
    modem_log_handler(nullptr);   /* returns at once: nothing to read */
    ASSERT_TRUE(logged("modem all disabled!"));
    std::string log = tlog();
    EXPECT_NE(log.find("Init cp1 state is 'disable'."), std::string::npos);
    EXPECT_NE(log.find("Init cp3 state is 'enable'."), std::string::npos);
    EXPECT_NE(log.find("Unable to open log device 'not_find'."), std::string::npos);
    EXPECT_EQ(entry("cp1")->off, 1);
    EXPECT_EQ(entry("cp3")->off, 1);
    EXPECT_EQ(entry("cp3")->file, nullptr) << "the file opened for it is closed again";
    EXPECT_EQ(g_daemon.modem_running, 0);
    EXPECT_EQ(log.find("bind server"), std::string::npos) << "no monitor without a channel";
}

TEST_F(ModemWorker, ResetClosesTheChannelAndAliveReopensIt) {
    boot();
    ASSERT_TRUE(sim->write_file("/dev/__properties__/persist.sys.vtrx.modemreset", "1"));
    streams({"cp1"});
    start();
    ASSERT_TRUE(logged("bind server modemd success"));
    ASSERT_TRUE(notice("modem-notice", "TD Modem Assert: reset allowed"));
    ASSERT_TRUE(logged("Modem cp1 Reset!"));
    EXPECT_NE(tlog().find("waiting for Modem Alive."), std::string::npos);
    EXPECT_TRUE(eventually([&] { return count(sim->read_file("/.handsim/cplog.log"), "close /dev/slog_td") == 1; }));
    EXPECT_EQ(entry("cp1")->fd, -1);
    EXPECT_EQ(entry("cp1")->off, 0);

    ASSERT_TRUE(notice("modem-notice", "TD Modem Alive"));
    ASSERT_TRUE(logged("Modem cp1 Alive!"));
    EXPECT_TRUE(eventually([&] { return count(sim->read_file("/.handsim/cplog.log"), "open /dev/slog_td") == 2; }));
    /* The reopened channel is read again. */
    push("td", 4096);
    EXPECT_TRUE(eventually([&] {
        flush_streams();
        std::string f = current("cp1");
        return f.size() >= 16 + 4096 && f.substr(16) == pattern("td", 0, 4096);
    })) << current("cp1").size();
    /* No dump, no broadcast on a reset. */
    EXPECT_TRUE(memory_files("cp1").empty());
    EXPECT_EQ(sim->read_file("/.handsim/am.log"), "");
}

TEST_F(ModemWorker, AssertDumpsMemoryAndSwitchesTheEntryOff) {
    boot({"cplog.dump.chunks = 12", "cplog.dump.chunk_size = 1000"});
    streams({"cp1", "cp0"});
    start();
    ASSERT_TRUE(logged("bind server modemd success"));
    ASSERT_TRUE(notice("modem-notice", "TD Modem Assert: arm exception"));
    ASSERT_TRUE(logged("Dump cp1 memory completed."));
    stop();

    /* SIPC copies in misc/sipc (misc made on the way). */
    auto sipc = names_in(sim->path(std::string(kLogDir) + "/misc/sipc"));
    ASSERT_EQ(sipc.size(), 3u);
    std::regex sipc_name("[0-2][0-9]-[0-5][0-9]-[0-5][0-9]_(sblock|sbuf|smsg)\\.log");
    for (const auto& n : sipc) EXPECT_TRUE(std::regex_match(n, sipc_name)) << n;
    EXPECT_EQ(sim->read_file(std::string(kLogDir) + "/misc/sipc/" + sipc[2]),
              sim->read_file("/d/sipc/smsg"));

    /* One memory file with the 12 chunks (no /proc image: enough arrived). */
    auto mem = memory_files("cp1");
    ASSERT_EQ(mem.size(), 1u);
    EXPECT_TRUE(std::regex_match(mem[0], std::regex("cp1_memory_20[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2}\\.log")))
        << mem[0];
    EXPECT_TRUE(same(sim->read_file(std::string(kLogDir) + "/cp1/" + mem[0]), pattern("MEM-td", 0, 12000)));
    EXPECT_EQ(tlog().find("for zephal"), std::string::npos);

    EXPECT_EQ(sim->read_file("/.handsim/am.log"),
              "broadcast action=tabuloui.intent.action.DUMP_START\n"
              "broadcast action=tabuloui.intent.action.DUMP_END\n");
    EXPECT_EQ(entry("cp1")->off, 1);
    EXPECT_EQ(entry("cp1")->fd, -1);
    EXPECT_EQ(entry("cp1")->dump_fd, -1);
    EXPECT_EQ(entry("cp0")->off, 0) << "other processors keep logging";
    std::string events = sim->read_file("/.handsim/cplog.log");
    EXPECT_EQ(count(events, "close /dev/slog_td"), 1u);
    EXPECT_EQ(count(events, "close /dev/sdiag_td"), 1u) << "the diag channel is released too";
    EXPECT_EQ(sim->read_file("/dev/__properties__/persist.sys.vtrx.wcnlog.result"), "1");
}

/* Dumps that bring too little: the /proc image is taken as well, and reads
 * that bring nothing end the dump after five tries. */
struct ShortDump {
    const char* cp;
    const char* key;
    const char* verb;
    const char* text;
    std::vector<std::string> scenario;
    size_t chunks;          /* 1000-byte chunks in the diag dump file */
    size_t empty_reads;     /* "is lower than 0" messages */
    const char* proc_name;  /* regex of the /proc image's file name */
    const char* proc_mem;
};

void PrintTo(const ShortDump& c, std::ostream* os) { *os << c.cp << " " << c.text; }

class ModemShortDump : public ModemWorker, public ::testing::WithParamInterface<ShortDump> {};

TEST_P(ModemShortDump, TakesTheProcImage) {
    const ShortDump& c = GetParam();
    std::vector<std::string> sc = {"cplog.dump.chunk_size = 1000"};
    sc.insert(sc.end(), c.scenario.begin(), c.scenario.end());
    boot(sc);
    streams({c.cp});
    start();
    ASSERT_TRUE(logged("bind server wcnd success"));
    ASSERT_TRUE(notice(c.verb, c.text));
    ASSERT_TRUE(logged(std::string("Dump ") + c.cp + " memory completed."));
    stop();
    std::string log = tlog();
    EXPECT_EQ(count(log, "is lower than 0"), c.empty_reads) << log;
    EXPECT_NE(log.find(std::string("Dump ") + c.cp + " memory completed for zephal."), std::string::npos);

    /* The diag dump and the /proc image, each in its own file: for cp0 and
     * cp1 both names have the same form, so an image taken in the same
     * second as the dump gets "_proc" instead of mixing with the chunks. */
    const std::string dir = std::string(kLogDir) + "/" + c.cp + "/";
    const std::string diag = pattern(std::string("MEM-") + c.key, 0, c.chunks * 1000);
    const std::string proc = sim->read_file(c.proc_mem);
    auto mem = memory_files(c.cp);
    ASSERT_EQ(mem.size(), 2u);
    std::string a = sim->read_file(dir + mem[0]), b = sim->read_file(dir + mem[1]);
    size_t proc_at = a == proc ? 0 : 1;
    EXPECT_TRUE(same(proc_at ? a : b, diag));
    EXPECT_TRUE(same(proc_at ? b : a, proc));
    EXPECT_TRUE(std::regex_match(mem[proc_at], std::regex(c.proc_name))) << mem[proc_at];
    EXPECT_EQ(entry(c.cp)->off, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModemShortDump,
    ::testing::Values(
        /* Five chunks, then silent longer than the 3 s wait. */
        ShortDump{"cp1", "td", "modem-notice", "TD Modem Blocked",
                  {"cplog.dump.stall_after = 5", "cplog.dump.stall_ms = 8000"}, 5, 0,
                  "cp1_memory_20[0-9]{4}(-[0-9]{2}){4}(_proc)?\\.log", "/proc/cpt/mem"},
        /* Three chunks, then end of file: bounded empty reads. */
        ShortDump{"cp3", "lte", "modem-notice", "LTE Modem Assert",
                  {"cplog.dump.chunks = 3", "cplog.dump.end = eof"}, 3, DUMP_MAX_EMPTY_READS,
                  "cp3_memory_20[0-9]{12}\\.log", "/proc/cpl/mem"},
        /* The connectivity chip hangs up at the request. */
        ShortDump{"cp2", "wcn", "wcn-notice", "WCN-CP2-EXCEPTION", {"cplog.dump.end = fail"}, 0,
                  DUMP_MAX_EMPTY_READS, "cp2_memory_20[0-9]{12}\\.log", "/proc/cpwcn/mem"}),
    [](const ::testing::TestParamInfo<ShortDump>& i) { return std::string(i.param.cp); });

/* Two asserts a moment apart: each processor is dumped and switched off,
 * and the second SIPC copy does not replace the first. */
TEST_F(ModemWorker, NoticesCloseTogetherAreEachHandled) {
    boot({"cplog.dump.chunks = 12", "cplog.dump.chunk_size = 1000"});
    streams({"cp1", "cp0"});
    start();
    ASSERT_TRUE(logged("bind server modemd success"));
    ASSERT_TRUE(notice("modem-notice", "TD Modem Assert"));
    ASSERT_TRUE(logged("get 15 bytes TD Modem Assert"));   /* two reads, not one */
    ASSERT_TRUE(notice("modem-notice", "W Modem Blocked"));
    ASSERT_TRUE(logged("Dump cp1 memory completed."));
    ASSERT_TRUE(logged("Dump cp0 memory completed."));
    stop();

    const struct {
        const char* cp;
        const char* key;
    } cases[] = {{"cp1", "td"}, {"cp0", "w"}};
    for (const auto& c : cases) {
        auto mem = memory_files(c.cp);
        ASSERT_EQ(mem.size(), 1u) << c.cp;
        EXPECT_TRUE(same(sim->read_file(std::string(kLogDir) + "/" + c.cp + "/" + mem[0]),
                         pattern(std::string("MEM-") + c.key, 0, 12000)))
            << c.cp;
        EXPECT_EQ(entry(c.cp)->off, 1) << c.cp;
    }
    std::string am = sim->read_file("/.handsim/am.log");
    EXPECT_EQ(count(am, "DUMP_START"), 2u) << am;
    EXPECT_EQ(count(am, "DUMP_END"), 2u) << am;
    /* Six SIPC copies, three per notice; in the same second the second set
     * is named after its processor. */
    auto sipc = names_in(sim->path(std::string(kLogDir) + "/misc/sipc"));
    ASSERT_EQ(sipc.size(), 6u);
    for (const auto& n : sipc)
        EXPECT_TRUE(std::regex_match(n, std::regex("[0-9]{2}-[0-9]{2}-[0-9]{2}(_cp0)?_(sblock|sbuf|smsg)\\.log"))) << n;
}

/* A dump that goes on for seconds does not hold up the other processors:
 * cp3's log is taken while cp1's diag channel trickles its image. */
TEST_F(ModemWorker, OtherChannelsAreReadDuringADump) {
    boot({"cplog.dump.chunks = 10", "cplog.dump.chunk_size = 1000", "cplog.dump.interval_ms = 1500"});
    streams({"cp1", "cp3"});
    start();
    ASSERT_TRUE(logged("bind server modemd success"));
    ASSERT_TRUE(notice("modem-notice", "TD Modem Assert"));
    ASSERT_TRUE(logged("Start to dump cp1 memory."));
    /* More than the channel's buffers hold: the push answers only once
     * tabulo has read it. */
    const size_t bytes = 4 << 20;
    push("lte", bytes);
    EXPECT_EQ(tlog().find("Dump cp1 memory"), std::string::npos) << "the dump ended before cp3 was read";
    ASSERT_TRUE(logged("Dump cp1 memory completed."));
    stop();
    std::string f = current("cp3");
    ASSERT_GE(f.size(), 16u);
    EXPECT_TRUE(same(f.substr(16), pattern("lte", 0, bytes)));
    auto mem = memory_files("cp1");
    ASSERT_EQ(mem.size(), 1u);
    EXPECT_TRUE(same(sim->read_file(std::string(kLogDir) + "/cp1/" + mem[0]), pattern("MEM-td", 0, 10000)));
}

/* Dumps cut short: by a diag channel that never takes the request, by the
 * time and size bounds, by a stop and by a card that fills up. Each keeps
 * what it wrote and says so. */
struct CutDump {
    const char* name;
    std::vector<std::string> scenario;
    DumpBounds bounds;
    enum { WAIT, STOP, FULL_CARD } action;
    rlim_t file_limit;      /* FULL_CARD: bytes the card takes */
    const char* why;        /* regex: "Dump cp1 memory incomplete: N bytes written, WHY." */
    long long min_bytes, max_bytes;
    bool dump_file;         /* a diag dump file was made */
    bool proc;              /* the /proc image was taken as well */
};

void PrintTo(const CutDump& c, std::ostream* os) { *os << c.name; }

class ModemCutDump : public ModemWorker, public ::testing::WithParamInterface<CutDump> {};

TEST_P(ModemCutDump, SaysWhatWasWritten) {
    const CutDump& c = GetParam();
    boot(c.scenario);
    g_dump_bounds = c.bounds;
    streams({"cp1"});
    start();
    ASSERT_TRUE(logged("bind server modemd success"));
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_xfsz = signal(SIGXFSZ, SIG_IGN);
    if (c.action == CutDump::FULL_CARD) {
        struct rlimit full = {c.file_limit, old_limit.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    }
    ASSERT_TRUE(notice("modem-notice", "TD Modem Assert"));
    if (c.action == CutDump::STOP) {
        ASSERT_TRUE(eventually([&] { return count(sim->read_file("/.handsim/cplog.log"), "dump sent 1 chunks") >= 3; }));
        stop();
    }
    const bool ended = logged("Dump cp1 memory incomplete");
    stop();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_xfsz);
    ASSERT_TRUE(ended) << tlog();

    std::smatch m;
    std::string log = tlog();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Dump cp1 memory incomplete: ([0-9]+) bytes written, (.*)\\. \\[")))
        << log;
    const long long written = std::stoll(m[1]);
    EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(c.why))) << m[2];
    EXPECT_GE(written, c.min_bytes);
    EXPECT_LE(written, c.max_bytes);
    EXPECT_EQ(log.find("Dump cp1 memory completed."), std::string::npos);
    EXPECT_EQ(log.find("Dump cp1 memory completed for zephal.") != std::string::npos, c.proc);

    /* The dump file holds the bytes counted, as the channel sent them. */
    const std::string proc = sim->read_file("/proc/cpt/mem");
    int dumps = 0;
    for (const auto& n : memory_files("cp1")) {
        std::string f = sim->read_file(std::string(kLogDir) + "/cp1/" + n);
        if (c.proc && f == proc) continue;
        dumps++;
        EXPECT_EQ((long long)f.size(), written) << n;
        EXPECT_TRUE(same(f, pattern("MEM-td", 0, f.size()))) << n;
    }
    EXPECT_EQ(dumps, c.dump_file ? 1 : 0);
    EXPECT_EQ(entry("cp1")->off, 1);
    EXPECT_EQ(entry("cp1")->dump_fd, -1);
    /* (With no room at all the simulated am cannot record the broadcasts.) */
    if (c.action != CutDump::FULL_CARD || c.file_limit > 0) {
        std::string am = sim->read_file("/.handsim/am.log");
        EXPECT_EQ(count(am, "DUMP_START"), 1u) << am;
        EXPECT_EQ(count(am, "DUMP_END"), 1u) << am;
    }
}

constexpr long long kNoLimit = 256LL << 20;

INSTANTIATE_TEST_SUITE_P(
    Cases, ModemCutDump,
    ::testing::Values(
        CutDump{"request", {"cplog.td.diag_dead = 1"}, {3, 120, kNoLimit}, CutDump::WAIT, 0,
                "the diag channel did not take the dump request", 0, 0, false, true},
        /* A chunk every half second would keep the dump going for 500 s. */
        CutDump{"time",
                {"cplog.dump.chunks = 1000", "cplog.dump.chunk_size = 1000", "cplog.dump.interval_ms = 500"},
                {10, 5, kNoLimit}, CutDump::WAIT, 0, "it ran longer than 5 s", 5000, 12000, true, false},
        CutDump{"size", {"cplog.dump.chunks = 50", "cplog.dump.chunk_size = 1000"}, {10, 120, 20500},
                CutDump::WAIT, 0, "it reached 20500 bytes", 20500, 20500, true, false},
        CutDump{"stop",
                {"cplog.dump.chunks = 1000", "cplog.dump.chunk_size = 1000", "cplog.dump.interval_ms = 500"},
                {10, 120, kNoLimit}, CutDump::STOP, 0, "logging was stopped", 1000, 20000, true, false},
        /* 3 of 4 MiB, and nothing at all. */
        CutDump{"full_card", {"cplog.dump.chunks = 128"}, {10, 120, kNoLimit}, CutDump::FULL_CARD, 3 << 20,
                "the dump file cannot be written", 3 << 20, 3 << 20, true, false},
        CutDump{"no_room", {"cplog.dump.chunks = 128"}, {10, 120, kNoLimit}, CutDump::FULL_CARD, 0,
                "the dump file cannot be written", 0, 0, true, false}),
    [](const ::testing::TestParamInfo<CutDump>& i) { return std::string(i.param.name); });

TEST_F(ModemWorker, NoticeForNoProcessorIsIgnored) {
    boot();
    streams({"cp1", "cp3"});
    start();
    ASSERT_TRUE(logged("bind server modemd success"));
    ASSERT_TRUE(notice("modem-notice", "GSM Modem Assert"));
    ASSERT_TRUE(logged("get 16 bytes GSM Modem Assert"));
    /* Notices are handled in order: once the next one is acted on, the
     * first has been passed over. */
    ASSERT_TRUE(notice("modem-notice", "LTE Modem Alive"));
    ASSERT_TRUE(logged("Modem cp3 Alive!"));
    std::string log = tlog();
    EXPECT_EQ(log.find("Assert!"), std::string::npos);
    EXPECT_EQ(log.find("SIPC"), std::string::npos);
    EXPECT_EQ(sim->read_file("/.handsim/am.log"), "");
    EXPECT_EQ(entry("cp1")->off, 0);
}

TEST_F(ModemWorker, ClosedNoticeSocketIsReconnected) {
    boot();
    streams({"cp1"});
    start();
    ASSERT_TRUE(logged("bind server wcnd success"));
    ASSERT_EQ(sim->handsim({"modem-notice", "--hangup"}).status, 0);
    ASSERT_TRUE(logged("get 0 bytes, sleep 10s, reconnect socket."));
    /* Ten seconds later (handset time) it is connected again. */
    ASSERT_EQ(sim->handsim({"wait", "bind server modemd success", "--count", "2", "--timeout", "60"}).status, 0);
    ASSERT_TRUE(notice("modem-notice", "TD Modem Alive"));
    EXPECT_TRUE(logged("Modem cp1 Alive!"));
}

TEST_F(ModemWorker, FilesGetTimeSyncRecordsExceptTheConnectivityChip) {
    boot();
    streams({"cp0", "cp1", "cp2", "cp3"});
    g_daemon.internal_log_size_kb = 64;
    start();
    ASSERT_TRUE(logged("bind server modemd success"));
    const time_t before = hw::time(nullptr);
    for (const char* key : {"w", "td", "wcn", "lte"}) push(key, 1000);
    const struct {
        const char* cp;
        const char* key;
        bool record;
    } cases[] = {{"cp0", "w", true}, {"cp1", "td", true}, {"cp2", "wcn", false}, {"cp3", "lte", true}};
    for (const auto& c : cases) {
        size_t head = c.record ? 16 : 0;
        ASSERT_TRUE(eventually([&] {
            flush_streams();   /* the files are written through 64 KiB buffers */
            return current(c.cp).size() >= head + 1000;
        })) << c.cp;
    }
    /* 96 KiB more on td: one rotation at 64 KiB; the new file starts with
     * its own record and no byte is lost across the two files. */
    push("td", 96 * 1024 - 1000);
    std::string older, newer;
    auto cp1_files = [&] {
        flush_streams();
        older.clear();
        newer.clear();
        for (const auto& n : names_in(sim->path(std::string(kLogDir) + "/cp1"))) {
            if (n.rfind("1-cp1-", 0) == 0) older = sim->read_file(std::string(kLogDir) + "/cp1/" + n);
            if (n.rfind("0-cp1-", 0) == 0) newer = sim->read_file(std::string(kLogDir) + "/cp1/" + n);
        }
        return older.size() + newer.size() >= 32 + 96 * 1024;
    };
    ASSERT_TRUE(eventually(cp1_files)) << older.size() << " + " << newer.size();
    stop();

    for (const auto& c : cases) {
        std::string f = current(c.cp);
        EXPECT_EQ(sim->read_file(std::string(kLogDir) + "/" + c.cp + "/" + c.cp + ".version"),
                  "VTX_W1_MODEM_V1.0.3") << c.cp;
        if (!c.record) {
            EXPECT_TRUE(same(f, pattern(c.key, 0, 1000))) << c.cp;
            continue;
        }
        ASSERT_GE(f.size(), 16u) << c.cp;
        EXPECT_EQ(le32(f, 0), TIMESYNC_MAGIC) << c.cp;
        /* Handset seconds plus the zone offset (this machine's zone). */
        int64_t secs = static_cast<int64_t>(le32(f, 4)) - get_timezone() * 3600;
        EXPECT_LE(std::llabs(secs - before), 5) << c.cp;
        if (std::string(c.cp) != "cp1") {
            EXPECT_TRUE(same(f.substr(16), pattern(c.key, 0, 1000))) << c.cp;
        }
    }
    ASSERT_GE(older.size(), 16u);
    ASSERT_GE(newer.size(), 16u);
    EXPECT_EQ(le32(older, 0), TIMESYNC_MAGIC);
    EXPECT_EQ(le32(newer, 0), TIMESYNC_MAGIC);
    EXPECT_GE(older.size(), 16u + 64 * 1024);
    EXPECT_TRUE(same(older.substr(16) + newer.substr(16), pattern("td", 0, 96 * 1024)));
}

TEST(LowPowerRing, WrapsWhenAReadReachesTheEnd) {
    LowPowerRing ring;
    ASSERT_TRUE(ring.allocate());
    std::string a(LOW_POWER_RING_SIZE - 100, 'a');
    ring.append(a.data(), a.size());
    EXPECT_FALSE(ring.wrapped);
    /* Exactly reaching the end counts as not fitting: the 100 bytes left
     * are zeroed and the data goes to the start. */
    std::string b(100, 'b');
    ring.append(b.data(), b.size());
    EXPECT_TRUE(ring.wrapped);
    EXPECT_EQ(ring.pos, 100u);

    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ASSERT_EQ(ring.write_to(f), 0);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    ASSERT_EQ(out.size(), LOW_POWER_RING_SIZE);
    EXPECT_EQ(out.substr(0, LOW_POWER_RING_SIZE - 200), std::string(LOW_POWER_RING_SIZE - 200, 'a'));
    EXPECT_EQ(out.substr(LOW_POWER_RING_SIZE - 200, 100), std::string(100, '\0'));
    EXPECT_EQ(out.substr(LOW_POWER_RING_SIZE - 100), b);
}

TEST_F(ModemWorker, LowPowerRingIsWrittenOldestFirstOnRequest) {
    boot();
    streams({"cp0", "cp1"});
    g_daemon.state = STATE_LOW_POWER;
    start();
    ASSERT_TRUE(logged("Init cp1 state is 'enable'."));
    ASSERT_TRUE(eventually([&] { return count(sim->read_file("/.handsim/cplog.log"), "open /dev/sdiag_w") == 1; }));
    push("w", 3 << 20);
    push("td", 64 * 1024);   /* dropped: only cp0 is kept in low power */
    modem_request_ring_dump();
    push("w", 32768);        /* the read after the request writes the ring */
    std::string name;
    ASSERT_TRUE(eventually([&] {
        for (const auto& n : names_in(sim->path("/data/log")))
            if (std::regex_match(n, std::regex("cp0_[0-9]{2}-[0-9]{2}-[0-9]{2}\\.log"))) name = n;
        return !name.empty() && sim->read_file("/data/log/" + name).size() == LOW_POWER_RING_SIZE;
    })) << name;
    EXPECT_EQ(g_daemon.cp_dump_request, 0);
    std::string ring = sim->read_file("/data/log/" + name);

    /* Older part, the bytes zeroed at the wrap, newer part: the data on both
     * sides of the zeros is one run of the stream, oldest first. */
    size_t zero = ring.find(std::string(64, '\0'));
    ASSERT_NE(zero, std::string::npos);
    size_t after = ring.find_first_not_of('\0', zero);
    ASSERT_NE(after, std::string::npos);
    const size_t data = zero + (ring.size() - after);
    std::string joined = ring.substr(0, zero) + ring.substr(after);
    ASSERT_EQ(joined.size(), data);
    /* Reads are whole 32 KiB records, 512 lines each, so the oldest byte
     * kept begins a line; its number says where in the stream it is. */
    ASSERT_EQ(joined.compare(0, 2, "w "), 0);
    const uint64_t first = strtoull(joined.c_str() + 2, nullptr, 10) * sim::kCpLineBytes;
    EXPECT_TRUE(same(joined, pattern("w", first, data)));
    EXPECT_EQ(data, LOW_POWER_RING_SIZE - CP_READ_SIZE) << "one read's worth was zeroed at the wrap";
    EXPECT_LE(first + data, (3u << 20) + 32768u);
    EXPECT_GT(first + data, LOW_POWER_RING_SIZE);
    /* Nothing goes to the log root in this mode. */
    EXPECT_FALSE(std::filesystem::exists(sim->path(std::string(kLogDir) + "/cp0")));
}

/* ---- build/bin/tabulo on the card ------------------------------------------------ */

std::string slurp(const std::string& path) { return simtest::slurp(path); }

/* Processes of this root whose first argument is name. */
std::vector<pid_t> tool_processes(const std::string& root, const std::string& name) {
    std::vector<pid_t> out;
    for (const auto& n : names_in("/proc")) {
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = slurp("/proc/" + n + "/cmdline");
        if (cmd.compare(0, name.size() + 1, name + std::string(1, '\0')) != 0) continue;
        std::string env = slurp("/proc/" + n + "/environ");
        if (env.find("HANDSET_ROOT=" + root + std::string(1, '\0')) == std::string::npos) continue;
        if (slurp("/proc/" + n + "/stat").find(") Z ") != std::string::npos) continue;
        out.push_back(static_cast<pid_t>(atoi(n.c_str())));
    }
    return out;
}

TEST(TabuloOnTheCard, ModemBluetoothAndCaptureFillTheDatedDirectory) {
    SimOptions o;
    o.time_scale = kScale;
    o.scenario = {"cplog.td.rate_kb = 0", "cplog.w.rate_kb = 0", "cplog.wcn.rate_kb = 0",
                  "cplog.lte.rate_kb = 0"};
    SimFixture sim(o);
    ASSERT_TRUE(sim.ok()) << sim.error();
    std::string conf =
        "enable\nvar\tlogpath\texternal\nvar\tscreenshot\tenable\nvar\tkmemleak\toff\n"
        "stream\tkernel\ton\t0\t3\nstream\tcp1\ton\t0\t3\nstream\tbt\ton\t0\t3\n"
        "stream\ttcp\ton\t0\t3\nmisc\tmisc\ton\t0\t5\nsnap\tgetprop\tcmd\t6\t0\tgetprop\n";
    ASSERT_TRUE(sim.write_file("/data/local/tmp/tabulo/tabulo.conf", conf));
    ASSERT_TRUE(std::filesystem::create_directories(sim.path("/storage/sdcard0")));
    sim.write_file("/proc/mounts", "/dev/block/vold/179:1 /storage/sdcard0 vfat rw 0 0\n");
    sim.write_file("/dev/__properties__/tabulo.step", "2");
    sim.write_file("/dev/__properties__/tabulo.reload", "1");   /* no 10 s wait for the card */
    auto tabulo = sim.start({"tabulo"}, {"SECOND_STORAGE_TYPE=0", "EXTERNAL_STORAGE=/storage/sdcard0"});
    ASSERT_TRUE(tabulo);
    ASSERT_TRUE(sim.wait_log("tabulo use external storage", 60)) << tabulo->output();
    ASSERT_TRUE(sim.wait_log("bind server modemd success", 60)) << tabulo->output();

    std::string dated;
    for (const auto& n : names_in(sim.path("/storage/sdcard0/tabulo")))
        if (n.rfind("20", 0) == 0) dated = "/storage/sdcard0/tabulo/" + n;
    ASSERT_FALSE(dated.empty());

    /* Bluetooth snoop into the bt directory. */
    EXPECT_TRUE(eventually([&] {
        return sim.read_file(BT_STACK_CONF).find("BtSnoopLogOutput=true\nBtSnoopFileName=" + dated +
                                                 "/bt/\n") != std::string::npos;
    })) << sim.read_file(BT_STACK_CONF);
    EXPECT_TRUE(std::filesystem::is_directory(sim.path(dated + "/bt")));

    /* The capture child writes a pcap file in the tcp directory. */
    std::string pcap;
    EXPECT_TRUE(eventually([&] {
        for (const auto& n : names_in(sim.path(dated + "/tcp")))
            if (std::regex_match(n, std::regex("0-tcp-[0-9]{2}-[0-9]{2}-[0-9]{2}\\.pcap"))) pcap = dated + "/tcp/" + n;
        return !pcap.empty() && sim.read_file(pcap).size() > 24 + 2 * 16;
    })) << pcap;
    std::string cap = sim.read_file(pcap);
    ASSERT_GE(cap.size(), 24u);
    EXPECT_EQ(le32(cap, 0), 0xa1b2c3d4u);
    EXPECT_EQ(le32(cap, 20), 113u);
    EXPECT_NE(sim.read_file("/.handsim/tools.log").find("tcp -i any -p '-s 0' -w //storage/sdcard0/tabulo/"),
              std::string::npos)
        << sim.read_file("/.handsim/tools.log");
    EXPECT_EQ(tool_processes(sim.root(), "tcp").size(), 1u);

    /* Modem log bytes reach the cp1 file (written through its buffer,
     * flushed by the five-second loop). */
    ASSERT_EQ(sim.handsim({"cplog-push", "td", "100000"}).status, 0);
    EXPECT_TRUE(eventually([&] {
        for (const auto& n : names_in(sim.path(dated + "/cp1")))
            if (n.rfind("0-cp1-", 0) == 0) {
                std::string f = sim.read_file(dated + "/cp1/" + n);
                return f.size() == 16 + 100000 && f.substr(16) == pattern("td", 0, 100000);
            }
        return false;
    }));

    /* The daemon's end takes the capture child with it. */
    EXPECT_EQ(tabulo->stop(), 0);
    EXPECT_TRUE(eventually([&] { return tool_processes(sim.root(), "tcp").empty(); }));
}

}  // namespace
