/* run_test.cpp -- `make run` (scripts/run.sh): the simulated handset comes up
 * with its programs and the viewer, and Ctrl-C stops all of it; so do
 * SIGTERM, SIGHUP and the end of the script's output's reader. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <string>

#include "tests/support/simfixture.h"

namespace {

/* Reads from fd into out until it contains text or the pipe closes; at most
 * timeout_ms in all (real time: this waits on a script, not on the handset). */
bool read_until(int fd, std::string& out, const std::string& text, int timeout_ms) {
    for (int waited = 0; out.find(text) == std::string::npos;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (waited >= timeout_ms) return false;
        int r = poll(&p, 1, 200);
        waited += 200;
        if (r <= 0) continue;
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return out.find(text) != std::string::npos;
        out.append(buf, (size_t)n);
    }
    return true;
}

/* Starts scripts/run.sh on a new build folder (*build, its bin a link to
 * the real one) in a process group of its own (signalled as a terminal's
 * Ctrl-C would), its output and errors into a pipe whose reading end goes
 * to *out; this process becomes the subreaper of whatever it leaves
 * behind. -1 when it cannot start. */
pid_t start_run_script(std::string* build_dir, int* out) {
    const std::string build = *build_dir = simtest::make_temp_dir("hwrun-");
    if (build.empty() || symlink(HW_BIN_DIR, (build + "/bin").c_str()) != 0) return -1;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(p[1], 1);
        dup2(p[1], 2);
        setenv("HANDSET_HTTP_PORT", "0", 1);
        execl("/bin/bash", "bash", HW_SOURCE_DIR "/scripts/run.sh", build.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(p[1]);
    setpgid(pid, pid);
    *out = p[0];
    return pid;
}

/* Nothing the script started is left behind, in its group or in the
 * sessions of its children: orphans come to this process (the subreaper)
 * and are reaped here as they end; one that has not ended within 10 s is
 * left behind. */
bool everything_reaped() {
    for (int i = 0; i < 1000; i++) {
        pid_t r;
        while ((r = waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        if (r < 0 && errno == ECHILD) return true;
        usleep(10000);
    }
    return false;
}

}  // namespace

TEST(MakeRun, StartsTheHandsetAndCtrlCStopsEverything) {
    std::string build;
    int out = -1;
    pid_t pid = start_run_script(&build, &out);
    ASSERT_GT(pid, 0) << strerror(errno);

    std::string text;
    struct stat st;
    bool up = read_until(out, text, "Ctrl-C stops everything.", 60000);
    EXPECT_TRUE(up) << text;
    std::string expected = access((std::string(HW_BIN_DIR) + "/hwcheck").c_str(), X_OK) == 0
                               ? "hwcheck"
                               : "hwdemo";
    EXPECT_NE(text.find("running:"), std::string::npos) << text;
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    bool sandbox = simtest::run_status({std::string(HW_BIN_DIR) + "/hwsandbox", "--check"}) == 0;
    EXPECT_NE(text.find(sandbox ? "own user, mount and PID namespaces" : "UNSANDBOXED"),
              std::string::npos)
        << text;

    size_t at = text.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << text;
    int port = atoi(text.c_str() + at + 17);
    ASSERT_GT(port, 0) << text;
    if (up) {
        /* The address printed carries the viewer's token: it opens the page
         * and sets the cookie the page's own requests carry; without it the
         * viewer answers nothing. */
        std::string url = text.substr(at + 17, text.find('\n', at) - at - 17);
        size_t slash = url.find('/');
        ASSERT_NE(slash, std::string::npos) << url;
        std::string page = url.substr(slash);
        const std::string token = simtest::slurp(build + "/run/root/.handsim/viewer-token");
        EXPECT_EQ(page, "/?token=" + token.substr(0, token.find('\n'))) << text;
        httplib::Client cli("127.0.0.1", port);
        EXPECT_EQ(cli.Get("/state")->status, 403);
        auto first = cli.Get(page);
        ASSERT_TRUE(first) << "viewer not answering on " << port;
        EXPECT_EQ(first->status, 200);
        std::string cookie = first->get_header_value("Set-Cookie");
        cookie = cookie.substr(0, cookie.find(';'));
        cli.set_default_headers({{"Cookie", cookie}});
        auto st = cli.Get("/state");
        ASSERT_TRUE(st);
        EXPECT_EQ(st->status, 200);
        /* The magnetometer is on, so magd's records reach the orientation
         * panel. */
        std::string mag;
        const bool magd = access((std::string(HW_BIN_DIR) + "/magd").c_str(), X_OK) == 0;
        for (int i = 0; i < 200; i++) {
            auto m = cli.Get("/mag");
            mag = m ? m->body : "";
            if (mag.find("\"enabled\":true") != std::string::npos &&
                (!magd || mag.find("\"records\":0,") == std::string::npos))
                break;
            usleep(100000);
        }
        EXPECT_NE(mag.find("\"enabled\":true"), std::string::npos) << mag;
        if (magd) {
            EXPECT_EQ(mag.find("\"records\":0,"), std::string::npos) << "magd's records: " << mag;
        }
    }

    /* A second `make run` on the same build leaves the running handset alone. */
    std::string second_out;
    int second_status = simtest::run_status(
        {"/usr/bin/env", "HANDSET_HTTP_PORT=0", "bash", HW_SOURCE_DIR "/scripts/run.sh", build}, &second_out);
    EXPECT_EQ(second_status, 1) << second_out;
    EXPECT_NE(second_out.find("already running"), std::string::npos) << second_out;
    EXPECT_EQ(stat((build + "/run/root/.handsim/ready").c_str(), &st), 0) << "still served";

    const std::string root = build + "/run/root";
    const std::string handsim = std::string(HW_BIN_DIR) + "/handsim";
    auto verb = [&](std::vector<std::string> args) {
        args.insert(args.begin(), handsim);
        args.push_back("--root");
        args.push_back(root);
        return simtest::run_status(args);
    };

    /* A power-off is reported with the way back; the restart starts the
     * main program again. */
    ASSERT_EQ(verb({"power", "poweroff", "1"}), 0);
    EXPECT_TRUE(read_until(out, text, "(or the viewer's Restart button)", 20000)) << text;
    EXPECT_NE(text.find("handset powered off (poweroff pid="), std::string::npos) << text;
    EXPECT_NE(text.find("handsim restart --root " + root), std::string::npos) << text;
    ASSERT_EQ(verb({"restart"}), 0);
    EXPECT_TRUE(read_until(out, text, "handset powered on: " + expected + " started again", 20000))
        << text;

    /* Kernel messages tabulo has read are in its file after Ctrl-C: the
     * terminal's SIGINT reaches the script only, which stops the programs
     * (tabulo flushes) before the simulator. */
    const bool tabulo = access((std::string(HW_BIN_DIR) + "/tabulo").c_str(), X_OK) == 0;
    auto kernel_file = [&]() -> std::string {
        std::string logroot = root + "/sdcard/tabulo";
        std::string all;
        if (DIR* d = opendir(logroot.c_str())) {
            while (struct dirent* e = readdir(d)) {
                if (strncmp(e->d_name, "20", 2) != 0) continue;
                std::string kdir = logroot + "/" + e->d_name + "/kernel";
                if (DIR* k = opendir(kdir.c_str())) {
                    while (struct dirent* f = readdir(k))
                        if (f->d_name[0] != '.') all += simtest::slurp(kdir + "/" + f->d_name);
                    closedir(k);
                }
            }
            closedir(d);
        }
        return all;
    };
    if (tabulo) {
        /* The worker is reading once its banner is in the file. */
        bool reading = false;
        for (int i = 0; i < 600 && !reading; i++) {
            reading = kernel_file().find("============") != std::string::npos;
            if (!reading) usleep(50000);
        }
        ASSERT_TRUE(reading) << simtest::slurp(build + "/run/tabulo.log");
        for (int i = 0; i < 20; i++) ASSERT_EQ(verb({"kmsg", "ctrl-c line " + std::to_string(i) + "."}), 0);
        usleep(500000);   /* as a user would, after the last one: tabulo reads them */
    }

    kill(-pid, SIGINT);
    EXPECT_TRUE(read_until(out, text, "stopped", 60000)) << text;
    if (tabulo) {
        std::string kernel = kernel_file();
        for (int i = 0; i < 20; i++)
            EXPECT_NE(kernel.find("ctrl-c line " + std::to_string(i) + "."), std::string::npos)
                << i << ":\n" << kernel;
        std::string tlog = simtest::slurp(build + "/run/tabulo.log");
        EXPECT_EQ(tlog.find("restarting"), std::string::npos) << tlog;
    }
    if (access((std::string(HW_BIN_DIR) + "/magd").c_str(), X_OK) == 0) {
        std::string mlog = simtest::slurp(build + "/run/magd.log");
        EXPECT_EQ(mlog.find("Error"), std::string::npos) << "magd outlived the simulator:\n" << mlog;
    }
    int status = -1;
    waitpid(pid, &status, 0);
    close(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(stat((build + "/run/root/.handsim/ctl").c_str(), &st), 0)
        << "handsim has stopped serving";
    EXPECT_TRUE(everything_reaped()) << "a process started by run.sh is still running";
    simtest::remove_tree(build);
}

namespace {

/* How the script's run ends: its output's reader goes away, with or
 * without a signal after it (Ctrl-C on `make run | tee run.log` ends tee as
 * well), or a signal alone. */
struct StopCase {
    const char* name;
    bool close_output;
    int signal;   /* 0: none */
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class MakeRunStops : public ::testing::TestWithParam<StopCase> {};

/* True when nothing listens on the port any more. */
bool port_free(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(fd);
    return refused;
}

}  // namespace

TEST_P(MakeRunStops, NothingIsLeftRunning) {
    const StopCase& c = GetParam();
    std::string build;
    int out = -1;
    pid_t pid = start_run_script(&build, &out);
    ASSERT_GT(pid, 0) << strerror(errno);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);

    std::string text;
    ASSERT_TRUE(read_until(out, text, "Ctrl-C stops everything.", 60000)) << text;
    size_t at = text.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << text;
    int port = atoi(text.c_str() + at + 17);
    ASSERT_GT(port, 0) << text;
    EXPECT_FALSE(port_free(port)) << "the viewer is not listening on " << port;

    if (c.close_output) close(out);
    if (c.signal) kill(-pid, c.signal);
    struct pollfd p = {pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 60000), 1) << "run.sh did not end";
    int status = -1;
    waitpid(pid, &status, 0);
    close(pidfd);
    if (!c.close_output) close(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "run.sh ended with " << (WIFSIGNALED(status) ? "signal " : "status ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    EXPECT_TRUE(everything_reaped()) << "a process started by run.sh is still running";
    EXPECT_TRUE(port_free(port)) << "port " << port << " is still held";
    simtest::remove_tree(build);
}

INSTANTIATE_TEST_SUITE_P(Ends, MakeRunStops,
                         ::testing::Values(StopCase{"OutputClosed", true, 0},
                                           StopCase{"OutputClosedThenCtrlC", true, SIGINT},
                                           StopCase{"Term", false, SIGTERM},
                                           StopCase{"HangUp", false, SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });
