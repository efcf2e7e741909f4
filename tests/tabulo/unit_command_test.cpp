/* The command socket's handling of one request, on a socket pair, and the
 * snapshot pieces: reply rules, the state dump's cut, paths from requests,
 * the periodic timer's schedule, captures and their banners. */
#include <sys/socket.h>
#include <sys/wait.h>

#include <regex>

#include "tabulo/capture.h"
#include "tabulo/command.h"
#include "tests/tabulo/unit_support.h"
#include "tests/tabulo/wait_support.h"

namespace {

class TabuloCommand : public TabuloRoot {
  protected:
    void SetUp() override {
        TabuloRoot::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        g_daemon.current_logpath = INTERNAL_LOGPATH;
        snprintf(g_daemon.log_dir_name, sizeof g_daemon.log_dir_name, "2026-01-02-03-04-05");
        std::filesystem::create_directories(host("/sdcard/tabulo/2026-01-02-03-04-05"));
        g_daemon.init_done = 1;
    }
    void TearDown() override {
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
        TabuloRoot::TearDown();
    }
    void line(const char* text) {
        char buf[512];
        snprintf(buf, sizeof buf, "%s", text);
        if (!strncmp(buf, "snap", 4)) parse_6_entries(buf);
        else if (!strncmp(buf, "notify", 6)) parse_4_entries(buf);
        else parse_5_entries(buf);
    }
    /* Sends type/content through handle_command; the replies that came back. */
    std::vector<CtrlMessage> ask(int type, const std::string& content = "", int received = 4100) {
        CtrlMessage msg;
        memset(&msg, 0, sizeof msg);
        msg.type = type;
        memcpy(msg.content, content.data(), std::min(content.size(), sizeof msg.content));
        handle_command(fds[1], &msg, received);
        std::vector<CtrlMessage> out;
        CtrlMessage reply;
        for (;;) {
            struct pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 0) != 1 || recv_message(fds[0], &reply) != (int)sizeof reply) break;
            out.push_back(reply);
        }
        return out;
    }
    std::string misc(const std::string& rest = "") const {
        return "/sdcard/tabulo/2026-01-02-03-04-05/misc" + rest;
    }
    int fds[2] = {-1, -1};
};

TEST_F(TabuloCommand, ReplyRuleByResultAndContent) {
    line("misc\tmisc\ton\t0\t5");
    line("snap\tgetprop\tcmd\t6\t0\techo props");
    put("/proc/version", "Linux version 3.10\n");
    line("snap\tversion\tfile\t6\t0\t/proc/version");
    struct Case {
        int type;
        const char* content;
        const char* reply;
    } cases[] = {
        {CMD_NOTHING, "", "FAIL"},       /* the result is the byte count */
        {CMD_FAIL, "", "FAIL"},
        {15, "", "FAIL"},                /* unknown type */
        {CMD_FLUSH, "", "OK"},
        {CMD_CAPTURE_ALL, "", "OK"},
        {CMD_SNAP, "get", "get"},        /* the entry's name prefix is echoed, not "OK" */
        {CMD_JAVACRASH, "", "OK"},
        {CMD_EXPORT, "", "FAIL"},        /* internal storage */
        {CMD_MODEM_DUMP, "", "OK"},
        /* A command that failed answers FAIL whatever content it had. */
        {15, "abc", "FAIL"},
        {CMD_NOTHING, "abc", "FAIL"},
        {CMD_FAIL, "abc", "FAIL"},
        {CMD_EXPORT, "logs.tgz", "FAIL"},   /* no archive on internal storage */
        {CMD_SNAP, "nosuch", "FAIL"},       /* no entry of that name, nothing captured */
    };
    for (const Case& c : cases) {
        auto replies = ask(c.type, c.content);
        ASSERT_EQ(replies.size(), 1u) << c.type;
        EXPECT_EQ(replies[0].type, CTRL_REPLY);
        EXPECT_STREQ(replies[0].content, c.reply) << "type " << c.type << " content '" << c.content << "'";
    }
    EXPECT_EQ(g_daemon.cp_dump_request.load(), 1);
    EXPECT_TRUE(exists("/data/log"));
    std::string snap = get(misc("/getprop.log"));
    EXPECT_TRUE(std::regex_search(snap, std::regex("\n============ getprop  \\d\\d-\\d\\d-\\d\\d "
                                                   "\\d\\d:\\d\\d:\\d\\d  ==============\nprops\n")))
        << snap;
    /* capture-all: both entries in one snapshot file, each behind its banner. */
    auto files = list(misc());
    auto it = std::find_if(files.begin(), files.end(), [](auto& n) { return n.rfind("snapshot_", 0) == 0; });
    ASSERT_NE(it, files.end());
    std::string all = get(misc("/" + *it));
    EXPECT_NE(all.find("============ getprop "), std::string::npos);
    EXPECT_NE(all.find("============ version "), std::string::npos);
    EXPECT_NE(all.find("Linux version 3.10\n"), std::string::npos);
}

TEST_F(TabuloCommand, MiscOffCapturesNothingButAnswers) {
    line("misc\tmisc\toff\t0\t5");
    line("snap\tgetprop\tcmd\t6\t0\techo props");
    auto r = ask(CMD_SNAP, "getprop");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_STREQ(r[0].content, "getprop");
    EXPECT_EQ(ask(CMD_CAPTURE_ALL)[0].content, std::string("OK"));
    EXPECT_TRUE(list(misc()).empty());   /* the directory may be made, nothing is written */
}

/* Before the dated directory exists a capture fails instead of ending the
 * daemon on the directory it cannot make. */
TEST_F(TabuloCommand, CapturesBeforeStartUpEndsFail) {
    line("misc\tmisc\ton\t0\t5");
    line("snap\tgetprop\tcmd\t6\t0\techo props");
    g_daemon.init_done = 0;
    snprintf(g_daemon.log_dir_name, sizeof g_daemon.log_dir_name, "%s", "");
    EXPECT_STREQ(ask(CMD_CAPTURE_ALL)[0].content, "FAIL");
    EXPECT_STREQ(ask(CMD_SNAP, "getprop")[0].content, "FAIL");   /* with content too */
    EXPECT_STREQ(ask(CMD_FLUSH)[0].content, "OK");   /* needs no directory */
    EXPECT_TRUE(list("/sdcard/tabulo").size() == 1u) << "nothing but the dated directory";
}

TEST_F(TabuloCommand, StopDisablesAndAnswersFail) {
    auto r = ask(CMD_STOP);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_STREQ(r[0].content, "FAIL");
    EXPECT_EQ(g_daemon.state.load(), STATE_DISABLED);
}

TEST_F(TabuloCommand, InstallAnswersTwice) {
    put("/sdcard/gms/system/app/Maps.apk", "apk");
    std::filesystem::create_directories(host("/system/app"));
    auto r = ask(CMD_INSTALL);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].type, CMD_INSTALL);
    EXPECT_EQ(r[1].type, CTRL_REPLY);
    for (auto& m : r) EXPECT_STREQ(m.content, "All done. Successful.\n");
    EXPECT_EQ(get("/system/app/Maps.apk"), "apk");
}

/* An unterminated request is cut at its last byte, never read past it; a
 * short one (the peer closed early) is handled with what arrived once its
 * type is whole, and runs nothing before. */
TEST_F(TabuloCommand, UnterminatedOrShortRequests) {
    auto r = ask(CMD_FLUSH, std::string(4096, 'x'));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(strlen(r[0].content), 4095u);

    line("misc\tmisc\ton\t0\t5");
    line("snap\tgetprop\tcmd\t6\t0\techo props");
    const struct {
        std::string bytes;     /* what the peer sends before it closes */
        const char* reply;     /* null: no command, no reply */
    } cases[] = {
        {std::string("\x06\x00", 2), nullptr},                    /* not the state dump */
        {std::string("\x06\x00\x00", 3), nullptr},
        {std::string("\x03\x00\x00\x00", 4), "OK"},              /* received count 0: result 0 */
        {std::string("\x03\x00\x00\x00", 4) + "ab", "ab"},
        {std::string("\x01\x00\x00\x00", 4) + "getprop", "getprop"},
        {std::string("\x06\x00\x00\x00", 4), "state: 1\n"},
    };
    for (const auto& c : cases) {
        int p[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
        ASSERT_EQ(::send(p[0], c.bytes.data(), c.bytes.size(), 0), (ssize_t)c.bytes.size());
        ::shutdown(p[0], SHUT_WR);
        CtrlMessage got;
        int arrived = recv_message(p[1], &got);
        EXPECT_EQ(arrived, (int)c.bytes.size());
        int rc = handle_command(p[1], &got, arrived);
        ::close(p[1]);   /* as the request thread does */
        CtrlMessage reply;
        int n = recv_message(p[0], &reply);
        ::close(p[0]);
        if (!c.reply) {
            EXPECT_EQ(rc, REQUEST_INCOMPLETE) << c.bytes.size() << " bytes";
            EXPECT_EQ(n, 0) << c.bytes.size() << " bytes: no reply";
            continue;
        }
        ASSERT_EQ(n, (int)sizeof reply) << c.bytes.size() << " bytes";
        EXPECT_EQ(std::string(reply.content).rfind(c.reply, 0), 0u) << c.bytes.size() << " bytes: " << reply.content;
    }
    EXPECT_TRUE(exists(misc("/getprop.log")));

    /* A connection closed without a byte: type 0 was taken for a reload,
     * which ends the process. In a child, so that the old fault shows as
     * a failure here rather than the end of the test. */
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int p[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) _exit(3);
        ::close(p[0]);
        CtrlMessage got;
        int arrived = recv_message(p[1], &got);
        _exit(arrived == 0 && handle_command(p[1], &got, arrived) == REQUEST_INCOMPLETE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(prop("tabulo.reload"), "<unset>");
}

TEST_F(TabuloCommand, StateDumpMirrorsTheConfigurationAndIsCut) {
    line("stream\tkernel\ton\t0\t3");
    line("stream\tmain\toff\t0\t4");
    line("misc\tmisc\ton\t0\t5");
    line("snap\tgetprop\tcmd\t6\t30\tgetprop");
    line("notify\tanr\t5\t/data/anr");
    auto r = ask(CMD_STATE);
    ASSERT_EQ(r.size(), 1u);
    std::string dump = r[0].content;
    EXPECT_EQ(dump.rfind("state: 1\nbackend threads(stream snapshot notify bt tcp modem): 0 0 0 0 0 0\n"
                         "current logpath,/sdcard/tabulo,\n",
                         0),
              0u)
        << dump;
    for (const char* l : {"stream\tkernel\ton\t0\t3\n", "stream\tmain\toff\t0\t4\n", "misc\tmisc\ton\t0\t5\n",
                          "snap\tgetprop\tcmd\t6\t30\tgetprop\n", "notify\tanr\t5\t/data/anr\n"})
        EXPECT_NE(dump.find(l), std::string::npos) << l;

    for (int i = 0; i < 200; i++) {
        char l[64];
        snprintf(l, sizeof l, "snap\ts%03d\tcmd\t6\t0\techo %d", i, i);
        line(l);
    }
    char big[4096];
    state_dump(big, sizeof big);
    EXPECT_EQ(strlen(big), 4095u);
}

TEST(TabuloRequestPaths, StayUnderTheirRoot) {
    struct Case {
        const char* path;
        const char* dir;
        bool under;
    } cases[] = {
        {"/sdcard/tabulo/x.jpg", "/sdcard/tabulo", true},
        {"/sdcard/tabulo/a/../b.jpg", "/sdcard/tabulo", true},
        {"/sdcard/tabulo/../x.jpg", "/sdcard/tabulo", false},
        {"/sdcard/tabulo", "/sdcard/tabulo", false},
        {"/sdcard/tabulox/y", "/sdcard/tabulo", false},
        {"sdcard/tabulo/x", "/sdcard/tabulo", false},
        {"/sdcard//tabulo/./x", "/sdcard/tabulo/", true},
        {"/x", "/", false},
        {"/x", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(path_under(c.path, c.dir), c.under) << c.path << " in " << c.dir;
}

TEST(TabuloPeers, RootSystemShellAndListedUids) {
    for (uid_t uid : {0u, 1000u, 2000u}) EXPECT_TRUE(command_peer_allowed(uid)) << uid;
    EXPECT_FALSE(command_peer_allowed(10042));
}

/* "tabulo.allowed_uids": whole decimal uids in range; anything else admits
 * nobody (a value past uid_t once wrapped to another uid) and is said once. */
TEST_F(TabuloCommand, AllowedUidsAreWholeUidsInRange) {
    struct Case {
        const char* list;
        uid_t uid;
        bool admitted;
        bool logged;
    } cases[] = {
        {"65534", 65534, true, false},
        {"1001, 65534 ,1002", 65534, true, false},
        {"1001,,65534,", 65534, true, false},
        {"4294967296065534", 65534, false, true},   /* 2^32 * 1000000 + 65534 */
        {"18446744073709551616", 0, false, true},  /* past 64 bits */
        {"4294967295", 4294967295u, false, true},  /* (uid_t)-1 is no uid */
        {"4294967294", 4294967294u, true, false},
        {"-4294901762", 65534, false, true},       /* wraps to 65534 through a sign */
        {"+65534", 65534, false, true},
        {"65534x", 65534, false, true},
        {"0x10", 16, false, true},
        {"6 5534", 65534, false, true},
        {"abc,65534", 65534, true, true},          /* the bad token alone admits nobody */
        {"", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(uid_listed(c.list, c.uid), c.admitted);
        EXPECT_EQ(uid_listed(c.list, c.uid), c.admitted);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(tabtest::count(err, "is not a uid, admits nobody"), c.logged ? 1u : 0u) << err;
    }
}

/* A at 30 s and B at 45 s: one timer sleeping 30, 15, 15, 30 s; A captured
 * at 30, 60 and 90 s, B at 45 and 90 s. */
TEST_F(TabuloCommand, PeriodicSnapshotsShareOneTimer) {
    line("misc\tmisc\ton\t0\t5");
    line("snap\tA\tcmd\t5\t30\techo a");
    line("snap\tB\tcmd\t5\t45\techo b");
    line("snap\tC\tcmd\t6\t10\techo c");     /* above the misc level: never periodic */
    line("snap\tD\tcmd\t5\t0\techo d");      /* no interval */
    std::vector<int> sleeps;
    int elapsed = 0;
    for (int i = 0; i < 4; i++) {
        elapsed = snapshot_next_due(elapsed);
        sleeps.push_back(elapsed);
    }
    snapshot_next_due(elapsed);
    EXPECT_EQ(sleeps, (std::vector<int>{30, 15, 15, 30}));
    auto count = [&](const std::string& name) {
        for (auto& f : list(misc()))
            if (f.find("-" + name + "-") != std::string::npos) {
                std::string text = get(misc("/" + f));
                int n = 0;
                for (size_t p = text.find("============  "); p != std::string::npos; p = text.find("============  ", p + 1)) n++;
                return n;
            }
        return 0;
    };
    EXPECT_EQ(count("A"), 3);
    EXPECT_EQ(count("B"), 2);
    EXPECT_EQ(count("C"), 0);
    EXPECT_EQ(count("D"), 0);
}

/* A file entry whose content is missing: no banner, the failure logged. */
TEST_F(TabuloCommand, MissingSnapFileWritesNoBanner) {
    line("misc\tmisc\ton\t0\t5");
    line("snap\tgone\tfile\t6\t0\t/proc/no-such-file");
    EXPECT_STREQ(ask(CMD_SNAP, "gone")[0].content, "gone");
    EXPECT_EQ(get(misc("/gone.log")), "");
}

}  // namespace
