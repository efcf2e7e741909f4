/* run_test.cpp -- `make run` (scripts/run.sh): the simulated handset comes up
 * with its programs and the viewer, and Ctrl-C stops all of it. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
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

}  // namespace

TEST(MakeRun, StartsTheHandsetAndCtrlCStopsEverything) {
    std::string build = simtest::make_temp_dir("hwrun-");
    ASSERT_FALSE(build.empty()) << strerror(errno);
    ASSERT_EQ(symlink(HW_BIN_DIR, (build + "/bin").c_str()), 0);

    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1);   /* the group's orphans are reaped here */
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);   /* its own group, signalled as a terminal's Ctrl-C would */
        dup2(out[1], 1);
        dup2(out[1], 2);
        setenv("HANDSET_HTTP_PORT", "0", 1);
        execl("/bin/bash", "bash", HW_SOURCE_DIR "/scripts/run.sh", build.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    setpgid(pid, pid);

    std::string text;
    struct stat st;
    bool up = read_until(out[0], text, "Ctrl-C stops everything.", 60000);
    EXPECT_TRUE(up) << text;
    std::string expected = access((std::string(HW_BIN_DIR) + "/hwcheck").c_str(), X_OK) == 0
                               ? "hwcheck"
                               : "hwdemo";
    EXPECT_NE(text.find("running:"), std::string::npos) << text;
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    bool sandbox = system((std::string(HW_BIN_DIR) + "/hwsandbox --check >/dev/null").c_str()) == 0;
    EXPECT_NE(text.find(sandbox ? "own user, mount and PID namespaces" : "UNSANDBOXED"),
              std::string::npos)
        << text;

    size_t at = text.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << text;
    int port = atoi(text.c_str() + at + 17);
    ASSERT_GT(port, 0) << text;
    if (up) {
        httplib::Client cli("127.0.0.1", port);
        auto st = cli.Get("/state");
        ASSERT_TRUE(st) << "viewer not answering on " << port;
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
    std::string cmd = "HANDSET_HTTP_PORT=0 bash " HW_SOURCE_DIR "/scripts/run.sh " + build + " 2>&1";
    FILE* second = popen(cmd.c_str(), "r");
    ASSERT_NE(second, nullptr);
    std::string second_out;
    char line[512];
    while (fgets(line, sizeof line, second)) second_out += line;
    int second_status = pclose(second);
    EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 1) << second_out;
    EXPECT_NE(second_out.find("already running"), std::string::npos) << second_out;
    EXPECT_EQ(stat((build + "/run/root/.handsim/ready").c_str(), &st), 0) << "still served";

    const std::string root = build + "/run/root";
    const std::string handsim = std::string(HW_BIN_DIR) + "/handsim";
    auto verb = [&](const std::string& args) {
        return system((handsim + " " + args + " --root " + root + " >/dev/null 2>&1").c_str());
    };

    /* A power-off is reported with the way back; the restart starts the
     * main program again. */
    ASSERT_EQ(verb("power poweroff 1"), 0);
    EXPECT_TRUE(read_until(out[0], text, "(or the viewer's Restart button)", 20000)) << text;
    EXPECT_NE(text.find("handset powered off (poweroff pid="), std::string::npos) << text;
    EXPECT_NE(text.find("handsim restart --root " + root), std::string::npos) << text;
    ASSERT_EQ(verb("restart"), 0);
    EXPECT_TRUE(read_until(out[0], text, "handset powered on: " + expected + " started again", 20000))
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
        for (int i = 0; i < 20; i++) ASSERT_EQ(verb("kmsg 'ctrl-c line " + std::to_string(i) + ".'"), 0);
        usleep(500000);   /* as a user would, after the last one: tabulo reads them */
    }

    kill(-pid, SIGINT);
    EXPECT_TRUE(read_until(out[0], text, "stopped", 60000)) << text;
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
    close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(stat((build + "/run/root/.handsim/ctl").c_str(), &st), 0)
        << "handsim has stopped serving";
    /* Nothing the script started is left behind, in its group or in the
     * sessions of its children. Orphans come to this process (a subreaper,
     * set before the fork) and are reaped here as they end; one that has not
     * ended within 10 s is left behind. */
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; i++) {
        pid_t r;
        while ((r = waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        gone = r < 0 && errno == ECHILD;
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone) << "a process started by run.sh is still running";
    simtest::remove_tree(build);
}
