/* Start-up pieces: size formula, external storage, last_log, dated directory
 * reuse and the step table. */
#include <regex>

#include "tests/tabulo/unit_support.h"

namespace {

// Checks how the daemon sizes its log, picks internal or external storage and prepares the dated
// directory it writes to. The tests prepare g_daemon, environment variables, properties and files
// under the temporary root, call a start-up function directly, and read back the state and the
// directory tree. Since g_daemon and the environment belong to the whole process, the fixtures put
// them in a known state before a test starts. TabuloSpace builds on TabuloStartup by adding
// simulated free space and a simulated am tool, whose log shows the alerts sent. Tables of cases
// share one fixture, so their loops undo what the previous row left behind.
class TabuloStartup : public TabuloRoot {
  protected:
    // The environment outlives a test, and the storage test below sets these three variables.
    // Clearing them here keeps one test's values from choosing the storage in the next.
    void SetUp() override {
        TabuloRoot::SetUp();
        for (const char* v : {"SECOND_STORAGE_TYPE", "EXTERNAL_STORAGE", "SECONDARY_STORAGE"})
            unsetenv(v);
    }
};

// The rows agree with (free_kb - 5120) / 15, rounded down: 102400 - 5120 = 97280, and 97280 / 15
// gives 6485. 5135 is the first value to yield 1. The cap of 2097151 KiB is 2147482624 bytes, just
// under 2^31.
TEST(TabuloSizeFormula, InternalFileSizeFromFreeSpace) {
    struct {
        unsigned long long free_kb;
        int size_kb;
    } cases[] = {
        {1048576, 69563}, {102400, 6485},
        {9, 0}, {10, 0}, {5119, 0}, {5120, 0},    /* not enough to log at all */
        {5135, 1},
        {67108864, 2097151},                     /* 64 GiB: capped so bytes fit 32 bits */
    };
    for (const auto& c : cases) EXPECT_EQ(internal_log_size_for(c.free_kb), c.size_kb) << c.free_kb;
}

// Types 0 and 1 take EXTERNAL_STORAGE and type 2 takes SECONDARY_STORAGE, whether the type comes
// from the variable or from the property. With no type at all, the secondary path wins if it is
// set, otherwise the external one. A type outside these, or a chosen path that is unset, ends the
// process: property type 0 without EXTERNAL_STORAGE exits even though a secondary path exists.
TEST_F(TabuloStartup, ExternalStorageFromTheEnvironment) {
    struct Case {
        const char* type;       /* SECOND_STORAGE_TYPE, null: unset */
        const char* prop;       /* persist.storage.type, null: unset */
        const char* external;   /* EXTERNAL_STORAGE */
        const char* secondary;  /* SECONDARY_STORAGE */
        const char* root;       /* external_root, null: the process ends */
    } cases[] = {
        {"0", nullptr, "/storage/sdcard0", "/storage/sdcard1", "/storage/sdcard0"},
        {"1", nullptr, "/storage/sdcard0", nullptr, "/storage/sdcard0"},
        {"2", nullptr, "/storage/sdcard0", "/storage/sdcard1", "/storage/sdcard1"},
        {"2", nullptr, "/storage/sdcard0", nullptr, nullptr},
        {"3", nullptr, "/storage/sdcard0", "/storage/sdcard1", nullptr},
        {nullptr, nullptr, "/storage/sdcard0", "/storage/sdcard1", "/storage/sdcard1"},
        {nullptr, nullptr, "/storage/sdcard0", nullptr, "/storage/sdcard0"},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
        {nullptr, "2", "/storage/sdcard0", "/storage/sdcard1", "/storage/sdcard1"},
        {nullptr, "1", "/storage/sdcard0", "/storage/sdcard1", "/storage/sdcard0"},
        {nullptr, "0", nullptr, "/storage/sdcard1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("type ") + (c.type ? c.type : "-") + " prop " +
                     (c.prop ? c.prop : "-"));
        // A null must actively unset the variable, because the previous row may have set it; the 1
        // lets setenv replace an old value.
        auto set = [](const char* n, const char* v) { v ? setenv(n, v, 1) : unsetenv(n); };
        set("SECOND_STORAGE_TYPE", c.type);
        set("EXTERNAL_STORAGE", c.external);
        set("SECONDARY_STORAGE", c.secondary);
        hw::property_set("persist.storage.type", c.prop ? c.prop : "");
        // Setting an empty value still leaves a property file behind, so the file is removed to
        // make the property truly unset for this row.
        if (!c.prop) std::filesystem::remove(host("/dev/__properties__/persist.storage.type"));
        if (c.root) {
            init_external_storage();
            EXPECT_STREQ(g_daemon.external_root, c.root);
            EXPECT_EQ(std::string(g_daemon.external_dir), std::string(c.root) + "/tabulo");
        } else {
            // The exit happens in a child process, so the loop goes on with the next row. The
            // status must be 0 and the text must appear on the child's stderr.
            EXPECT_EXIT(init_external_storage(), ::testing::ExitedWithCode(0),
                        "find the external storage environment");
        }
    }
    /* An overlong value is cut to fit its field. */
    setenv("SECOND_STORAGE_TYPE", "0", 1);
    setenv("EXTERNAL_STORAGE", std::string(300, 'e').c_str(), 1);
    init_external_storage();
    // Of the 300 characters 127 remain, followed by the terminating null.
    EXPECT_EQ(strlen(g_daemon.external_root), 127u);
}

// The answer depends on external_root being listed in /proc/mounts. Without that file it comes
// from the properties: here type 1 with the fuse_sdcard0 service running counts as mounted, and a
// stopped service does not.
TEST_F(TabuloStartup, CardMountedFromMountsOrFuseService) {
    snprintf(g_daemon.external_root, sizeof g_daemon.external_root, "/storage/sdcard1");
    // A card is mounted here, but at sdcard0 while external_root is sdcard1, so the result must be
    // 0. A check for just any vfat or vold line would fail.
    put("/proc/mounts", "rootfs / rootfs ro 0 0\n/dev/block/vold/179:1 /storage/sdcard0 vfat rw 0 0\n");
    EXPECT_EQ(sdcard_mounted(), 0);
    put("/proc/mounts", "/dev/block/vold/179:65 /storage/sdcard1 vfat rw 0 0\n");
    EXPECT_EQ(sdcard_mounted(), 1);
    // With the file gone and no properties set yet, the result is 0; the property steps that
    // follow rely on the file staying absent.
    std::filesystem::remove(host("/proc/mounts"));
    EXPECT_EQ(sdcard_mounted(), 0);
    hw::property_set("persist.storage.type", "1");
    hw::property_set("init.svc.fuse_sdcard0", "running");
    EXPECT_EQ(sdcard_mounted(), 1);
    hw::property_set("init.svc.fuse_sdcard0", "stopped");
    EXPECT_EQ(sdcard_mounted(), 0);
}

TEST_F(TabuloStartup, LastLogTakesTheDatedDirectoryMetLast) {
    g_daemon.current_logpath = INTERNAL_LOGPATH;
    const std::string r = "/sdcard/tabulo";
    // An earlier last_log with content shows that the old content is replaced, not added to:
    // afterwards the listing must hold the moved directory alone.
    put(r + "/last_log/2026-01-01-00-00-00/old.log", "old");
    put(r + "/2026-02-01-00-00-00/a.log", "a");
    put(r + "/2026-03-01-00-00-00/b.log", "b");
    std::string last_met;
    // The handler takes the directory that readdir returns last, which need not be the newest by
    // name. The expected name is therefore worked out from the same directory order instead of
    // being fixed in the test.
    for (const auto& n : dir_order(r))
        if (n.rfind("20", 0) == 0) last_met = n;
    // Only one dated directory moves on a call; the other must stay where it was.
    std::string other = last_met == "2026-02-01-00-00-00" ? "2026-03-01-00-00-00" : "2026-02-01-00-00-00";

    handler_last_dir();
    EXPECT_EQ(list(r + "/last_log"), std::vector<std::string>{last_met});
    EXPECT_TRUE(exists(r + "/" + other));
    EXPECT_FALSE(exists(r + "/" + last_met));
}

// Runs the handler three times on the same tree: with a link inside last_log, with last_log itself
// a link, and with a directory name full of shell characters. The file in /data/keep must survive
// the removals.
TEST_F(TabuloStartup, LastLogRemovalFollowsNoLinks) {
    g_daemon.current_logpath = INTERNAL_LOGPATH;
    const std::string r = "/sdcard/tabulo";
    put("/data/keep/precious.txt", "keep me");
    put(r + "/last_log/dir/x.log", "x");
    std::filesystem::create_directory_symlink(host("/data/keep"), host(r + "/last_log/dir/link"));
    handler_last_dir();
    // There is no dated directory to move in this first call, so last_log is removed and not made
    // again.
    EXPECT_FALSE(exists(r + "/last_log"));
    EXPECT_EQ(get("/data/keep/precious.txt"), "keep me");

    /* last_log itself a link to a directory elsewhere: the link goes, not
     * what it points at. */
    std::filesystem::create_directory_symlink(host("/data/keep"), host(r + "/last_log"));
    put(r + "/2026-02-01-00-00-00/a.log", "a");
    handler_last_dir();
    EXPECT_EQ(get("/data/keep/precious.txt"), "keep me");
    EXPECT_EQ(list(r + "/last_log"), std::vector<std::string>{"2026-02-01-00-00-00"});
    // The move must create a real directory. If the link had been kept, the dated directory would
    // have landed in /data/keep.
    EXPECT_FALSE(std::filesystem::is_symlink(host(r + "/last_log")));

    /* Names with shell syntax are only names. */
    std::string odd = "20$(touch pwned); x";
    // The name begins with 20, which is enough for the handler to treat it as a dated directory.
    // The previous call moved the other one away, so this is the sole candidate.
    put(r + "/" + odd + "/f.log", "f");
    handler_last_dir();
    EXPECT_EQ(list(r + "/last_log"), std::vector<std::string>{odd});
    EXPECT_FALSE(exists("/pwned"));
    EXPECT_FALSE(exists(r + "/pwned"));
}

// With nothing but last_log present, a directory named after the time is made, as in
// 2026-02-01-00-00-00. When dated directories exist, the first one met is reused, whatever its
// age.
TEST_F(TabuloStartup, ReusesTheFirstDatedDirectoryOrMakesOne) {
    g_daemon.current_logpath = INTERNAL_LOGPATH;
    const std::string r = "/sdcard/tabulo";
    std::filesystem::create_directories(host(r + "/last_log"));
    use_ori_log_dir();
    EXPECT_TRUE(std::regex_match(g_daemon.log_dir_name,
                                 std::regex("20[0-9]{2}(-[0-9]{2}){5}")))
        << g_daemon.log_dir_name;
    EXPECT_TRUE(exists(r + "/" + g_daemon.log_dir_name));

    put(r + "/2025-05-05-05-05-05/x", "");
    // Two dated directories now exist, the one just made and the 2025 one. Their readdir order is
    // up to the file system, so the expected name is read from it.
    std::string first;
    for (const auto& n : dir_order(r))
        if (first.empty() && n.rfind("20", 0) == 0) first = n;
    use_ori_log_dir();
    EXPECT_EQ(std::string(g_daemon.log_dir_name), first);
}

// A fresh directory is started once per storage: internal at step 0, which moves the step to 1,
// then external at step 1, which moves it to 2. In the other combinations the existing directory
// is reused and the step stays as it was. The dropbox archive is made only at external step 1.
TEST_F(TabuloStartup, StepTable) {
    snprintf(g_daemon.external_root, sizeof g_daemon.external_root, "/mnt/ext");
    snprintf(g_daemon.external_dir, sizeof g_daemon.external_dir, "/mnt/ext/tabulo");
    put("/data/system/dropbox/event.txt", "dropped");
    struct Case {
        int step;
        bool external;
        bool fresh;             /* a new dated directory, the old one in last_log */
        const char* step_after;
        bool archive;
    } cases[] = {
        {0, false, true, "1", false},  {0, true, false, "0", false},
        {1, false, false, "1", false}, {1, true, true, "2", true},
        {2, false, false, "2", false}, {2, true, false, "2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step) + (c.external ? " external" : " internal"));
        const char* logroot = c.external ? g_daemon.external_dir : INTERNAL_LOGPATH;
        // Each row must start with exactly one old directory and no last_log; leftovers from the
        // row before would change which directory is reused or moved.
        std::filesystem::remove_all(host(logroot));
        put(std::string(logroot) + "/2020-01-01-00-00-00/old.log", "old");
        g_daemon.current_logpath = logroot;
        g_daemon.step = c.step;
        // The step lives both in g_daemon and in a property. Both start equal, and the property is
        // what is checked after the call.
        hw::property_set("tabulo.step", std::to_string(c.step).c_str());
        handle_top_logdir();
        EXPECT_EQ(prop("tabulo.step"), c.step_after);
        std::string dated = g_daemon.log_dir_name;
        if (c.fresh) {
            EXPECT_NE(dated, "2020-01-01-00-00-00");
            EXPECT_EQ(list(std::string(logroot) + "/last_log"),
                      std::vector<std::string>{"2020-01-01-00-00-00"});
        } else {
            EXPECT_EQ(dated, "2020-01-01-00-00-00");
        }
        // The archive belongs in the directory now in use, so the path is built from log_dir_name
        // as it stands after the call.
        EXPECT_EQ(exists(std::string(logroot) + "/" + dated + "/dropbox.tgz"), c.archive);
    }
}

TEST_F(TabuloStartup, MiscOffMeansNoBootLoaderLog) {
    g_daemon.current_logpath = INTERNAL_LOGPATH;
    // The command line does carry the boot_ram_log flag, so a missing uboot.log is due to the
    // absent misc record and not to an absent flag.
    put("/proc/cmdline", "console=ttyS1 boot_ram_log=0x80000000,0x1000 init=/init\n");
    handle_top_logdir();  /* no misc record: the boot-loader log is not read */
    EXPECT_FALSE(exists(std::string("/sdcard/tabulo/") + g_daemon.log_dir_name + "/misc/uboot.log"));
}

/* The level-7 captures of a fresh directory obey misc as every other capture
 * does: off, or no misc line at all, captures nothing. */
TEST_F(TabuloStartup, FreshDirectoryCapturesFollowMisc) {
    put("/proc/version", "Linux version 3.10\n");
    const struct {
        const char* misc;   /* null: no misc line */
        bool captured;
    } cases[] = {{nullptr, false}, {"misc\tmisc\toff\t0\t5", false}, {"misc\tmisc\ton\t0\t5", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.misc ? c.misc : "no misc line");
        tabulo_reset_state();
        std::filesystem::remove_all(host(INTERNAL_LOGPATH));
        char buf[128];
        if (c.misc) {
            snprintf(buf, sizeof buf, "%s", c.misc);
            ASSERT_EQ(parse_5_entries(buf), 0);
        }
        snprintf(buf, sizeof buf, "snap\tversion\tfile\t7\t0\t/proc/version");
        ASSERT_EQ(parse_6_entries(buf), 0);
        g_daemon.current_logpath = INTERNAL_LOGPATH;
        handle_top_logdir();   /* step 0 on internal storage: a fresh directory */
        const std::string misc = std::string(INTERNAL_LOGPATH) + "/" + g_daemon.log_dir_name + "/misc";
        EXPECT_EQ(exists(misc + "/version.log"), c.captured);
        if (c.captured) {
            EXPECT_NE(get(misc + "/version.log").find("Linux version 3.10\n"), std::string::npos);
        }
    }
}

// Each row gets one stage further before it fails: no file, an empty file, a file without the
// flag, then a valid flag with no /dev/mem under the temporary root.
TEST_F(TabuloStartup, BootLoaderLogMessages) {
    g_daemon.current_logpath = INTERNAL_LOGPATH;
    snprintf(g_daemon.log_dir_name, sizeof g_daemon.log_dir_name, "2026-01-01-00-00-00");
    struct {
        const char* cmdline;  /* null: no /proc/cmdline */
        const char* message;
    } cases[] = {
        {nullptr, "open proc file cmdline error!"},
        {"", "read cmdline error"},
        {"console=ttyS1 init=/init\n", "can not get boot_ram_log flag in cmdline"},
        {"boot_ram_log=0x80000000,0x1000 x\n", "could not open /dev/mem/"},
    };
    for (const auto& c : cases) {
        // Without this, the null row's meaning would depend on its place in the table, since a
        // file written for one row stays for the next.
        std::filesystem::remove(host("/proc/cmdline"));
        if (c.cmdline) put("/proc/cmdline", c.cmdline);
        ::testing::internal::CaptureStderr();
        handle_uboot_log();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

}  // namespace

namespace {

/* Free space comes from the scenario's statfs values; the low-volume alert
 * goes to the simulated am tool. */
class TabuloSpace : public TabuloStartup {
  protected:
    // The link puts the simulator in the place of am under the temporary root, so it needs the
    // root that the base SetUp creates.
    void SetUp() override {
        TabuloStartup::SetUp();
        std::filesystem::create_symlink(std::string(HW_BIN_DIR) + "/handsim", host("/system/bin/am"));
        put("/.handsim/scenario", "");
    }
    // Replaces the whole scenario file, so just the last mount given has a simulated value.
    void free_kb(const char* mount, long long kb) {
        put("/.handsim/scenario", std::string("statfs.") + mount + ".free_kb = " + std::to_string(kb) + "\n");
    }
    // Gives an empty string when no alert was ever sent, because a missing log reads as empty.
    std::string alerts() { return get("/.handsim/am.log"); }
    static std::string alert(int mb) {
        return "startservice action=tabuloui.intent.action.LOW_VOLUME freespace=" + std::to_string(mb) + "\n";
    }
};

// Too little space disables logging and leaves the size alone; otherwise the size follows the
// formula tested above, so 102400 KB again gives 6485.
TEST_F(TabuloSpace, InternalSizeAtStart) {
    g_daemon.current_logpath = INTERNAL_LOGPATH;
    struct {
        long long free_kb;
        int state, size_kb;
    } cases[] = {
        {8, STATE_DISABLED, 5120},
        {5000, STATE_DISABLED, 5120},     /* below the reserve: not enough either */
        {102400, STATE_ENABLED, 6485},
        {1048576, STATE_ENABLED, 69563},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free_kb);
        g_daemon.state = STATE_ENABLED;
        // A preset of 5120 makes both outcomes visible: disabled rows must keep it, enabled rows
        // must overwrite it.
        g_daemon.internal_log_size_kb = 5120;
        free_kb("/sdcard", c.free_kb);
        ::testing::internal::CaptureStderr();
        handler_internal_log_size();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_daemon.state, c.state);
        EXPECT_EQ(g_daemon.internal_log_size_kb, c.size_kb);
        if (c.state == STATE_DISABLED) {
            EXPECT_NE(err.find("internal available space " + std::to_string(c.free_kb) +
                               "M is not enough, disable tabulo"),
                      std::string::npos)
                << err;
        }
    }
}

// Two limits apply to internal storage: below 10 MB an alert is sent, and below 5 MB logging is
// disabled as well. So 9 and 5 alert but stay enabled, while 4 does both.
TEST_F(TabuloSpace, InternalChecksAlertAndDisable) {
    g_daemon.current_logpath = INTERNAL_LOGPATH;
    std::filesystem::create_directories(host(INTERNAL_LOGPATH));
    struct {
        int free_mb;
        bool alerted;
        int state;
    } cases[] = {
        {10, false, STATE_ENABLED}, {9, true, STATE_ENABLED},  {5, true, STATE_ENABLED},
        {4, true, STATE_DISABLED},  {0, true, STATE_DISABLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free_mb);
        std::filesystem::remove(host("/.handsim/am.log"));
        g_daemon.state = STATE_ENABLED;
        free_kb("/sdcard", c.free_mb * 1024LL);
        check_available_volume();
        EXPECT_EQ(alerts(), c.alerted ? alert(c.free_mb) : "");
        EXPECT_EQ(g_daemon.state, c.state);
    }
    /* Once disabled, low space is not reported again. */
    std::filesystem::remove(host("/.handsim/am.log"));
    // The last row left the state disabled and the free space at 0, which is the situation this
    // call needs.
    check_available_volume();
    EXPECT_EQ(alerts(), "");
}

TEST_F(TabuloSpace, CardAlertsBelowFiftyMegabytes) {
    snprintf(g_daemon.external_root, sizeof g_daemon.external_root, "/mnt/ext");
    snprintf(g_daemon.external_dir, sizeof g_daemon.external_dir, "/mnt/ext/tabulo");
    g_daemon.current_logpath = g_daemon.external_dir;
    // The values sit on both edges of the alert range: 49 and 1 alert, 50 and 0 do not.
    for (int mb : {50, 49, 1, 0}) {
        SCOPED_TRACE(mb);
        std::filesystem::remove(host("/.handsim/am.log"));
        free_kb("/mnt/ext", mb * 1024LL);
        // At the fixture's time scale of 1000 the 300 s pause takes about 0.3 s, so the two
        // alerting rows cost little.
        check_available_volume();  /* after an alert: 300 s of handset time */
        EXPECT_EQ(alerts(), mb >= 1 && mb <= 49 ? alert(mb) : "");
        EXPECT_EQ(g_daemon.state, STATE_ENABLED) << "the card never disables logging";
    }
}

}  // namespace
