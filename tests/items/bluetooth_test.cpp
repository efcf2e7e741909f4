/* The Bluetooth item end to end: the warm-up scan at start-up, the scan in
 * a child process, the device list on screen, the stack's failures, and no
 * scan child left behind after the item or after the program. */
#include "tests/items/itemfix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace itemtest;

namespace {

const char* const kBt = "- 蓝牙";
const int kBtIndex = 16;
/* The 3-second limit of the stack's start includes the set-up tools (a
 * dozen short processes): at a higher time scale a sanitizer build on a
 * busy machine cannot run them within the real time left. */
/* A sanitizer build runs every one of those processes several times
 * slower: handset time runs at half speed there, so the stack's limits (3 s
 * start, 15 s warm-up scan) stay within reach on a loaded machine. */
#if defined(__SANITIZE_ADDRESS__)
constexpr double kSlow = 0.5;
#else
constexpr double kSlow = 1;
#endif
constexpr double kScale = 3 * kSlow;

/* Host pids of the processes that logged text (the pid column of the log). */
std::vector<int> pids_logging(const std::string& log, const std::string& text) {
    std::vector<int> pids;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) == std::string::npos) continue;
        std::istringstream f(line);
        std::string date, time;
        int pid = 0;
        if (f >> date >> time >> pid) pids.push_back(pid);
    }
    return pids;
}

/* The state letter of a process ('R', 'S', 'Z' ...), or 0 when it is gone. */
char proc_state(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return 0;
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() ? stat[p + 2] : 0;
}

/* Processes whose parent is pid. */
std::vector<int> children_of(int pid) {
    std::vector<int> out;
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int c;
    while (f >> c) out.push_back(c);
    return out;
}

}  // namespace

/* The item's own fixture. NoScanChildOutlivesTheProgram runs the PC
 * build's hwcheck itself, outside the sandbox, so it is the one case of the
 * item not run with the armhf programs. */
class BtItem : public ItemTest {};

struct ListCase {
    const char* name;
    const char* devices;     /* bt.devices */
    const char* count_text;  /* row 5 */
    const char* addr;        /* row 6 in green, "" when none */
    const char* dev_name;    /* row 7 in white */
    int result;
};

class BtList : public ItemTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(BtList, ShowsWhatTheScanFound) {
    const ListCase& c = GetParam();
    /* A short inquiry keeps the empty case's two scans quick. */
    /* The result screen shows for one handset second before the menu comes
     * back: it is read from the display's history once the item has ended. */
    boot({std::string("bt.devices = ") + c.devices, "bt.discovery_s = 2", "fb.history = 4"}, kSlow);
    launch();
    open_item(kBt);
    ASSERT_TRUE(wait_item_ended(60)) << sim->log("FACTORY");
    EXPECT_EQ(row(kBtIndex), c.result);
    long end = item_end_pan();
    ASSERT_GE(end, 1) << "the item's pages were not kept";
    shot::Image img = screen_of_pan(end);
    EXPECT_TRUE(shows_at(img, 0, 49, kBt, TITLE_TEXT));
    EXPECT_TRUE(shows(img, 2, 0, "本机蓝牙地址:", WHITE));
    EXPECT_TRUE(shows(img, 3, 0, "40:45:DA:00:12:34", WHITE));
    EXPECT_TRUE(shows(img, 5, 0, c.count_text, WHITE));
    bool found = *c.addr != 0;
    if (found) {
        EXPECT_TRUE(shows(img, 6, 0, std::string(c.addr) + " :", GREEN));
        EXPECT_TRUE(shows(img, 7, 0, c.dev_name, WHITE));
        EXPECT_TRUE(shows(img, 8, 0, "测试成功!", GREEN));
    } else {
        EXPECT_TRUE(shows(img, 6, 0, "测试失败!", RED));
    }
    /* The warm-up scan at start-up, then one scan by the item, or two when
     * the first found nothing. */
    EXPECT_EQ(count("The child process id is"), found ? 2 : 3) << sim->log("FACTORY") << prog->output();
    EXPECT_EQ(count("Start Discovery"), found ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, BtList,
    ::testing::Values(
        ListCase{"one", "40:45:DA:10:20:30=Vantorix-Tester", "1 device", "40:45:DA:10:20:30",
                 "Vantorix-Tester", 2},
        /* The first device found cancels the discovery: one in the list. */
        ListCase{"several", "11:22:33:44:55:66=Alpha;22:33:44:55:66:77=Beta;33:44:55:66:77:88=Gamma",
                 "1 device", "11:22:33:44:55:66", "Alpha", 2},
        /* A device that gives no name is listed under the parser's word. */
        ListCase{"no_name", "AA:BB:CC:DD:EE:0F", "1 device", "AA:BB:CC:DD:EE:0F", "unkown", 2},
        ListCase{"none", "", "0 device", "", "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

/* A stack that fails or never answers: the child still reports, the item
 * fails for lack of devices. */
struct StackFault {
    const char* name;
    std::vector<std::string> scenario;
    const char* logged;   /* what the child logs on the way */
};

class BtStackFault : public ItemTest, public ::testing::WithParamInterface<StackFault> {};

TEST_P(BtStackFault, ItemFails) {
    const StackFault& c = GetParam();
    boot(c.scenario, kScale);
    launch();
    open_item(kBt);
    ASSERT_TRUE(wait_item_ended(60)) << sim->log("FACTORY");
    EXPECT_EQ(row(kBtIndex), 1);
    EXPECT_GE(count(c.logged), 1) << sim->log("FACTORY");
    EXPECT_EQ(count("Read : "), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BtStackFault,
    ::testing::Values(
        StackFault{"no_device", {"bt.fault = load"}, "HAL failed to initialize"},
        StackFault{"init", {"bt.fault = init"}, "Failed to initialize"},
        StackFault{"enable", {"bt.fault = enable"}, "HAL REQUEST FAILED status : 2 (BT_STATUS_NOT_READY)"},
        StackFault{"adapter_silent", {"bt.fault = silent"}, "open_bluetooth: timeout, kill thread"},
        StackFault{"endless_discovery", {"bt.devices = ", "bt.discovery_s = 60"},
                   "get_device_name: timeout, kill thread"}),
    [](const auto& info) { return std::string(info.param.name); });

/* An automatic run found a device and stopped at its first item; the device
 * has gone since. The item run on its own scans for itself: the run's
 * device is not its result. */
TEST_F(BtItem, DevicesOfAnAutomaticRunThatStoppedEarlyAreNotListed) {
    boot({"bt.devices = 40:45:DA:10:20:30=Tester", "bt.discovery_s = 2", "fb.history = 4"}, kSlow);
    launch();
    start_auto_run();
    ASSERT_TRUE(logged("Read : device:", 1, 60)) << sim->log("FACTORY");
    /* The first item fails and the run stops ("返回" is off in a run, so
     * the fixture's softkey() cannot wait for the bar). */
    ASSERT_TRUE(logged("[ui_wait_softkey]: 成功|失败|")) << sim->log("FACTORY");
    int mark = menu_mark();
    key(SOFT_FAIL);
    ASSERT_TRUE(logged("[auto_test] - 软件版本信息 result = 1")) << sim->log("FACTORY");
    ASSERT_TRUE(logged("[main] \n", mark + 1));
    ASSERT_TRUE(wait_title("- PCBA测试"));
    ASSERT_TRUE(back_to_top_menu());
    ASSERT_TRUE(sim->set("bt.devices", ""));
    open_item(kBt);
    ASSERT_TRUE(wait_item_ended(60)) << sim->log("FACTORY");
    EXPECT_EQ(row(kBtIndex), 1);
    long end = item_end_pan();
    ASSERT_GE(end, 1);
    EXPECT_TRUE(shows(screen_of_pan(end), 5, 0, "0 device", WHITE));
    EXPECT_EQ(count("Start Discovery"), 3);   /* the run's scan, then the item's two */
}

/* A stack stuck for good in the warm-up scan (its worker cannot even be
 * signalled): the scan kills its child, and the item's own scan works. */
TEST_F(BtItem, StuckScanChildIsKilled) {
    boot({"bt.fault = hang"}, kScale);
    launch();
    ASSERT_TRUE(logged("ENABLE BT")) << sim->log("FACTORY");
    sim->set("bt.fault", "none");
    ASSERT_TRUE(logged("does not answer, kill it", 1, 30)) << sim->log("FACTORY");
    ASSERT_TRUE(logged("Read : "));
    open_item(kBt);
    ASSERT_TRUE(wait_item_ended(60)) << sim->log("FACTORY");
    EXPECT_EQ(row(kBtIndex), 2);
}

/* Every scan child was reaped once the item returned: none is left, not
 * even as a zombie. */
TEST_F(BtItem, NoScanChildLeftAfterTheItem) {
    boot({}, kScale);
    launch();
    open_item(kBt);
    ASSERT_TRUE(wait_item_ended(60)) << sim->log("FACTORY");
    EXPECT_EQ(row(kBtIndex), 2);
    std::string log = sim->log("FACTORY");
    std::vector<int> kids = pids_logging(log, "The child process id is");
    std::vector<int> parent = pids_logging(log, "The main process id is");
    ASSERT_GE(kids.size(), 2u);   /* the warm-up and the item's scans */
    ASSERT_FALSE(parent.empty());
    for (int pid : kids) EXPECT_EQ(proc_state(pid), 0) << "scan child " << pid << " still there";
    EXPECT_TRUE(children_of(parent[0]).empty());
}

/* hwcheck is killed while its warm-up scan child runs (the child would
 * sleep for seconds more): the child ends with it. hwcheck runs outside the
 * test sandbox here, because the sandbox ends whatever a program leaves
 * behind in its namespace and would hide a child that outlives it. */
TEST_F(BtItem, NoScanChildOutlivesTheProgram) {
    boot({}, kSlow);
    pid_t pid = fork();
    if (pid == 0) {
        std::string root = "HANDSET_ROOT=" + sim->root();
        char* const env[] = {const_cast<char*>(root.c_str()), const_cast<char*>("HANDSET_TIME_SCALE=1"),
                             nullptr};
        int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        std::string bin = simtest::SimFixture::bin("hwcheck");
        execle(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr), env);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    bool started = logged("The child process id is");
    std::vector<int> kids = pids_logging(sim->log("FACTORY"), "The child process id is");
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(started) << sim->log("FACTORY");
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(count("Read : "), 0);   /* it was still scanning */
    int child = kids[0];
    char state = 'R';
    for (int i = 0; i < 200 && state != 0 && state != 'Z'; i++) {
        usleep(10000);
        state = proc_state(child);
    }
    EXPECT_TRUE(state == 0 || state == 'Z') << "scan child " << child << " state " << state;
}
