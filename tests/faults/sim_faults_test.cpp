/* sim_faults_test.cpp -- the simulator under floods: every record a writer
 * sent is read, a long kernel message arrives whole through a reader's
 * buffer, and programs that never finish their open cannot wear it out. */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/hw.h"
#include "tests/support/simfixture.h"

namespace {

/* A fresh directory outside any handset tree. */
std::string outside_dir() {
    std::string t = (std::filesystem::temp_directory_path() / "hwoutside.XXXXXX").string();
    return mkdtemp(t.data()) ? t : "";
}

/* Reads logger records from fd until count records with tag arrived or the
 * stream is quiet for quiet_ms; returns the texts seen. */
std::set<std::string> read_records(int fd, const char* tag, size_t count, int quiet_ms) {
    std::set<std::string> seen;
    std::vector<char> buf(5120);
    while (seen.size() < count) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, quiet_ms) <= 0) break;
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 20) break;
        const char* payload = buf.data() + 20;
        size_t len = (size_t)n - 20;
        if (len < 2 || strcmp(payload + 1, tag) != 0) continue;
        const char* text = payload + 1 + strlen(tag) + 1;
        if (text < payload + len) seen.insert(std::string(text, strnlen(text, (size_t)(payload + len - text))));
    }
    return seen;
}

TEST(SimFaults, FloodOfWritersThatCloseAtOnceLosesNothing) {
    simtest::SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    setenv("HANDSET_ROOT", sim.root().c_str(), 1);
    int reader = hw::open("/dev/log/radio", O_RDONLY);
    ASSERT_GE(reader, 0);
    constexpr int kWriters = 8, kEach = 2500;
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([w, &failed] {
            int fd = hw::open("/dev/log/radio", O_WRONLY);
            if (fd < 0) {
                failed++;
                return;
            }
            for (int i = 0; i < kEach; i++) {
                char rec[64];
                rec[0] = 4;
                memcpy(rec + 1, "FLOOD", 6);
                int n = snprintf(rec + 7, sizeof rec - 7, "w%d-%05d", w, i);
                if (::write(fd, rec, (size_t)(7 + n + 1)) != 7 + n + 1) failed++;
            }
            hw::close(fd);   /* at once, right after the burst */
        });
    }
    std::set<std::string> seen = read_records(reader, "FLOOD", kWriters * kEach, 3000);
    for (auto& t : writers) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(seen.size(), (size_t)(kWriters * kEach)) << "records written and read differ";
    hw::close(reader);
    unsetenv("HANDSET_ROOT");
}

TEST(SimFaults, LongKernelMessageArrivesWholeInPieces) {
    simtest::SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    setenv("HANDSET_ROOT", sim.root().c_str(), 1);
    int fd = hw::open("/proc/kmsg", O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string text;
    for (int i = 0; text.size() < 20000; i++) text += "part" + std::to_string(i) + ".";
    ASSERT_EQ(sim.handsim({"kmsg", text}).status, 0);
    std::string stream;
    char buf[5119];
    while (stream.find(text + "\n") == std::string::npos) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        stream.append(buf, (size_t)n);
    }
    EXPECT_NE(stream.find(text + "\n"), std::string::npos) << "message cut: " << stream.size() << " bytes read";
    hw::close(fd);
    unsetenv("HANDSET_ROOT");
}

/* The simulated logcat writes its -f file inside the handset tree: a PC path
 * or a link planted there cannot send it out. */
TEST(SimFaults, ToolFileArgumentsStayInTheRoot) {
    simtest::SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    std::string out = outside_dir();
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(symlink(out.c_str(), sim.path("/data/local/tmp/planted").c_str()), 0);
    struct Case {
        std::string arg;     /* as the caller passes it */
        std::string lands;   /* handset path it must reach */
    } cases[] = {
        {out + "/pc.log", out + "/pc.log"},
        {"/data/local/tmp/planted/link.log", out + "/link.log"},
        {sim.path("/data/local/tmp/resolved.log"), "/data/local/tmp/resolved.log"},
    };
    for (const auto& c : cases) {
        std::string lands = sim.path(c.lands);
        std::filesystem::create_directories(std::filesystem::path(lands).parent_path());
        auto r = sim.run({sim.path("/system/bin/logcat"), "-d", "-f", c.arg});
        EXPECT_EQ(r.status, 0) << c.arg << ": " << r.err;
        EXPECT_TRUE(std::filesystem::exists(lands)) << c.arg;
    }
    EXPECT_TRUE(std::filesystem::is_empty(out)) << "logcat wrote outside the handset tree";
    std::filesystem::remove_all(out);
}

/* Links planted in the tree before the simulator starts: its own files (the
 * properties, the shipped configuration) stay inside the root. */
TEST(SimFaults, SimulatorFilesStayInTheRoot) {
    simtest::SimOptions o;
    o.start = false;
    simtest::SimFixture sim(o);
    std::string out = outside_dir();
    ASSERT_FALSE(out.empty());
    std::filesystem::create_directories(sim.path("/dev"));
    std::filesystem::create_directories(sim.path("/system"));
    ASSERT_EQ(symlink(out.c_str(), sim.path("/dev/__properties__").c_str()), 0);
    ASSERT_EQ(symlink((out + "/etc").c_str(), sim.path("/system/etc").c_str()), 0);
    ASSERT_TRUE(sim.start_server()) << sim.error() << sim.server_output();
    EXPECT_TRUE(std::filesystem::is_empty(out)) << "handsim wrote outside its tree";
    std::filesystem::remove_all(out);
}

/* Processor time (user + system, in clock ticks) of a process so far. */
long cpu_ticks(pid_t pid) {
    std::string stat = simtest::slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> f;
    size_t i = close + 2;
    while (i < stat.size()) {
        size_t j = stat.find(' ', i);
        if (j == std::string::npos) j = stat.size();
        f.push_back(stat.substr(i, j - i));
        i = j + 1;
    }
    return f.size() > 12 ? atol(f[11].c_str()) + atol(f[12].c_str()) : -1;
}

/* Connections that never send their hello, from many processes, beyond the
 * simulator's descriptors: it neither spins nor stops answering, and once
 * the opens have timed out a device opens again. */
TEST(SimFaults, UnfinishedOpensCannotWearTheSimulatorOut) {
    simtest::SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    struct rlimit small = {200, 200};
    ASSERT_EQ(prlimit(sim.server_pid(), RLIMIT_NOFILE, &small, nullptr), 0);
    std::string node = sim.path("/dev/log/main");
    ASSERT_LT(node.size(), sizeof(((struct sockaddr_un*)nullptr)->sun_path));
    std::vector<pid_t> kids;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    for (int k = 0; k < 12; k++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < 40; i++) {
                int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
                struct sockaddr_un a = {};
                a.sun_family = AF_UNIX;
                memcpy(a.sun_path, node.c_str(), node.size());
                connect(s, (struct sockaddr*)&a, sizeof a);   /* and never a hello */
            }
            char one = 1;
            if (write(ready[1], &one, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (size_t k = 0; k < kids.size(); k++) {
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
    }
    long before = cpu_ticks(sim.server_pid());
    usleep(1000000);
    long used = cpu_ticks(sim.server_pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "the simulator spins while out of descriptors";
    /* It answers, and a real open works again. */
    auto r = sim.handsim({"log"}, 20000);
    EXPECT_EQ(r.status, 0) << r.err;
    setenv("HANDSET_ROOT", sim.root().c_str(), 1);
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; i++) {
        fd = hw::open("/dev/log/main", O_WRONLY);
        if (fd < 0) usleep(100000);
    }
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd >= 0) hw::close(fd);
    unsetenv("HANDSET_ROOT");
    for (pid_t pid : kids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(ready[0]);
    close(ready[1]);
}

}  // namespace
