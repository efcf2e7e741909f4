/* seam_bench.cpp -- what the simulator's device transport costs.
 *
 * seam_ioctl_roundtrip: hw::dev_ioctl with a 64-byte buffer on a node served
 *   by an in-process handsim server, against the same exchange done by hand
 *   on a SOCK_SEQPACKET socketpair with an echo thread (the bare transport).
 * seam_log_record: hw::log_print records through build/bin/handsim's
 *   /dev/log/main until a reader of the device has them all, against records
 *   sent on a socketpair to a reader thread.
 * seam_log_writers_1, _2, _4: records/s of 200-byte records through the
 *   same device from 1, 2 and 4 writer threads; one writer against the bare
 *   socketpair, more writers against one.
 * Figures are microseconds per operation; the ratio is seam / reference.
 * Standard error (the bench log) gets the CPU per record of the reader, the
 * writers and handsim's serving thread, to show which of them is the limit.
 *
 *   seam_bench [N]   (default 20000 operations per figure)
 */
#include "platform/hw.h"
#include "sim/device.h"
#include "sim/server_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

class Echo : public sim::Device {
    sim::IoctlResult ioctl(sim::Client&, unsigned long, unsigned long, std::vector<uint8_t>& buf,
                           sim::Token) override {
        if (!buf.empty()) buf[0]++;
        return sim::IoctlResult::ok(0);
    }
};

void print(const char* name, double value, double ref) {
    printf("%s: %.2f us (%.2f us reference, ratio %.2f)\n", name, value, ref, ref > 0 ? value / ref : 0);
}

double ioctl_reference(int n) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
    std::thread echo([&] {
        char buf[128];
        ssize_t r;
        while ((r = recv(sv[1], buf, sizeof buf, 0)) > 0) send(sv[1], buf, static_cast<size_t>(r), 0);
    });
    char msg[24 + 64] = {}, back[128];
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        send(sv[0], msg, sizeof msg, 0);
        if (recv(sv[0], back, sizeof back, 0) <= 0) break;
    }
    double us = us_since(t0) / n;
    shutdown(sv[0], SHUT_RDWR);
    echo.join();
    close(sv[0]);
    close(sv[1]);
    return us;
}

double ioctl_served(const std::string& root, int n) {
    sim::ServerImpl impl(root);
    impl.api.add_device("/dev/echo", std::make_unique<Echo>());
    std::thread loop([&] { impl.run(-1); });
    int fd = hw::open("/dev/echo", O_RDWR);
    double us = -1;
    if (fd >= 0) {
        uint8_t buf[64] = {};
        auto t0 = Clock::now();
        for (int i = 0; i < n; i++) hw::dev_ioctl(fd, 0x4000, buf, sizeof buf);
        us = us_since(t0) / n;
        if (buf[0] != static_cast<uint8_t>(n)) us = -1;
        hw::close(fd);
    }
    impl.api.post([&] { impl.api.stop(); });
    loop.join();
    return us;
}

double log_reference(int n, size_t text_len = 100) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
    std::thread reader([&] {
        char buf[5120];
        for (int i = 0; i < n; i++)
            if (recv(sv[1], buf, sizeof buf, 0) <= 0) break;
    });
    std::string text(text_len, 'x');
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        unsigned char p = 4;
        struct iovec iov[3] = {{&p, 1}, {const_cast<char*>("BENCH"), 6},
                               {const_cast<char*>(text.c_str()), text.size() + 1}};
        struct msghdr m = {};
        m.msg_iov = iov;
        m.msg_iovlen = 3;
        sendmsg(sv[0], &m, 0);
    }
    reader.join();
    double us = us_since(t0) / n;
    close(sv[0]);
    close(sv[1]);
    return us;
}

/* CPU time the process has used so far (its main thread, which serves
 * every node), in microseconds; -1 when unknown. */
double cpu_us(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    unsigned long long ns = 0;
    int got = fscanf(f, "%llu", &ns);
    fclose(f);
    return got == 1 ? static_cast<double>(ns) / 1000 : -1;
}

/* CPU time of the calling thread, in microseconds. */
double thread_cpu_us() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

pid_t start_handsim(const std::string& root) {
    std::string ready = root + "/.handsim/ready";
    pid_t server = fork();
    if (server == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string bin = std::string(HW_BIN_DIR) + "/handsim";
        execl(bin.c_str(), "handsim", "serve", "--root", root.c_str(), nullptr);
        _exit(127);
    }
    /* The ready file: checked between short polls of the server's status. */
    for (int i = 0; i < 2000 && access(ready.c_str(), F_OK) != 0; i++) {
        int st;
        if (waitpid(server, &st, WNOHANG) == server) return -1;
        poll(nullptr, 0, 5);
    }
    return server;
}

/* n records of text_len bytes of text through handsim's /dev/log/main from
 * writers threads at once, until a reader of the device has them all:
 * microseconds per record, or -1 when records were lost. */
double log_served(int n, size_t text_len = 100, int writers = 1) {
    double us = -1;
    int rd = hw::open("/dev/log/main", O_RDONLY);
    if (rd >= 0) {
        /* Records already in the ring from an earlier figure come first. */
        char buf[5120];
        struct pollfd p = {rd, POLLIN, 0};
        while (poll(&p, 1, 200) == 1 && read(rd, buf, sizeof buf) > 0) {
        }
        std::string text(text_len, 'x');
        int got = 0;
        const int per = n / writers;
        const int total = per * writers;
        auto t0 = Clock::now();
        double reader_cpu = 0, writer_cpu = 0;
        std::mutex cpu_lock;
        std::thread reader([&] {
            /* As the reference reader, one read per record; it waits (at
             * most 10 s, then records count as lost) only when none is there. */
            char in[5120];
            struct pollfd q = {rd, POLLIN, 0};
            while (got < total) {
                ssize_t r = recv(rd, in, sizeof in, MSG_DONTWAIT);
                if (r > 0) {
                    got++;
                    continue;
                }
                if (r == 0 || (errno != EAGAIN && errno != EINTR) || poll(&q, 1, 10000) != 1) break;
            }
            reader_cpu = thread_cpu_us();
        });
        std::vector<std::thread> ws;
        for (int w = 0; w < writers; w++)
            ws.emplace_back([&] {
                for (int i = 0; i < per; i++) hw::log_print(hw::LOG_INFO, "BENCH", "%s", text.c_str());
                std::lock_guard<std::mutex> g(cpu_lock);
                writer_cpu += thread_cpu_us();
            });
        for (auto& t : ws) t.join();
        reader.join();
        if (got == total) us = us_since(t0) / total;
        /* Not a figure: where the time goes, for the log. */
        if (total > 0)
            fprintf(stderr, "%d writer(s), %zu-byte text: the reader used %.2f us, the writers %.2f us of CPU per record\n",
                    writers, text_len, reader_cpu / total, writer_cpu / total);
        hw::close(rd);
    }
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 20000;
    if (n <= 0) n = 20000;
    signal(SIGPIPE, SIG_IGN);
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : P_tmpdir) + "/seambench.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return 1;
    std::string root = buf.data();
    mkdir((root + "/.handsim").c_str(), 0755);
    setenv("HANDSET_ROOT", root.c_str(), 1);

    double served = ioctl_served(root, n), ref = ioctl_reference(n);
    if (served < 0) {
        fprintf(stderr, "seam_bench: served ioctl failed\n");
        return 1;
    }
    print("seam_ioctl_roundtrip", served, ref);
    pid_t server = start_handsim(root);
    if (server < 0) {
        fprintf(stderr, "seam_bench: handsim did not start\n");
        return 1;
    }
    int status = 0;
    double logged = log_served(n), log_ref = log_reference(n);
    if (logged < 0) {
        fprintf(stderr, "seam_bench: logger records lost\n");
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        return 1;
    }
    print("seam_log_record", logged, log_ref);

    /* Records of 200 bytes (priority, "BENCH", 192 bytes of text and the
     * NULs) from 1, 2 and 4 writers: records/s, the first against a bare
     * socket taking the same records, the others against one writer. */
    double one = -1;
    for (int writers : {1, 2, 4}) {
        double cpu0 = cpu_us(server);
        double us = log_served(n * 2, 192, writers);
        double cpu1 = cpu_us(server);
        if (us <= 0) {
            fprintf(stderr, "seam_bench: logger records lost with %d writers\n", writers);
            status = 1;
            break;
        }
        double rate = 1e6 / us;
        char name[48];
        snprintf(name, sizeof name, "seam_log_writers_%d", writers);
        double ref = writers == 1 ? 1e6 / log_reference(n * 2, 192) : one;
        printf("%s: %.0f records/s (%.0f records/s reference, ratio %.2f)\n", name, rate, ref, rate / ref);
        /* Not a figure: where the time goes, for the log. */
        if (cpu0 >= 0 && cpu1 >= 0)
            fprintf(stderr, "handsim's serving thread used %.2f us of CPU per record (%s)\n",
                    (cpu1 - cpu0) / ((n * 2) / writers * writers), name);
        if (writers == 1) one = rate;
    }
    kill(server, SIGTERM);
    int st;
    waitpid(server, &st, 0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}
