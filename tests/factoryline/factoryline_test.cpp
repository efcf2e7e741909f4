/* factoryline_test.cpp -- a small line: each handset fails exactly the
 * results of the faults drawn for it (handsets.csv), every record and
 * results table is collected and the report counts the line; Ctrl-C stops
 * every handset the line started. */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/poll.h"
#include "tests/support/simfixture.h"

namespace {

namespace fs = std::filesystem;

class FactoryLine : public ::testing::Test {
  protected:
    /* A fixture only to run the line from (it serves no handset itself). */
    static simtest::SimOptions no_server() {
        simtest::SimOptions o;
        o.start = false;
        return o;
    }
    std::string dir;
    void SetUp() override {
        dir = simtest::make_temp_dir("factoryline-");
        ASSERT_FALSE(dir.empty());
        /* The FM receiver hears too little (both FM results fail) and the card
         * slot is empty (both memory card results fail): items the operator
         * judges or that fail by themselves, nothing else touched. */
        std::ofstream(dir + "/faults") << "# the line's faults\n"
                                          "0.5 fm.rssi = -106\n"
                                          "\n"
                                          "0.5   sdcard.partition = none   # no card\n";
    }
    void TearDown() override {
        if (!HasFailure()) simtest::remove_tree(dir);
    }
    static std::vector<std::vector<std::string>> csv_rows(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::vector<std::string>> rows;
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> cells;
            std::stringstream s(line);
            for (std::string c; std::getline(s, c, ',');) cells.push_back(c);
            if (!line.empty() && line.back() == ',') cells.push_back("");
            rows.push_back(cells);
        }
        return rows;
    }
};

TEST_F(FactoryLine, EachHandsetFailsExactlyItsDrawnFaults) {
    simtest::SimFixture none(no_server());
    auto r = none.run({simtest::SimFixture::bin("factoryline"), "--handsets", "4", "--jobs", "4", "--faults",
                       dir + "/faults", "--out", dir + "/line", "--seed", "7"},
                      240000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rows = csv_rows(dir + "/line/handsets.csv");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"handset", "serial", "faults", "verdict", "failed_steps"}));
    const std::map<std::string, std::set<int>> fails = {{"fm.rssi=-106", {15, 37}}, {"sdcard.partition=none", {7, 29}}};
    std::set<std::string> drawn;
    for (size_t i = 1; i < rows.size(); i++) {
        ASSERT_EQ(rows[i].size(), 5u);
        std::set<int> expect;
        std::stringstream f(rows[i][2]);
        for (std::string name; std::getline(f, name, ';');) {
            ASSERT_TRUE(fails.count(name)) << name;
            expect.insert(fails.at(name).begin(), fails.at(name).end());
        }
        drawn.insert(rows[i][2]);
        std::set<int> got;
        std::stringstream s(rows[i][4]);
        for (std::string n; std::getline(s, n, ';');) got.insert(std::stoi(n));
        EXPECT_EQ(got, expect) << "handset " << rows[i][0] << " " << rows[i][2] << "\n" << r.err;
        EXPECT_EQ(rows[i][3], expect.empty() ? "PASS" : "FAIL");
        EXPECT_TRUE(fs::exists(dir + "/line/results/" + rows[i][1] + ".db"));
    }
    /* The seed gives this line a sound handset and a broken one at least. */
    EXPECT_TRUE(drawn.count("")) << r.out;
    EXPECT_GT(drawn.size(), 1u) << r.out;

    int records = 0;
    for (auto& e : fs::directory_iterator(dir + "/line/records")) records += e.path().extension() == ".jsonl";
    EXPECT_EQ(records, 4);
    std::string summary = simtest::slurp(dir + "/line/report/summary.json");
    EXPECT_NE(summary.find("\"handsets\": 4"), std::string::npos) << summary;
    EXPECT_TRUE(fs::exists(dir + "/line/report/index.html"));
    EXPECT_NE(r.err.find("4/4 done, 0 running"), std::string::npos) << r.err;
}

/* A faults file the line cannot use stops it before any handset starts,
 * naming the line or the value. */
TEST_F(FactoryLine, BadFaultsFileIsRefusedUpFront) {
    struct Case {
        std::string text, says;
    } cases[] = {
        {"0.5 fm.rssi -106\n", "faults:1: expected"},
        {"# fine\n1.5 fm.rssi = -106\n", "faults:2: expected"},
        {"x fm.rssi = -106\n", "faults:1: expected"},
        {"0.5 = -106\n", "faults:1: expected"},
        {"0.5 fm.rsi = -106\n", "unknown scenario value 'fm.rsi'"},
    };
    simtest::SimFixture none(no_server());
    for (const Case& c : cases) {
        std::ofstream(dir + "/faults") << c.text;
        simtest::remove_tree(dir + "/line");
        auto r = none.run({simtest::SimFixture::bin("factoryline"), "--handsets", "2", "--faults", dir + "/faults",
                           "--out", dir + "/line"});
        EXPECT_EQ(r.status, 2) << c.text;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.text << r.err;
        EXPECT_FALSE(fs::exists(dir + "/line/handsets/001")) << c.text;
    }
}

/* Run directly, not through the fixture's runner: that one ends whatever a
 * program leaves behind when it exits, and this test is about what the line
 * itself stops. */
TEST_F(FactoryLine, CtrlCStopsEveryHandsetItStarted) {
    const std::string program = simtest::SimFixture::bin("factoryline"), faults = dir + "/faults",
                      out = dir + "/line", log = dir + "/factoryline.log";
    const char* argv[] = {program.c_str(), "--handsets", "6", "--jobs", "2", "--faults", faults.c_str(),
                          "--out", out.c_str(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
        unsetenv("HANDSET_ROOT");
        execv(argv[0], const_cast<char**>(argv));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    /* Whatever happens below, the line is not left running. */
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGINT);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{pid};
    auto output = [&] { return simtest::slurp(log); };
    /* Both first handsets served and their programs running. */
    const std::string h1 = dir + "/line/handsets/001", h2 = dir + "/line/handsets/002";
    ASSERT_TRUE(simtest::eventually([&] {
        return fs::exists(h1 + "/root/.handsim/ready") && fs::exists(h2 + "/root/.handsim/ready") &&
               fs::exists(h1 + "/operator.log") && fs::exists(h2 + "/operator.log");
    }, 30000)) << output();
    kill(pid, SIGINT);
    int status = -1;
    ASSERT_TRUE(simtest::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000)) << output();
    reap.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << output();
    /* No process of this line's roots is left: the simulators and the
     * operators name a root on their command line, the programs in their
     * environment. */
    for (auto& e : fs::directory_iterator("/proc")) {
        for (const char* what : {"/cmdline", "/environ"}) {
            std::string text = simtest::slurp(e.path().string() + what);
            EXPECT_EQ(text.find(dir + "/line/handsets/"), std::string::npos) << e.path() << what;
        }
    }
    EXPECT_FALSE(fs::exists(dir + "/line/handsets/003")) << "no handset started after Ctrl-C";
}

}  // namespace
