/* The configuration file: work copy, grammar, list order and fatal lines. */
#include <functional>

#include "tests/tabulo/unit_support.h"

namespace {

class TabuloConfig : public TabuloRoot {
  protected:
    /* The work copy as tabulo's own user keeps it: folder 0755, file 0644
     * (the fixture's umask 0 would leave both writable by everyone). */
    void put_work(const std::string& text) {
        std::filesystem::create_directories(host("/data/local/tmp/tabulo"));
        ::chmod(host("/data/local/tmp/tabulo").c_str(), 0755);
        put(WORK_CONFIG, text);
        ::chmod(host(WORK_CONFIG).c_str(), 0644);
    }
    /* Parses text as the work copy, padded with comment-free filler lines so
     * that it is not refused for being short unless asked. */
    void parse(const std::string& text, bool pad = true) {
        std::string body = text;
        if (pad)
            for (int i = 0; i < 10; i++) body += "\n";
        put_work(body);
        ASSERT_EQ(parse_config(), 0);
    }
    std::vector<std::string> stream_names() const {
        std::vector<std::string> names;
        for (LogEntry* e = g_daemon.stream_list; e; e = e->next) names.push_back(e->name);
        return names;
    }
};

// Parses one small text per row and lets the row's function inspect the globals. An ASSERT inside
// such a function leaves that function, so the remaining rows still run.
TEST_F(TabuloConfig, GrammarTable) {
    struct Case {
        const char* text;
        std::function<void()> check;
    } cases[] = {
        {"stream\t\tmain\t\t\ton\t0\t3\n",
         [] {
             // The text has two and three tabs in a row, yet the fields come out in place: a run
             // of tabs separates like a single one.
             LogEntry* e = g_daemon.stream_list;
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->name, "main");
             EXPECT_EQ(e->base, "main");
             // No field carries the subdirectory; it follows from the name. Here main gives
             // android, while the rows below show kernel giving kernel and "cp2 wcn", whose space
             // does not split the field, giving cp2.
             EXPECT_EQ(e->subdir, "android");
             EXPECT_EQ(e->kind, ENTRY_STREAM);
             EXPECT_EQ(e->off, 0);
             EXPECT_EQ(e->level, 3);
             // -1 marks that no descriptor is open; 0 would be a valid one.
             EXPECT_EQ(e->fd, -1);
         }},
        {"stream\tmain\tON\t0\t3\n", [] { EXPECT_EQ(g_daemon.stream_list->off, 1); }},
        {"stream\tmain\toff\t7\t3\n",
         [] {
             EXPECT_EQ(g_daemon.stream_list->off, 1);
             // An entry that is switched off is still listed with its values, here size 7.
             EXPECT_EQ(g_daemon.stream_list->size, 7);
         }},
        {"stream\tkernel\ton\t0\t3\n",
         [] { EXPECT_EQ(g_daemon.stream_list->subdir, "kernel"); }},
        {"stream\tcp2 wcn\ton\t0\t3\n", [] { EXPECT_EQ(g_daemon.stream_list->subdir, "cp2"); }},
        {"misc\tmisc\tdisabled\t0\t5\n",
         [] {
             // The misc switch leans the other way from a stream's: "disabled" leaves misc on and
             // "off" turns it off, whereas a stream given "ON" instead of "on" counts as off.
             ASSERT_NE(g_daemon.misc, nullptr);
             EXPECT_EQ(g_daemon.misc->off, 0);
             EXPECT_EQ(g_daemon.misc->level, 5);
             EXPECT_TRUE(misc_on());
         }},
        {"misc\tmisc\toff\t0\t5\n", [] { EXPECT_FALSE(misc_on()); }},
        {"misc\ta\toff\t0\t1\nmisc\tb\ton\t0\t4\n",
         [] {
             // A second misc line takes the place of the first, unlike stream and snap lines,
             // which add to a list.
             EXPECT_EQ(g_daemon.misc->name, "b");
             EXPECT_TRUE(misc_on());
         }},
        {"", [] { EXPECT_FALSE(misc_on()) << "no misc line means misc off"; }},
        {"disable\n", [] { EXPECT_EQ(g_daemon.state, STATE_DISABLED); }},
        {"low_power\n", [] { EXPECT_EQ(g_daemon.state, STATE_LOW_POWER); }},
        {"disable\nenabled\n", [] { EXPECT_EQ(g_daemon.state, STATE_ENABLED); }},
        {"variable\tlogpath\texternal\n",
         [] { EXPECT_EQ(g_daemon.config_logpath, g_daemon.external_dir); }},
        {"var\tlogpath\texternal\nvar\tlogpath\tinternal\n",
         [] {
             // The later of the two lines decides, and both the configured and the current path
             // end at the internal directory.
             EXPECT_STREQ(g_daemon.config_logpath, "/sdcard/tabulo");
             EXPECT_STREQ(g_daemon.current_logpath, "/sdcard/tabulo");
         }},
        {"var\tscreenshot\tdisable\n", [] { EXPECT_EQ(g_daemon.screenshot_enabled, 0); }},
        {"var\tscreenshot\tenable\n", [] { EXPECT_EQ(g_daemon.screenshot_enabled, 1); }},
        {"var\tkmemleak\ton\n", [] { EXPECT_EQ(g_daemon.kmemleak_on, 1); }},
        {"var\tkmemleak\ton\nvar\tkmemleak\tmaybe\n", [] { EXPECT_EQ(g_daemon.kmemleak_on, 1); }},
        {"var\tsomething\tvalue\n", [] { EXPECT_EQ(g_daemon.stream_list, nullptr); }},
        {"snap\tgetprop\tcmd\t6\t30\tgetprop\n",
         [] {
             // After the name come the type, the level, the interval and the content, so 6 is the
             // level and 30 the interval.
             LogEntry* e = g_daemon.snap_list;
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->kind, ENTRY_SNAP);
             EXPECT_EQ(e->opt, "cmd");
             EXPECT_EQ(e->level, 6);
             EXPECT_EQ(e->interval, 30);
             EXPECT_EQ(e->content, "getprop");
             EXPECT_EQ(e->subdir, "misc");
         }},
        {"snap\tmeminfo\tfile\t7\t0\t/proc/meminfo\n",
         [] { EXPECT_EQ(g_daemon.snap_list->content, "/proc/meminfo"); }},
        {"notify\tanr\t5\t/data/anr\n",
         [] {
             // A notify line has neither type nor interval: the level follows the name directly,
             // and the path is its fourth field.
             LogEntry* e = g_daemon.notify_list;
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->kind, ENTRY_NOTIFY);
             EXPECT_EQ(e->level, 5);
             EXPECT_EQ(e->content, "/data/anr");
         }},
        {"# stream\tmain\ton\t0\t3\nwhatever\n", [] { EXPECT_EQ(g_daemon.stream_list, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Without the reset the first row's entry would stay at the head of stream_list, and later
        // rows would check that one instead of their own.
        tabulo_reset_state();
        parse(c.text);
        c.check();
    }
}

TEST_F(TabuloConfig, ListsReadFirstLastThenBackwards) {
    parse("stream\tA\ton\t0\t3\nstream\tB\ton\t0\t3\nstream\tC\ton\t0\t3\n"
          "stream\tD\ton\t0\t3\n");
    // The first entry keeps the head and a later one goes in right behind it: A, then A B, then A
    // C B, then A D C B.
    EXPECT_EQ(stream_names(), (std::vector<std::string>{"A", "D", "C", "B"}));
    tabulo_reset_state();
    parse("snap\tA\tcmd\t6\t0\tx\nsnap\tB\tcmd\t6\t0\ty\nsnap\tC\tcmd\t6\t0\tz\n");
    std::vector<std::string> snaps;
    for (LogEntry* e = g_daemon.snap_list; e; e = e->next) snaps.push_back(e->name);
    EXPECT_EQ(snaps, (std::vector<std::string>{"A", "C", "B"}));
}

TEST_F(TabuloConfig, MissingFieldEndsTheProcessAndRemovesTheWorkCopy) {
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {"stream\tmain\ton\t0\n", "pos5 is null!"},
        {"stream main on 0 3\n", "name is null!"},
        {"var\tlogpath\n", "pos3 is null!"},
        {"snap\tgetprop\tcmd\t6\t0\n", "pos6 is null!"},
        {"notify\tanr\t5\n", "pos4 is null!"},
        {"misc\tmisc\ton\n", "pos4 is null!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        put_work(std::string("enable\n") + c.line);
        EXPECT_EXIT(parse_config(), ::testing::ExitedWithCode(0),
                    std::string(c.message) + "(.|\n)*parse tabulo.conf return -1\\.  reload");
        EXPECT_FALSE(exists(WORK_CONFIG));
    }
}

TEST_F(TabuloConfig, ShortFileIsReportedAndItsWorkCopyRemoved) {
    put_work("# only\n# comments\n");
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(parse_config(), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("parse tabulo.conf failed.  reload"), std::string::npos) << err;
    EXPECT_FALSE(exists(WORK_CONFIG));
    EXPECT_EQ(g_daemon.state, STATE_ENABLED);
    EXPECT_EQ(g_daemon.stream_list, nullptr);

    /* Ten counted lines (blank ones count) keep the work copy. */
    tabulo_reset_state();
    put_work("stream\tmain\ton\t0\t3\n\n\n\n\n\n\n\n\n\n");
    ASSERT_EQ(parse_config(), 0);
    EXPECT_TRUE(exists(WORK_CONFIG));
}

TEST_F(TabuloConfig, WorkCopyComesFromTheSystemFileOfTheBuild) {
    put(SYSTEM_CONFIG, "var\tscreenshot\tenable\n\n\n\n\n\n\n\n\n\n");
    put(SYSTEM_CONFIG_USER, "var\tscreenshot\tdisable\n\n\n\n\n\n\n\n\n\n");
    struct {
        const char* debuggable;
        int screenshot;
        const char* source;
    } cases[] = {
        {"1", 1, SYSTEM_CONFIG},
        {"0", 0, SYSTEM_CONFIG_USER},
        {"", 0, SYSTEM_CONFIG_USER},
        {"10", 0, SYSTEM_CONFIG_USER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("ro.debuggable=") + c.debuggable);
        tabulo_reset_state();
        std::filesystem::remove_all(host("/data/local/tmp/tabulo"));
        /* A read-only property: the tree holds its value (set at boot). */
        put("/dev/__properties__/ro.debuggable", c.debuggable);
        ASSERT_EQ(parse_config(), 0);
        EXPECT_EQ(g_daemon.screenshot_enabled, c.screenshot);
        EXPECT_EQ(get(WORK_CONFIG), get(c.source));
    }
    /* An existing work copy is used as it stands. */
    tabulo_reset_state();
    put_work("var\tscreenshot\tdisable\n\n\n\n\n\n\n\n\n\n");
    put("/dev/__properties__/ro.debuggable", "1");
    parse_config();
    EXPECT_EQ(g_daemon.screenshot_enabled, 0);
}

/* The work copy is used only when it and its folder belong to tabulo's user
 * and no one else may write them; anything else is moved aside (kept, under
 * a name that says so) and a fresh copy of the shipped file is read. */
TEST_F(TabuloConfig, UntrustedWorkCopyIsMovedAside) {
    const std::string shipped = "var\tscreenshot\tdisable\n\n\n\n\n\n\n\n\n\n";
    const std::string work = "var\tscreenshot\tenable\n\n\n\n\n\n\n\n\n\n";
    const std::string dir = host("/data/local/tmp/tabulo");
    const std::string file = host(WORK_CONFIG);
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* moved;   /* what is moved aside: "" (nothing), "folder", "copy" */
        bool needs_root;
    } cases[] = {
        {"ours, 0755 and 0644", [] {}, "", false},
        {"copy writable by all", [&] { ::chmod(file.c_str(), 0666); }, "copy", false},
        {"copy writable by its group", [&] { ::chmod(file.c_str(), 0664); }, "copy", false},
        {"folder writable by its group", [&] { ::chmod(dir.c_str(), 0775); }, "folder", false},
        {"copy is a link", [&] {
             ::unlink(file.c_str());
             ::symlink(host("/data/planted.conf").c_str(), file.c_str());
         }, "copy", false},
        {"copy is a FIFO", [&] {
             ::unlink(file.c_str());
             ::mkfifo(file.c_str(), 0600);
         }, "copy", false},
        {"folder is a link", [&] {
             std::filesystem::rename(dir, host("/data/planted"));
             ::symlink(host("/data/planted").c_str(), dir.c_str());
         }, "folder", false},
        {"copy owned by another user", [&] { (void)!::chown(file.c_str(), 65534, 65534); }, "copy", true},
        {"folder owned by another user", [&] { (void)!::chown(dir.c_str(), 65534, 65534); }, "folder", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) continue;
        tabulo_reset_state();
        std::filesystem::remove_all(host("/data/local/tmp"));
        std::filesystem::remove_all(host("/data/planted"));
        std::filesystem::create_directories(host("/data/local/tmp"));
        put(SYSTEM_CONFIG_USER, shipped);
        put("/data/planted.conf", work);
        put_work(work);
        c.plant();
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(parse_config(), 0);
        std::string err = ::testing::internal::GetCapturedStderr();
        const bool used = !*c.moved;
        EXPECT_EQ(g_daemon.screenshot_enabled, used ? 1 : 0) << err;
        EXPECT_EQ(get(WORK_CONFIG), used ? work : shipped);
        std::vector<std::string> aside;
        const std::string where = std::string(c.moved) == "copy" ? "/data/local/tmp/tabulo" : "/data/local/tmp";
        for (const auto& n : list(where))
            if (n.find(".untrusted-") != std::string::npos) aside.push_back(n);
        EXPECT_EQ(aside.size(), used ? 0u : 1u) << err;
        EXPECT_EQ(err.find("moved aside to") != std::string::npos, !used) << err;
        struct stat st;
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        if (std::string(c.moved) == "folder") {
            EXPECT_EQ(st.st_mode & 07777, 0711u);
        }
        EXPECT_EQ(get("/data/planted.conf"), work) << "nothing is written through a link";
    }
}

TEST_F(TabuloConfig, NoSystemFileEndsTheProcess) {
    EXPECT_EXIT(parse_config(), ::testing::ExitedWithCode(0), "cannot find config files!");
}

/* The rest of a line longer than the read buffer is dropped, never parsed
 * as a line of its own. */
TEST_F(TabuloConfig, OverlongLineRestIsDropped) {
    struct Case {
        // One read takes at most 2047 characters. The long comment has 1 + 2046 before "stream",
        // so its tail would start the next read. The long entry has 21 + 2040 = 2061 before its
        // tail. At the limit, 1 + 2045 plus the newline make exactly 2047 and nothing is left
        // over.
        std::string line;
        std::vector<std::string> streams;
    } cases[] = {
        /* a long comment whose tail looks like an entry */
        {"#" + std::string(2046, 'x') + "stream\tmain\ton\t0\t3\n", {}},
        /* a long entry: its start counts, its tail does not */
        {"stream\tkernel\ton\t0\t3\t" + std::string(2040, ' ') + "stream\tmain\ton\t0\t3\n", {"kernel"}},
        /* exactly at the limit: the next line is a line */
        {"#" + std::string(2045, 'x') + "\nstream\tmain\ton\t0\t3\n", {"main"}},
    };
    for (const auto& c : cases) {
        tabulo_reset_state();
        // The radio line follows in each case to show that dropping stops at the newline and the
        // next line is parsed again.
        parse(c.line + "stream\tradio\ton\t0\t3\n");
        auto names = stream_names();
        auto expect = c.streams;
        expect.insert(expect.begin(), "radio");
        // With kernel expected, the insert gives radio, kernel and the swap gives kernel, radio:
        // kernel came first in the file and keeps the head. With no other stream, radio stands
        // alone.
        if (expect.size() > 1) std::swap(expect[0], expect[1]);   /* list order: first, then newest */
        EXPECT_EQ(names, expect) << c.line.substr(0, 20);
    }
}

/* Names that would leave the log directory, and a second stream of one name. */
TEST_F(TabuloConfig, UnsafeAndDuplicateNamesAreRefused) {
    // The refused lines have all their fields, so the name alone rules them out: it contains a
    // slash or starts with a dot. Such a line is skipped and parsing continues, whereas a missing
    // field ends the process.
    parse("stream\tkernel/../../x\ton\t0\t3\n"
          "stream\t../main\ton\t0\t3\n"
          "stream\t.hidden\ton\t0\t3\n"
          "snap\t../snap\tfile\t3\t0\t/proc/meminfo\n"
          "notify\ta/b\t3\t/data/tombstones\n"
          "stream\tmain\ton\t0\t3\n"
          "stream\tmain\toff\t0\t5\n");
    EXPECT_EQ(stream_names(), (std::vector<std::string>{"main"}));
    EXPECT_EQ(g_daemon.stream_list->off.load(), 0) << "the first entry of a name stays";
    EXPECT_EQ(g_daemon.snap_list, nullptr);
    EXPECT_EQ(g_daemon.notify_list, nullptr);
}

}  // namespace
