/* handsim_test.cpp -- the simulator end to end: logger devices and the log
 * verbs, the kernel message stream, scenario values, tools, power-off, the
 * root's boundary and bad usage. */
#include "platform/hw.h"
#include "platform/hw_internal.h"
#include "tests/support/simfixture.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

using simtest::SimFixture;

/* One logger entry as a reader of /dev/log/... gets it. */
struct Entry {
    uint16_t len, pad;
    int32_t pid, tid, sec, nsec;
    std::string payload;
};

/* Reads one entry (waiting at most timeout_ms real time); false on none. */
bool read_entry(int fd, Entry* e, int timeout_ms = 10000) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char buf[5120];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 20) return false;
    memcpy(&e->len, buf, 2);
    memcpy(&e->pad, buf + 2, 2);
    memcpy(&e->pid, buf + 4, 4);
    memcpy(&e->tid, buf + 8, 4);
    memcpy(&e->sec, buf + 12, 4);
    memcpy(&e->nsec, buf + 16, 4);
    e->payload.assign(buf + 20, static_cast<size_t>(n) - 20);
    return true;
}

/* The test process itself on the seam, inside the fixture's root. */
struct InRoot {
    explicit InRoot(const SimFixture& sim) { setenv("HANDSET_ROOT", sim.root().c_str(), 1); }
    ~InRoot() { unsetenv("HANDSET_ROOT"); }
};

TEST(HandsimLog, RecordFromAProgramReachesLogVerbAndReaders) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto r = sim.run({HW_SEAMPROBE, "log", "6", "FACTORY", "[fb_init] open failed\n\n"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GT(atoi(r.out.c_str()), 0);

    /* Stamped with the writer's host pid (in the sandbox the program sees
     * a namespace pid), the single thread's tid the same. */
    std::string log = sim.log();
    int pid = 0, tid = 0;
    size_t at = log.find(" E/FACTORY: [fb_init] open failed\n");
    ASSERT_NE(at, std::string::npos) << log;
    size_t bol = log.rfind('\n', at);
    bol = bol == std::string::npos ? 0 : bol + 1;
    ASSERT_EQ(sscanf(log.c_str() + bol, "%*s %*s %d %d", &pid, &tid), 2) << log;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(tid, pid) << log;
    EXPECT_NE(sim.log("FACTORY").find("open failed"), std::string::npos);
    EXPECT_EQ(sim.log("OTHER").find("open failed"), std::string::npos);

    /* A reader opening afterwards gets the record from the ring, with its header. */
    InRoot in(sim);
    int fd = hw::open("/dev/log/main", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    Entry e;
    ASSERT_TRUE(read_entry(fd, &e));
    std::string payload = std::string("\x06") + "FACTORY" + '\0' + "[fb_init] open failed\n\n" + '\0';
    EXPECT_EQ(e.payload, payload);
    EXPECT_EQ(e.len, payload.size());
    EXPECT_EQ(e.pad, 0);
    EXPECT_EQ(e.pid, pid);
    EXPECT_EQ(e.tid, pid);   /* single-threaded writer */
    EXPECT_LE(std::abs(e.sec - static_cast<int32_t>(time(nullptr))), 60);
    EXPECT_GE(e.nsec, 0);
    EXPECT_LT(e.nsec, 1000000000);

    /* New records follow, one per read, from this thread. */
    hw::log_buf_write(hw::LOG_ID_MAIN, hw::LOG_WARN, "TABULO", "live");
    ASSERT_TRUE(read_entry(fd, &e));
    EXPECT_EQ(e.payload, std::string("\x05TABULO\0live\0", 13));
    EXPECT_EQ(e.pid, getpid());
    EXPECT_EQ(e.tid, gettid());
    hw::close(fd);
}

/* The pid and tid of the "main" and "worker" lines of one log-threads run. */
struct ThreadIds {
    int pid = 0, main_tid = 0, worker_pid = 0, worker_tid = 0;
};

ThreadIds thread_ids(const std::string& log, const std::string& tag) {
    ThreadIds ids;
    size_t bol = 0;
    while (bol < log.size()) {
        size_t eol = log.find('\n', bol);
        if (eol == std::string::npos) eol = log.size();
        std::string line = log.substr(bol, eol - bol);
        int p = 0, t = 0;
        if (sscanf(line.c_str(), "%*s %*s %d %d", &p, &t) == 2) {
            if (line.find("I/" + tag + ": main") != std::string::npos) ids.pid = p, ids.main_tid = t;
            if (line.find("I/" + tag + ": worker") != std::string::npos) ids.worker_pid = p, ids.worker_tid = t;
        }
        bol = eol + 1;
    }
    return ids;
}

TEST(HandsimLog, ProgramsAndThreadsAreStampedWithDistinctIds) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    /* Two programs, each in its own PID namespace when sandboxed, where
     * both would call themselves by the same small pid. */
    for (const char* tag : {"FIRST", "SECOND"}) {
        auto r = sim.run({HW_SEAMPROBE, "log-threads", tag});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string log = sim.log();
    ThreadIds a = thread_ids(log, "FIRST"), b = thread_ids(log, "SECOND");
    for (const ThreadIds& t : {a, b}) {
        EXPECT_GT(t.pid, 0) << log;
        EXPECT_EQ(t.main_tid, t.pid) << log;
        EXPECT_EQ(t.worker_pid, t.pid) << log;
        EXPECT_NE(t.worker_tid, t.pid) << log;
        EXPECT_GT(t.worker_tid, 0) << log;
    }
    EXPECT_NE(a.pid, b.pid) << log;
    EXPECT_NE(a.worker_tid, b.worker_tid) << log;
}

TEST(HandsimLog, BuffersAreSeparateAndTheRingKeepsTheNewest) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    InRoot in(sim);
    std::string text(1000, 'x');
    for (int i = 0; i < 300; i++)   /* about 300 KiB: more than one ring */
        hw::log_buf_write(hw::LOG_ID_RADIO, hw::LOG_INFO, "RIL", (std::to_string(i) + text).c_str());
    hw::log_buf_write(hw::LOG_ID_SYSTEM, hw::LOG_INFO, "SYS", "system only");
    int fd = hw::open("/dev/log/radio", O_RDONLY);
    ASSERT_GE(fd, 0);
    Entry e;
    std::vector<int> seen;
    size_t bytes = 0;
    /* Until the newest record, however slowly the ring arrives. */
    while ((seen.empty() || seen.back() != 299) && read_entry(fd, &e, 20000)) {
        seen.push_back(atoi(e.payload.c_str() + 5));   /* after priority and "RIL\\0" */
        bytes += 20 + e.payload.size();
    }
    hw::close(fd);
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(seen.front(), 0);           /* the oldest fell out */
    EXPECT_EQ(seen.back(), 299);          /* the newest is there */
    EXPECT_LE(bytes, 256u * 1024);
    EXPECT_GT(bytes, 200u * 1024);
    for (size_t i = 1; i < seen.size(); i++) ASSERT_EQ(seen[i], seen[i - 1] + 1);
    int sys = hw::open("/dev/log/system", O_RDONLY);
    ASSERT_GE(sys, 0);
    ASSERT_TRUE(read_entry(sys, &e));
    EXPECT_EQ(e.payload, std::string("\x04SYS\0system only\0", 17));
    EXPECT_FALSE(read_entry(sys, &e, 100));
    hw::close(sys);

    /* Binary events pass through raw: tag number 2718, an int (type 0) 42. */
    const uint8_t event[] = {0x9e, 0x0a, 0, 0, 0, 42, 0, 0, 0};
    int ev = hw::open("/dev/log/events", O_RDWR);
    ASSERT_GE(ev, 0);
    ASSERT_EQ(write(ev, event, sizeof event), static_cast<ssize_t>(sizeof event));
    ASSERT_TRUE(read_entry(ev, &e));
    EXPECT_EQ(e.payload, std::string(reinterpret_cast<const char*>(event), sizeof event));
    EXPECT_EQ(e.pid, getpid());
    hw::close(ev);
}

TEST(HandsimLog, ForkedChildIsStampedWithItsOwnPid) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    InRoot in(sim);
    hw::log_print(hw::LOG_INFO, "PARENT", "first");   /* opens this thread's connection */
    pid_t child = fork();
    if (child == 0) {
        hw::log_print(hw::LOG_INFO, "CHILD", "from the child");
        _exit(0);
    }
    int st;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    int fd = hw::open("/dev/log/main", O_RDONLY);
    ASSERT_GE(fd, 0);
    Entry e;
    std::map<std::string, int> pid_of;
    while (pid_of.size() < 2 && read_entry(fd, &e, 20000))
        pid_of[e.payload.substr(1, e.payload.find('\0', 1) - 1)] = e.pid;
    hw::close(fd);
    EXPECT_EQ(pid_of["PARENT"], getpid());
    EXPECT_EQ(pid_of["CHILD"], child);
}

/* A forked child that logs replaces its inherited connection without
 * shutting it down: the connection is the parent's too, and the parent's
 * records sent meanwhile must all arrive. */
TEST(HandsimLog, ForkedChildLeavesTheParentsConnectionIntact) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    InRoot in(sim);
    int fd = hw::open("/dev/log/main", O_RDONLY);
    ASSERT_GE(fd, 0);
    constexpr int kRecords = 300;
    int expected = 0;
    for (int round = 0; round < 3; round++) {
        hw::log_print(hw::LOG_INFO, "PARENT", "opens");
        pid_t child = fork();
        if (child == 0) {
            hw::log_print(hw::LOG_INFO, "CHILD", "from the child");
            _exit(0);
        }
        for (int i = 0; i < kRecords; i++) hw::log_print(hw::LOG_INFO, "PARENT", "record %d", i);
        int st;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        expected += kRecords;
    }
    hw::log_print(hw::LOG_INFO, "PARENT", "end");
    Entry e;
    int parent_records = 0;
    bool end = false;
    while (!end && read_entry(fd, &e, 20000)) {
        if (e.payload.find("PARENT") == 1 && e.payload.find("record ") != std::string::npos)
            parent_records++;
        end = e.payload.find(std::string("PARENT\0end", 10)) == 1;
    }
    hw::close(fd);
    EXPECT_TRUE(end);
    EXPECT_EQ(parent_records, expected);
}

/* Children forked while another thread logs without pause: each child's
 * first record (a fresh connection, the root looked up) must never wait
 * for a lock the other thread held at the fork. */
TEST(HandsimLog, ChildForkedWhileAnotherThreadLogsCanLog) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    InRoot in(sim);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; t++)
        busy.emplace_back([&] {
            while (!stop) {
                hw::path("/dev/log/main");
                int fd = hw::open("/dev/log/system", O_WRONLY);
                if (fd >= 0) hw::close(fd);
            }
        });
    int hung = 0;
    for (int i = 0; i < 300 && hung == 0; i++) {
        pid_t child = fork();
        if (child == 0) {
            hw::log_print(hw::LOG_INFO, "CHILD", "child %d", i);
            _exit(0);
        }
        int st = 0;
        pid_t r = 0;
        for (int waited = 0; waited < 5000 && (r = waitpid(child, &st, WNOHANG)) == 0; waited++) usleep(1000);
        if (r == 0) {
            hung++;
            kill(child, SIGKILL);
            waitpid(child, &st, 0);
        }
    }
    stop = true;
    for (auto& t : busy) t.join();
    EXPECT_EQ(hung, 0);
}

TEST(HandsimLog, WaitReturnsOnTheLineAndTimesOut) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto waiter = sim.start({SimFixture::bin("handsim"), "wait", "--root", sim.root(), "item passed",
                             "--timeout", "60"});
    /* The waiter is registered once its ctl connection is answered; a log
     * line written before that is found in the history, so no race either way. */
    ASSERT_EQ(sim.run({HW_SEAMPROBE, "log", "4", "FACTORY", "charge: item passed"}).status, 0);
    EXPECT_EQ(waiter->wait(30000), 0) << waiter->output();
    EXPECT_NE(waiter->output().find("I/FACTORY: charge: item passed"), std::string::npos);
    auto r = sim.handsim({"wait", "never logged", "--timeout", "0.2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("never logged"), std::string::npos);
}

/* A reader that keeps the last sequence number it got follows the log
 * after the history is full: the count of lines no longer grows, the
 * numbers do; records that left unread are reported; --wait blocks until
 * the next record and times out when none comes. */
TEST(HandsimLog, SinceFollowsPastAFullHistoryAndWaitBlocks) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    InRoot in(sim);
    hw::log_buf_write(hw::LOG_ID_MAIN, hw::LOG_INFO, "SEQ", "first");
    ASSERT_TRUE(sim.wait_log("first"));
    auto r = sim.handsim({"log", "SEQ", "--since", "0"});
    ASSERT_EQ(r.status, 0);
    const unsigned long first = std::stoul(r.out);
    EXPECT_NE(r.out.find(" I/SEQ: first\n"), std::string::npos) << r.out;

    const std::string filler(400, 'f');
    for (int i = 0; i < 4000; i++) hw::log_buf_write(hw::LOG_ID_MAIN, hw::LOG_INFO, "FILL", filler.c_str());
    hw::log_buf_write(hw::LOG_ID_MAIN, hw::LOG_INFO, "SEQ", "after the ring filled");
    ASSERT_TRUE(sim.wait_log("after the ring filled"));
    r = sim.handsim({"log", "SEQ", "--since", std::to_string(first)});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("lost ", 0), 0u) << r.out.substr(0, 80);
    EXPECT_NE(r.out.find(std::to_string(first + 4001) + " "), std::string::npos) << r.out.substr(0, 200);
    EXPECT_NE(r.out.find("I/SEQ: after the ring filled\n"), std::string::npos);
    EXPECT_EQ(r.out.find("I/SEQ: first"), std::string::npos);

    auto waiter = sim.start({SimFixture::bin("handsim"), "log", "--root", sim.root(), "SEQ", "--since",
                             std::to_string(first + 4001), "--wait", "60"});
    hw::log_buf_write(hw::LOG_ID_MAIN, hw::LOG_INFO, "OTHER", "not this tag");
    hw::log_buf_write(hw::LOG_ID_MAIN, hw::LOG_INFO, "SEQ", "the next one");
    EXPECT_EQ(waiter->wait(30000), 0) << waiter->output();
    EXPECT_NE(waiter->output().find(std::to_string(first + 4003) + " "), std::string::npos) << waiter->output();
    EXPECT_NE(waiter->output().find("I/SEQ: the next one"), std::string::npos) << waiter->output();
    EXPECT_EQ(sim.handsim({"log", "SEQ", "--since", std::to_string(first + 4003), "--wait", "0.2"}).status, 1);
    EXPECT_EQ(sim.handsim({"log", "--wait", "1"}).status, 2);
}

/* The history `log` shows keeps the newest records whose lines add up to
 * at most 1 MiB: exactly those, whatever their shapes (several lines, line
 * ends at the end, none at all, empty). */
TEST(HandsimLog, HistoryKeepsTheNewestMebibyteOfLines) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    InRoot in(sim);
    const std::string shapes[] = {"plain text of a record", "two\nlines", "ends in line ends\n\r\n",
                                  "\nstarts with one", "", "a\n\nblank line between",
                                  std::string(300, 'w')};
    const size_t kShapes = sizeof shapes / sizeof shapes[0];
    const int kRecords = 9000;   /* well over 1 MiB of lines */
    auto text_of = [&](int i) { return "#" + std::to_string(i) + " " + shapes[i % kShapes]; };
    for (int i = 0; i < kRecords; i++) hw::log_buf_write(hw::LOG_ID_MAIN, hw::LOG_INFO, "HIST", text_of(i).c_str());
    hw::log_buf_write(hw::LOG_ID_MAIN, hw::LOG_INFO, "HIST", "#end");
    ASSERT_TRUE(sim.wait_log("#end"));
    std::string log = sim.log("HIST");
    ASSERT_FALSE(log.empty());
    /* Every line has a head of the same length (one writer, one tag). */
    const size_t head = log.find('#');
    ASSERT_NE(head, std::string::npos);
    /* The lines of record i: its text without the final line ends, one
     * head and one line end per line. */
    auto lines_size = [&](const std::string& text) {
        size_t n = text.size();
        while (n && (text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
        size_t breaks = static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(n), '\n'));
        return (breaks + 1) * (head + 1) + n - breaks;
    };
    /* The oldest record kept: all after it (and "#end") fit, one more does not. */
    size_t total = lines_size("#end");
    int first = kRecords;
    while (first > 0 && total + lines_size(text_of(first - 1)) <= (1u << 20)) total += lines_size(text_of(--first));
    ASSERT_GT(first, 0);
    EXPECT_EQ(log.size(), total);
    const std::string oldest = text_of(first);
    const size_t line = std::min(oldest.find('\n'), oldest.size());
    EXPECT_EQ(log.substr(head, line), oldest.substr(0, line)) << log.substr(0, 200);
    EXPECT_NE(log.find("#" + std::to_string(kRecords - 1) + " "), std::string::npos);
    EXPECT_EQ(log.find("#" + std::to_string(first - 1) + " "), std::string::npos);
}

/* A reader that stops reading loses the oldest of what waits for it in the
 * simulator once 8 MiB wait, never the newest; a reader that keeps reading
 * meanwhile gets every record, in order. */
TEST(HandsimLog, AReaderThatFallsBehindLosesOnlyTheOldest) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    InRoot in(sim);
    int idle = hw::open("/dev/log/system", O_RDONLY);
    int busy = hw::open("/dev/log/system", O_RDONLY);
    ASSERT_GE(idle, 0);
    ASSERT_GE(busy, 0);
    const int kRecords = 3000;   /* about 12 MiB */
    std::vector<int> got_busy;
    std::mutex lock;
    std::condition_variable more;
    size_t busy_count = 0;
    bool busy_done = false;
    std::thread reader([&] {
        Entry e;
        while ((got_busy.empty() || got_busy.back() != kRecords - 1) && read_entry(busy, &e, 20000)) {
            got_busy.push_back(atoi(e.payload.c_str() + 5));   /* after priority and "LAP\0" */
            std::lock_guard<std::mutex> g(lock);
            busy_count = got_busy.size();
            more.notify_all();
        }
        std::lock_guard<std::mutex> g(lock);
        busy_done = true;
        more.notify_all();
    });
    std::string text(4000, 'x');
    for (int i = 0; i < kRecords; i++) {
        /* The busy reader stays within 500 records (2 MiB) of the writer,
         * however slow the machine. */
        if (i % 500 == 0) {
            std::unique_lock<std::mutex> g(lock);
            more.wait(g, [&] { return busy_done || busy_count + 500 >= static_cast<size_t>(i); });
        }
        hw::log_buf_write(hw::LOG_ID_SYSTEM, hw::LOG_INFO, "LAP", (std::to_string(i) + " " + text).c_str());
    }
    reader.join();
    ASSERT_EQ(got_busy.size(), static_cast<size_t>(kRecords));
    for (int i = 0; i < kRecords; i++) ASSERT_EQ(got_busy[i], i);

    std::vector<int> got_idle;
    Entry e;
    while ((got_idle.empty() || got_idle.back() != kRecords - 1) && read_entry(idle, &e, 20000))
        got_idle.push_back(atoi(e.payload.c_str() + 5));
    /* What its socket held from the start, then the newest 8 MiB that
     * waited in the simulator: one gap, in order, ending with the newest. */
    ASSERT_FALSE(got_idle.empty());
    EXPECT_EQ(got_idle.front(), 0);
    EXPECT_EQ(got_idle.back(), kRecords - 1);
    EXPECT_LT(got_idle.size(), static_cast<size_t>(kRecords));
    EXPECT_GE(got_idle.size() * 4000, 7u << 20);
    int gaps = 0;
    for (size_t i = 1; i < got_idle.size(); i++) {
        ASSERT_GT(got_idle[i], got_idle[i - 1]) << i;
        gaps += got_idle[i] != got_idle[i - 1] + 1;
    }
    EXPECT_EQ(gaps, 1);
    hw::close(idle);
    hw::close(busy);
}

TEST(HandsimKmsg, KernelMessagesAreAStream) {
    simtest::SimOptions opts;
    opts.scenario = {"kmsg.boot = mmc0: new card\\nbattery: ok"};
    SimFixture sim(opts);
    ASSERT_TRUE(sim.ok()) << sim.error();
    InRoot in(sim);
    int fd = hw::open("/proc/kmsg", O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string got;
    char buf[5120];
    struct pollfd p = {fd, POLLIN, 0};
    while (got.find("Linux version") == std::string::npos && poll(&p, 1, 5000) == 1) {
        ssize_t n = read(fd, buf, sizeof buf - 1);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got.compare(0, 4, "<5>["), 0) << got;
    EXPECT_NE(got.find("] Linux version"), std::string::npos);
    ASSERT_EQ(sim.handsim({"kmsg", "usb 1-1: new device", "3"}).status, 0);
    std::string line;
    while (line.find("usb 1-1") == std::string::npos && poll(&p, 1, 5000) == 1) {
        ssize_t n = read(fd, buf, sizeof buf - 1);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(line.find("\n<3>["), std::string::npos) << line;   /* level 3, after the boot lines */
    EXPECT_NE(line.find("] usb 1-1: new device\n"), std::string::npos) << line;
    hw::close(fd);
    std::string dmesg = sim.handsim({"dmesg"}).out;
    EXPECT_NE(dmesg.find("usb 1-1: new device"), std::string::npos);
    EXPECT_NE(dmesg.find("] mmc0: new card\n"), std::string::npos) << dmesg;
    EXPECT_NE(dmesg.find("] battery: ok\n"), std::string::npos);
}

TEST(HandsimScenario, SetReachesTheFileAndGet) {
    simtest::SimOptions opts;
    opts.scenario = {"modem.version = V1", "# a comment"};
    SimFixture sim(opts);
    ASSERT_TRUE(sim.ok()) << sim.error();
    EXPECT_EQ(sim.handsim({"get", "modem.version"}).out, "V1\n");
    EXPECT_EQ(sim.handsim({"get", "screen"}).out, "480x854x32\n");
    ASSERT_TRUE(sim.set("modem.version", "V2"));
    EXPECT_EQ(sim.handsim({"get", "modem.version"}).out, "V2\n");
    EXPECT_NE(sim.read_file("/.handsim/scenario").find("modem.version = V2\n"), std::string::npos);
    EXPECT_EQ(sim.handsim({"get", "no.such.value"}).status, 1);
}

/* Only declared values of their kind may be set; a refused one changes nothing. */
TEST(HandsimScenario, SetRefusesUnknownNamesAndMalformedValues) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    struct Case {
        const char* name;
        const char* value;
        int status;
    } cases[] = {
        {"mag.enabel", "1", 2},          {"mag.enable", "banana", 2},   {"screen", "100x100x8", 2},
        {"modem.count", "3", 2},         {"mag.hard_iron", "1,2", 2},   {"mag.noise", "nan", 2},
        {"modem.fault.ch2.sfun", "odd", 2}, {"mag.enable", "on", 0},     {"modem.fault.ch2.sfun", "silent", 0},
        {"statfs./sdcard.free_kb", "4096", 0}, {"mag.hard_iron", "1,-2,3.5", 0},
        /* Well formed, but read only when serve starts: changing it now would
         * change nothing. */
        {"screen", "320x240x16", 2},     {"http.port", "8081", 2},
    };
    for (const Case& c : cases) {
        auto r = sim.handsim({"set", c.name, c.value});
        EXPECT_EQ(r.status, c.status) << c.name << " = " << c.value << ": " << r.err;
        if (c.status == 2) {
            EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
        }
        std::string stored = sim.read_file("/.handsim/scenario");
        bool kept = stored.find(std::string(c.name) + " = " + c.value + "\n") != std::string::npos;
        EXPECT_EQ(kept, c.status == 0) << c.name;
    }
}

TEST(HandsimScenario, ServeRefusesAScenarioFileWithAnUnknownName) {
    simtest::SimOptions opts;
    opts.scenario = {"mag.enabel = 1"};
    SimFixture sim(opts);
    EXPECT_FALSE(sim.ok());
    EXPECT_NE(sim.error().find("mag.enabel"), std::string::npos) << sim.error();
}

TEST(HandsimPower, PowerOffIsRecordedAndEndsTheProgram) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto r = sim.run({HW_SEAMPROBE, "poweroff"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "before\n");   /* never came back from power_off */
    std::string events = sim.handsim({"events"}).out;
    EXPECT_EQ(events.rfind("poweroff pid=", 0), 0u) << events;
    EXPECT_TRUE(sim.wait_log("power off requested", 10));
    EXPECT_NE(sim.handsim({"dmesg"}).out.find("reboot: Power down"), std::string::npos);
}

/* A sandboxed program knows itself as pid 2; the record names the host pid,
 * the one its log lines carry. */
TEST(HandsimPower, EventsNameTheHostPidOfASandboxedProgram) {
    const std::string sandbox = SimFixture::bin("hwsandbox");
    if (simtest::run_status({sandbox, "--check"}) != 0)
        GTEST_SKIP() << "SANDBOX NOT AVAILABLE here";
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto r = sim.run({sandbox, "--", HW_SEAMPROBE, "poweroff"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sim.wait_log("power off requested", 10));
    /* "12-21 01:41:34.663  5401  5401 I/seamprobe: power off requested" */
    std::string log = sim.log();
    size_t at = log.find("power off requested");
    ASSERT_NE(at, std::string::npos) << log;
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    char date[16], time[16];
    int logged_pid = 0;
    ASSERT_EQ(sscanf(log.c_str() + begin, "%15s %15s %d", date, time, &logged_pid), 3) << log;
    EXPECT_NE(logged_pid, 2);
    std::string events = sim.handsim({"events"}).out;
    EXPECT_EQ(events, "poweroff pid=" + std::to_string(logged_pid) + " ns_pid=2\n") << log;
}

TEST(HandsimTree, ToolsAndDefaults) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    for (const char* d : {"/productinfo", "/data/local/tmp", "/data/misc", "/system/etc", "/system/bin",
                          "/system/xbin", "/system/lib/hw", "/sdcard", "/dev/input", "/dev/graphics",
                          "/sys/class"})
        EXPECT_TRUE(sim.exists(d)) << d;
    EXPECT_EQ(sim.read_file("/proc/version").rfind("Linux version ", 0), 0u);
    InRoot in(sim);
    FILE* f = hw::popen("setprop sys.x 'a b' && getprop sys.x && getprop ro.hardware", "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    std::string out;
    while (fgets(line, sizeof line, f)) out += line;
    EXPECT_EQ(hw::pclose(f), 0);
    EXPECT_EQ(out, "a b\nvantorix\n");
    /* Handset-only tools never fall through to the host's: reboot here is the
     * simulator's fallback, answering from the scenario, and mount is the
     * memory card model's. */
    ASSERT_TRUE(sim.set("tool.reboot.status", "5"));
    ASSERT_TRUE(sim.set("tool.reboot.output", "first\\nsecond"));
    f = hw::popen("reboot recovery; echo \"status $?\"; mount -t vfat /dev/block/mmcblk1p9 /sdcard; echo \"status $?\"", "r");
    ASSERT_NE(f, nullptr);
    out.clear();
    while (fgets(line, sizeof line, f)) out += line;
    hw::pclose(f);
    EXPECT_EQ(out, "first\nsecondstatus 5\nstatus 255\n");
    EXPECT_NE(sim.read_file("/.handsim/tools.log").find("reboot recovery\n"), std::string::npos);
    EXPECT_NE(sim.read_file("/.handsim/tools.log").find("mount -t vfat /dev/block/mmcblk1p9 /sdcard\n"),
              std::string::npos);
    /* logcat -d -f appends the records in threadtime form. */
    ASSERT_EQ(sim.run({HW_SEAMPROBE, "log", "6", "FACTORY", "for logcat"}).status, 0);
    sim.write_file("/data/snap.txt", "before\n");
    std::string cmd = "logcat -v threadtime -d -f " + hw::path("/data/snap.txt");
    EXPECT_EQ(hw::system(cmd.c_str()), 0);
    std::string snap = sim.read_file("/data/snap.txt");
    EXPECT_EQ(snap.rfind("before\n", 0), 0u);
    EXPECT_NE(snap.find(" E FACTORY : for logcat\n"), std::string::npos) << snap;
    EXPECT_NE(sim.read_file("/.handsim/tools.log").find("setprop sys.x 'a b'\ngetprop sys.x\n"),
              std::string::npos);
}

/* The libraries handsim installs into the tree (hardware modules, the
 * camera library's forms) come from HANDSIM_LIB_DIR when it names another
 * build's lib/: only those, none of handsim's own, and a form chosen later
 * comes from there too. */
TEST(HandsimTree, InstalledLibrariesComeFromTheDirectoryTheEnvironmentNames) {
    std::string dir = testing::TempDir() + "handsim-libs-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ASSERT_EQ(mkdir((dir + "/hw").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/handsim").c_str(), 0755), 0);
    auto put = [&dir](const std::string& rel, const std::string& text) {
        FILE* f = fopen((dir + "/" + rel).c_str(), "w");
        ASSERT_NE(f, nullptr) << rel;
        fputs(text.c_str(), f);
        fclose(f);
    };
    put("hw/gps.default.so", "gps module of the other build");
    put("hw/README", "not a library");
    put("handsim/camera-full.so", "full camera library");
    put("handsim/camera-no_flash.so", "camera library without flash");
    setenv("HANDSIM_LIB_DIR", dir.c_str(), 1);
    SimFixture sim;
    unsetenv("HANDSIM_LIB_DIR");
    ASSERT_TRUE(sim.ok()) << sim.error();
    EXPECT_EQ(sim.read_file("/system/lib/hw/gps.default.so"), "gps module of the other build");
    EXPECT_FALSE(sim.exists("/system/lib/hw/bluetooth.default.so"));
    EXPECT_FALSE(sim.exists("/system/lib/hw/README"));
    EXPECT_EQ(sim.read_file("/system/lib/hw/camera.vantorix.so"), "full camera library");
    ASSERT_TRUE(sim.set("camera.library", "no_flash"));
    EXPECT_EQ(sim.read_file("/system/lib/hw/camera.vantorix.so"), "camera library without flash");
    /* A form the directory lacks leaves no library rather than handsim's own. */
    ASSERT_TRUE(sim.set("camera.library", "no_init"));
    EXPECT_FALSE(sim.exists("/system/lib/hw/camera.vantorix.so"));
    simtest::remove_tree(dir);
}

TEST(HandsimBoundary, NothingOutsideTheRootChanges) {
    struct Probe {
        bool exists;
        struct timespec mtime;
    };
    const char* host_paths[] = {"/data", "/productinfo", "/sdcard", "/system", "/dev/log",
                                "/dev/__properties__", "/sys/power/wake_lock"};
    auto look = [&]() {
        std::map<std::string, Probe> m;
        for (const char* p : host_paths) {
            struct stat st;
            bool e = lstat(p, &st) == 0;
            m[p] = {e, e ? st.st_mtim : timespec{}};
        }
        return m;
    };
    auto before = look();
    time_t host_before = time(nullptr);
    {
        SimFixture sim;
        ASSERT_TRUE(sim.ok()) << sim.error();
        auto probe = sim.start({HW_SEAMPROBE, "touch-all"});
        EXPECT_TRUE(sim.wait_for_file("/data/seamprobe/a.txt", 30));
        EXPECT_EQ(probe->wait(30000), 0) << probe->output();
        for (const char* f : {"/productinfo/seamprobe.txt", "/sdcard/seamprobe.txt",
                              "/system/etc/seamprobe.txt", "/data/seamprobe/a.txt", "/data/shell",
                              "/sdcard/shell.txt", "/dev/__properties__/seamprobe.ran",
                              "/dev/__properties__/seamprobe.tool"})
            EXPECT_TRUE(sim.exists(f)) << f;
        EXPECT_EQ(sim.read_file("/sys/power/wake_lock"), "seamprobe\n");
        EXPECT_TRUE(sim.wait_log("touched everything (0 failures)", 10));
    }
    auto after = look();
    for (const char* p : host_paths) {
        EXPECT_EQ(before[p].exists, after[p].exists) << p;
        EXPECT_EQ(before[p].mtime.tv_sec, after[p].mtime.tv_sec) << p;
        EXPECT_EQ(before[p].mtime.tv_nsec, after[p].mtime.tv_nsec) << p;
    }
    EXPECT_LE(time(nullptr) - host_before, 600);   /* the host's clock was not moved an hour */
}

TEST(HandsimUsage, BadInputExitsTwoWithAMessage) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string& root = sim.root();
    const std::string hs = SimFixture::bin("handsim");
    const std::string idle = root + "/idle";
    ASSERT_EQ(mkdir(idle.c_str(), 0700), 0);
    std::vector<std::vector<std::string>> cases = {
        {hs},
        {hs, "frobnicate", "--root", root},
        {hs, "log"},
        {hs, "set", "x", "1"},
        {hs, "serve"},
        {hs, "set", "--root", root, "only-a-name"},
        {hs, "wait", "--root", root},
        {hs, "wait", "--root", root, "text", "--timeout", "soon"},
        {hs, "wait", "--root", root, "text", "--count", "0"},
        {hs, "wait", "--root", root, "text", "--count", "many"},
        {hs, "kmsg", "--root", root},
        {hs, "kmsg", "--root", root, "text", "9"},
        {hs, "serve", "--root", root + "/other", "--screen", "480x854"},
        {hs, "serve", "--root", root + "/other", "--screen", "480x854x24"},
        {hs, "serve", "--root", root + "/other", "--http", "http"},
        {hs, "serve", "--root", root + "/other", "--scenario", root + "/missing.scn"},
        {hs, "serve", "--root", root + "/other", "--bogus"},
        /* Model verbs check their arguments before asking a server: nothing
         * serves idle, yet bad usage is still 2, not "no simulator". */
        {hs, "touch", "--root", idle, "1,x"},
        {hs, "touch", "--root", idle, "10"},
        {hs, "touch", "--root", idle, "-5,3"},
        {hs, "touch", "--root", idle},
        {hs, "touch", "--root", idle, "1,1", "--wait-reader", "--timeout", "soon"},
        {hs, "key", "--root", idle, "abc"},
        {hs, "key", "--root", idle},
        {hs, "key", "--root", idle, "power", "--repeat"},
        {hs, "key", "--root", idle, "power", "back"},
        {hs, "trackball", "--root", idle, "up"},
        {hs, "fb", "--root", idle, "--wait-pans", "x"},
        {hs, "fb", "--root", idle, "--timeout"},
        {hs, "shot", "--root", idle},
        {hs, "modem-log", "--root", idle, "--count", "0"},
        {hs, "modem-log", "--root", idle, "--wait", "OK", "--timeout", "soon"},
        {hs, "modem-log", "--root", idle, "--bogus"},
        {hs, "mag", "--root", idle, "wait"},
        {hs, "mag", "--root", idle, "wait", "-1"},
        {hs, "mag", "--root", idle, "wait", "5", "5x"},
        {hs, "mag", "--root", idle, "calibrate"},
    };
    for (auto& argv : cases) {
        auto r = sim.run(argv, 20000);
        std::string shown;
        for (auto& a : argv) shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find("handsim"), std::string::npos) << shown;
        EXPECT_TRUE(r.out.empty()) << shown;
        /* Every verb says it one way: what is wrong, then its own usage. */
        if (argv.size() > 1 && argv[1] != "frobnicate") {
            EXPECT_EQ(r.err.rfind("handsim: " + argv[1] + ": ", 0), 0u) << shown << "\n" << r.err;
            EXPECT_NE(r.err.find("\nusage: handsim " + argv[1] + " "), std::string::npos)
                << shown << "\n" << r.err;
        }
    }
    EXPECT_FALSE(sim.exists("/other/.handsim/ready"));
    /* Model verbs answer bad arguments the same way through the server. */
    for (const char* point : {"abc", "10", "10,x", "-5,3"}) {
        auto r = sim.handsim({"touch", point});
        EXPECT_EQ(r.status, 2) << point;
        EXPECT_EQ(r.err.rfind("handsim: touch: ", 0), 0u) << point << ": " << r.err;
        EXPECT_NE(r.err.find("\nusage: handsim touch "), std::string::npos) << r.err;
    }
    /* A failed action names what failed, not a file of the server's own. */
    auto shot = sim.handsim({"shot", root + "/missing/s.png"});
    EXPECT_EQ(shot.status, 1);
    EXPECT_EQ(shot.err, "handsim: shot: cannot write " + root + "/missing/s.png: No such file or directory\n");
    EXPECT_EQ(sim.handsim({"restart"}).err, "handsim: restart: the handset is not powered off\n");
}

TEST(HandsimServe, OtherUsersAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    /* Let the other user reach the sockets, so that only the server's check
     * stops it: the fixture's own folders are opened, never anything above
     * them; skip when a folder above bars other users anyway. */
    simtest::SimOptions o;
    o.open_to_others = true;
    SimFixture sim(o);
    ASSERT_TRUE(sim.ok()) << sim.error();
    if (!sim.reachable_by_others()) GTEST_SKIP() << "a folder above " << sim.base() << " is closed to other users";
    chmod(sim.path("/.handsim/ctl").c_str(), 0666);   /* past the file mode, to the peer check */
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        setenv("HANDSET_ROOT", sim.root().c_str(), 1);
        int fd = hw::open("/dev/log/main", O_WRONLY);
        if (fd < 0 && errno == EACCES) _exit(4);   /* never reached the server: proves nothing */
        bool ctl = hw::detail::ctl_request(sim.root(), {"ping"}, nullptr, 5000) >= 0;
        _exit((fd >= 0 ? 1 : 0) | (ctl ? 2 : 0));
    }
    int st;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: node opened, 2: control socket answered, 4: socket unreachable, 10: setuid failed";
    EXPECT_EQ(sim.handsim({"ping"}).status, 0);   /* the owner still gets in */
}

/* Connections to the control socket that never send a whole request cost
 * the server a bounded number of descriptors, never its verbs, and are
 * closed after a few seconds. */
TEST(HandsimServe, IdleControlConnectionsAreCappedAndTimedOut) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string fd_dir = "/proc/" + std::to_string(sim.server_pid()) + "/fd";
    auto descriptors = [&] {
        int n = 0;
        if (DIR* d = opendir(fd_dir.c_str())) {
            while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    };
    const int before = descriptors();
    ASSERT_GT(before, 0);
    const std::string ctl = sim.path("/.handsim/ctl");
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    ASSERT_LT(ctl.size(), sizeof a.sun_path);
    memcpy(a.sun_path, ctl.c_str(), ctl.size());
    /* Four hundred idle connections, half with the start of a request. */
    std::vector<int> idle;
    for (int i = 0; i < 400; i++) {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i << ": " << strerror(errno);
        if (i % 2) {
            ASSERT_EQ(send(s, "ping", 4, MSG_NOSIGNAL), 4);
        }
        idle.push_back(s);
    }
    auto r = sim.handsim({"ping"}, 20000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pong\n");
    const int flooded = descriptors();
    EXPECT_LE(flooded, before + 128 + 8) << "handsim holds a descriptor per idle connection";
    /* The oldest were closed to make room; the newest go once their time
     * is up (an event wait on their end, bounded). */
    struct pollfd oldest = {idle.front(), POLLIN, 0};
    EXPECT_EQ(poll(&oldest, 1, 0), 1) << "the oldest idle connection is still open";
    struct pollfd newest = {idle.back(), POLLIN, 0};
    ASSERT_EQ(poll(&newest, 1, 20000), 1) << "an idle connection was never timed out";
    char c;
    EXPECT_EQ(recv(idle.back(), &c, 1, MSG_DONTWAIT), 0);
    for (int s : idle) close(s);
    EXPECT_EQ(sim.handsim({"ping"}).status, 0);
    EXPECT_LE(descriptors(), before + 2);
}

TEST(HandsimServe, StopRemovesItsSocketsAndRefusesASecondServer) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto second = sim.run({SimFixture::bin("handsim"), "serve", "--root", sim.root()}, 20000);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("already serving"), std::string::npos);
    EXPECT_TRUE(sim.exists("/dev/log/main"));
    EXPECT_EQ(sim.stop_server(), 0);
    for (const char* p : {"/dev/log/main", "/proc/kmsg", "/.handsim/ctl", "/.handsim/ready"})
        EXPECT_FALSE(sim.exists(p)) << p;
    auto r = sim.handsim({"log"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no simulator"), std::string::npos);
}

}  // namespace

/* docs/simulator.md carries the declared scenario values as `handsim settings
 * --markdown` prints them (`make docs` rewrites it). */
TEST(HandsimScenario, DocumentedListMatchesTheDeclarations) {
    std::string doc = simtest::slurp(std::string(HW_SOURCE_DIR) + "/docs/simulator.md");
    size_t begin = doc.find("<!-- settings:begin");
    size_t end = doc.find("<!-- settings:end");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    begin = doc.find('\n', begin) + 1;
    simtest::SimOptions opts;
    opts.start = false;
    SimFixture sim(opts);
    auto r = sim.run({"handsim", "settings", "--markdown"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(doc.substr(begin, end - begin), r.out)
        << "docs/simulator.md is out of date: run `make docs`";
}
