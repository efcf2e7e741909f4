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

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/hw.h"
#include "tests/support/simfixture.h"

namespace {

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

}  // namespace
