/* The Bluetooth snoop switch and the packet-capture child on a temporary
 * root: bt_stack.conf rewriting, the bt worker by storage, reload, and the
 * capture tool (handsim's, linked into the root) started, stopped and reaped. */
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "tabulo/modem.h"
#include "tests/tabulo/unit_support.h"
#include "tests/tabulo/wait_support.h"

namespace {

/* Waits up to 30 s (real time), polling every 10 ms. */
bool eventually(const std::function<bool()>& pred) { return tabtest::eventually(pred, 30000, 10); }

// Checks how the daemon switches Bluetooth snooping through bt_stack.conf and how it runs the
// packet-capture child. The rewriting is tested first as a pure text function, then through the
// file, the worker and reload. Workers run in a second thread because they block while logging is
// on: a test waits for the running flag, looks at the files, sets g_daemon.state to STATE_DISABLED
// and joins. BtSnoop prepares the daemon's global state for card or internal storage, and Capture
// adds the linked tool and a check for leftover children.
const char kConf[] =
    "# stack\n"
    "TraceConf=true\n"
    "BtSnoopLogOutput=false\n"
    "BtSnoopFileName=/sdcard/btsnoop_hci.log\n"
    "TRC_BTM=2\n";

// memcpy() allows an offset that is not aligned for a 32-bit read. The value is in host byte
// order, and at + 4 must lie within the string.
uint32_t u32_at(const std::string& s, size_t at) {
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

/* Whole packet records after the 24-byte pcap header; -1 when a record's
 * two lengths differ. */
int pcap_records(const std::string& cap, size_t* end) {
    size_t at = 24;
    int records = 0;
    while (at + 16 <= cap.size()) {
        // Each record starts with a 16-byte header whose last two fields are the stored length, at
        // offset 8, and the length on the wire, at 12. Two 60-byte packets thus end at 24 + 2 * 76
        // = 176.
        uint32_t incl = u32_at(cap, at + 8);
        if (incl != u32_at(cap, at + 12)) return -1;
        // The tool may still be writing, so a record cut by the end of the file is not counted,
        // and end stays at its start. A file shorter than its header gives 0 records.
        if (at + 16 + incl > cap.size()) break;
        at += 16 + incl;
        records++;
    }
    *end = at;
    return records;
}

TEST(BtConfRewrite, ReplacesOnlyTheSnoopKeys) {
    // The key's text begins at byte 308 of this line (8 + 300), far from the line's start.
    const std::string long_line = "Comment=" + std::string(300, 'x') + "BtSnoopLogOutput=false\n";
    const struct {
        std::string in;
        const char* value;
        const char* dir;
        std::string out;
    } cases[] = {
        {kConf, "true", "/storage/sdcard0/tabulo/D/bt/",
         "# stack\nTraceConf=true\nBtSnoopLogOutput=true\n"
         "BtSnoopFileName=/storage/sdcard0/tabulo/D/bt/\nTRC_BTM=2\n"},
        /* Off without a directory keeps the file name. */
        {kConf, "false", nullptr, kConf},
        /* A key inside a longer line is not a key; lines past 128 bytes stay whole. */
        {long_line + "BtSnoopLogOutput=true\n", "false", nullptr, long_line + "BtSnoopLogOutput=false\n"},
        /* The last line without its newline: replaced lines end in one. */
        {"A=1\nBtSnoopLogOutput=false", "true", nullptr, "A=1\nBtSnoopLogOutput=true\n"},
        {"A=1\nB=2", "true", nullptr, "A=1\nB=2"},
        {"", "true", nullptr, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(bt_conf_rewrite(c.in, c.value, c.dir), c.out) << c.in;
}

class BtSnoop : public TabuloRoot {
  protected:
    void entries(const std::vector<std::string>& names) {
        for (const std::string& n : names) {
            std::string line = "stream\t" + n + "\ton\t0\t3\n";
            ASSERT_EQ(parse_5_entries(line.data()), 0);
        }
    }
    LogEntry* entry(const std::string& name) { return tabtest::stream_entry(name); }
    void on_card() {
        snprintf(g_daemon.external_root, sizeof g_daemon.external_root, "/mnt/ext");
        snprintf(g_daemon.external_dir, sizeof g_daemon.external_dir, "/mnt/ext/tabulo");
        g_daemon.current_logpath = g_daemon.external_dir;
        snprintf(g_daemon.log_dir_name, sizeof g_daemon.log_dir_name, "2026-12-21-10-00-00");
        std::filesystem::create_directories(host("/mnt/ext/tabulo/2026-12-21-10-00-00"));
    }
    void internal() {
        g_daemon.current_logpath = INTERNAL_LOGPATH;
        snprintf(g_daemon.log_dir_name, sizeof g_daemon.log_dir_name, "2026-12-21-10-00-00");
        std::filesystem::create_directories(host("/sdcard/tabulo/2026-12-21-10-00-00"));
    }
};

TEST_F(BtSnoop, MissingOrLongConfiguration) {
    /* Missing: reported, nothing created. */
    EXPECT_EQ(operate_bt_status("true", "/x/"), -1);
    EXPECT_FALSE(exists("/data/misc/bluedroid/bt_stack.conf"));

    /* Longer than any fixed working text: kept whole, replaced atomically. */
    std::string text = kConf;
    // The added lines have 48 characters plus the digits of their number, 10090 bytes in all,
    // which is well past the 8000 checked below.
    for (int i = 0; i < 200; i++) text += "Option" + std::to_string(i) + "=" + std::string(40, 'v') + "\n";
    put(BT_STACK_CONF, text);
    ASSERT_EQ(operate_bt_status("true", "/dir/"), 0);
    // The rewriting itself is covered by the test above, so its result serves as the expected text
    // and only the file handling is in question.
    std::string expected = bt_conf_rewrite(text, "true", "/dir/");
    EXPECT_EQ(get(BT_STACK_CONF), expected);
    EXPECT_GT(expected.size(), 8000u);
    // The folder must hold this one file, so a temporary file left by the replacement would fail
    // here.
    EXPECT_EQ(list("/data/misc/bluedroid"), std::vector<std::string>{"bt_stack.conf"});
}

/* The stack runs as its own user: the rewritten file keeps the original's
 * owner and mode, and a link planted by that user at the name of a
 * temporary file leads nowhere. */
TEST_F(BtSnoop, RewriteKeepsOwnerAndModeAndFollowsNoPlantedLink) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to the Bluetooth user";
    constexpr uid_t kBluetooth = 1002;
    const std::string dir = host("/data/misc/bluedroid");
    put(BT_STACK_CONF, kConf);
    put("/productinfo/benchtest.db", "results");
    for (std::string up = root.substr(0, root.rfind('/')); !up.empty(); up = up.substr(0, up.rfind('/'))) {
        struct stat st;
        if (::stat(up.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            GTEST_SKIP() << up << " is closed to other users";
    }
    ASSERT_EQ(::chmod(root.c_str(), 0711), 0);   /* the fixture's own folder, for the other user */
    ASSERT_EQ(::chown(dir.c_str(), kBluetooth, kBluetooth), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
    ASSERT_EQ(::chown(host(BT_STACK_CONF).c_str(), kBluetooth, kBluetooth), 0);
    ASSERT_EQ(::chmod(host(BT_STACK_CONF).c_str(), 0660), 0);
    /* The Bluetooth user plants links where a fixed temporary name would be. */
    const std::string victim = host("/productinfo/benchtest.db");
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kBluetooth, kBluetooth, kBluetooth) != 0 ||
            setresuid(kBluetooth, kBluetooth, kBluetooth) != 0)
            _exit(2);
        for (const char* name : {"/bt_stack.conf.tmp", "/bt_stack.conf~", "/.bt_stack.conf.tmp"})
            if (::symlink(victim.c_str(), (dir + name).c_str()) != 0) _exit(1);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    for (const char* value : {"true", "false"}) {
        ASSERT_EQ(operate_bt_status(value, "/dir/"), 0);
        struct stat conf;
        ASSERT_EQ(::lstat(host(BT_STACK_CONF).c_str(), &conf), 0);
        EXPECT_TRUE(S_ISREG(conf.st_mode));
        EXPECT_EQ(conf.st_uid, kBluetooth);
        EXPECT_EQ(conf.st_gid, kBluetooth);
        EXPECT_EQ(conf.st_mode & 07777, 0660u);
        EXPECT_NE(get(BT_STACK_CONF).find(std::string("BtSnoopLogOutput=") + value + "\n"), std::string::npos);
    }
    EXPECT_EQ(get("/productinfo/benchtest.db"), "results");
    EXPECT_EQ(list("/data/misc/bluedroid"),
              (std::vector<std::string>{".bt_stack.conf.tmp", "bt_stack.conf", "bt_stack.conf.tmp", "bt_stack.conf~"}));
}

TEST_F(BtSnoop, WorkerByStorage) {
    put(BT_STACK_CONF, kConf);
    entries({"main", "bt"});

    internal();
    bt_log_handler(nullptr);   /* returns at once on internal storage */
    EXPECT_EQ(entry("bt")->off, 1);
    EXPECT_EQ(get(BT_STACK_CONF), kConf);

    // The call on internal storage turned the entry off; it has to be on again for the second
    // half.
    entry("bt")->off = 0;
    on_card();
    std::thread worker([] { bt_log_handler(nullptr); });
    // The configuration is read straight after this, so the test relies on the worker having
    // rewritten the file before it raises the flag.
    ASSERT_TRUE(eventually([&] { return g_daemon.bt_running == 1; }));
    EXPECT_NE(get(BT_STACK_CONF).find("BtSnoopLogOutput=true\nBtSnoopFileName=/mnt/ext/tabulo/"
                                      "2026-12-21-10-00-00/bt/\n"),
              std::string::npos)
        << get(BT_STACK_CONF);
    EXPECT_TRUE(std::filesystem::is_directory(host("/mnt/ext/tabulo/2026-12-21-10-00-00/bt")));
    g_daemon.state = STATE_DISABLED;
    // Joining first makes sure the worker has finished its clean-up before the flag and the file
    // are checked.
    worker.join();
    EXPECT_EQ(g_daemon.bt_running, 0);
    std::string conf = get(BT_STACK_CONF);
    EXPECT_NE(conf.find("BtSnoopLogOutput=false\n"), std::string::npos) << conf;
    // Switching off changes only the on/off key; the folder set at the start stays in the file.
    EXPECT_NE(conf.find("BtSnoopFileName=/mnt/ext/tabulo/2026-12-21-10-00-00/bt/\n"), std::string::npos);
}

TEST_F(BtSnoop, ReloadSwitchesSnoopOff) {
    put(BT_STACK_CONF, bt_conf_rewrite(kConf, "true", "/mnt/ext/tabulo/D/bt/"));
    // Empties the stdio buffers so that the child does not inherit pending text and print it a
    // second time.
    fflush(nullptr);
    // reload() ends its process, so it runs in a child. Changes to g_daemon there do not reach the
    // test, which can judge only by the exit status and the files.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        g_daemon.bt_running = 1;
        reload(0);   /* ends this process with SIGTERM */
        // Reached only if reload() returns; the child then exits normally and the signal check
        // below fails.
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    std::string conf = get(BT_STACK_CONF);
    EXPECT_NE(conf.find("BtSnoopLogOutput=false\nBtSnoopFileName=/mnt/ext/tabulo/D/bt/\n"),
              std::string::npos)
        << conf;
    EXPECT_EQ(prop("tabulo.reload"), "1");
}

/* The capture: handsim's tcp tool linked into the root as /system/bin/tcp. */
class Capture : public BtSnoop {
  protected:
    void link_tool() {
        std::filesystem::create_directories(host("/.handsim"));
        ASSERT_EQ(symlink(HW_BIN_DIR "/handsim", host(TCP_TOOL).c_str()), 0);
    }
    static bool no_children() {
        int status;
        // ECHILD means no child is left at all. A running one would give 0, and one that ended
        // without being reaped would give its pid.
        return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
    }
};

TEST_F(Capture, ChildWritesAPcapUntilLoggingEnds) {
    link_tool();
    on_card();
    const struct {
        const char* name;
        const char* dir;
        const char* file;   /* regex */
    } cases[] = {
        {"tcp", "tcp", "0-tcp-[0-9]{2}-[0-9]{2}-[0-9]{2}\\.pcap"},
        /* Taken by its first two letters; its files go where its name says. */
        {"tcx", "android", "0-tcx-[0-9]{2}-[0-9]{2}-[0-9]{2}\\.log"},
    };
    for (const auto& c : cases) {
        // The previous case left the state at STATE_DISABLED, which would end the next worker
        // early. The reset also makes it necessary to set up the card again.
        tabulo_reset_state();
        on_card();
        entries({c.name});
        std::thread worker([] { tcp_log_handler(nullptr); });
        const std::string dir = std::string("/mnt/ext/tabulo/2026-12-21-10-00-00/") + c.dir;
        std::string file;
        // Three whole records show that the tool is really writing, not merely that the file was
        // made. The condition also leaves the path in file for the checks after the worker's end.
        ASSERT_TRUE(eventually([&] {
            for (const auto& n : list(dir))
                if (std::regex_match(n, std::regex(c.file))) file = dir + "/" + n;
            size_t end;
            return !file.empty() && pcap_records(get(file), &end) >= 3;
        })) << c.name;
        EXPECT_EQ(g_daemon.tcp_running, 1);
        g_daemon.state = STATE_DISABLED;
        worker.join();
        EXPECT_EQ(g_daemon.tcp_running, 0);
        EXPECT_TRUE(no_children()) << "the capture child is ended and reaped";

        /* A valid capture: the global header, then whole records. */
        std::string cap = get(file);
        ASSERT_GE(cap.size(), 24u);
        EXPECT_EQ(u32_at(cap, 0), 0xa1b2c3d4u);
        // The pcap version 2.4 as two 16-bit fields, major first, read as one little-endian word.
        EXPECT_EQ(u32_at(cap, 4), 0x00040002u);
        EXPECT_EQ(u32_at(cap, 20), 113u);
        size_t end = 0;
        EXPECT_GE(pcap_records(cap, &end), 3);
        // Checked after the child has ended: stopping it must not leave half a record at the end
        // of the file.
        EXPECT_EQ(end, cap.size()) << "a cut record";
    }
    // The log covers both cases of the loop; the text looked for is the command line of the first.
    std::string tools = get("/.handsim/tools.log");
    EXPECT_NE(tools.find("tcp -i any -p '-s 0' -w //mnt/ext/tabulo/2026-12-21-10-00-00/tcp/0-tcp-"),
              std::string::npos)
        << tools;
}

/* A restart (a reload reuses the dated directory) gives the tool a new file:
 * the one it had moves to 1-... with every packet in it, where the tool's
 * -w would have truncated it. */
TEST_F(Capture, RestartKeepsEveryPacket) {
    link_tool();
    on_card();
    entries({"tcp"});
    const std::string dir = "/mnt/ext/tabulo/2026-12-21-10-00-00/tcp";
    auto packets = [&](const std::string& name) {
        size_t end;
        return pcap_records(get(dir + "/" + name), &end);
    };
    auto all_packets = [&] {
        int n = 0;
        for (const auto& f : list(dir)) n += packets(f);
        return n;
    };
    auto current = [&] {
        for (const auto& f : list(dir))
            if (f.rfind("0-tcp-", 0) == 0) return f;
        return std::string();
    };

    std::thread first([] { tcp_log_handler(nullptr); });
    ASSERT_TRUE(eventually([&] { return !current().empty() && packets(current()) >= 4; }));
    g_daemon.state = STATE_DISABLED;
    first.join();
    const std::string old_name = current();
    const std::string old_capture = get(dir + "/" + old_name);
    const int before = all_packets();

    g_daemon.state = STATE_ENABLED;
    std::thread second([] { tcp_log_handler(nullptr); });
    ASSERT_TRUE(eventually([&] {
        std::string f = current();
        return !f.empty() && get(dir + "/" + f) != old_capture && packets(f) >= 2;
    }));
    g_daemon.state = STATE_DISABLED;
    second.join();
    EXPECT_GE(all_packets(), before + 2) << "packets of the first run were lost";
    EXPECT_EQ(get(dir + "/1" + old_name.substr(1)), old_capture);
    EXPECT_EQ(list(dir).size(), 2u);
}

// link_tool() is not called here, so the root has no /system/bin/tcp for the second half.
TEST_F(Capture, InternalStorageOrMissingToolRunsNoCapture) {
    entries({"tcp"});
    internal();
    tcp_log_handler(nullptr);   /* returns at once */
    EXPECT_EQ(entry("tcp")->off, 1);
    EXPECT_TRUE(list("/sdcard/tabulo/2026-12-21-10-00-00").empty());

    /* No tool: the failure is reported and the worker still waits for the
     * end of logging. */
    entry("tcp")->off = 0;
    on_card();
    // Capturing starts before the worker and ends after the join, so its message cannot fall
    // outside.
    testing::internal::CaptureStderr();
    std::thread worker([] { tcp_log_handler(nullptr); });
    ASSERT_TRUE(eventually([&] { return g_daemon.tcp_running == 1; }));
    g_daemon.state = STATE_DISABLED;
    worker.join();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("can not run /system/bin/tcp, no packet capture."), std::string::npos) << err;
    // Even when the tool cannot be run, the worker must leave no unreaped child behind.
    EXPECT_TRUE(no_children());
}

}  // namespace
