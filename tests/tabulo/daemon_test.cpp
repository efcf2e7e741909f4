/* build/bin/tabulo on a simulated handset: capture of the Android log and
 * the kernel messages, the reload through the storage watch, free space. */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "platform/hw.h"
#include "tests/support/simfixture.h"
#include "tests/tabulo/wait_support.h"

namespace {

using simtest::SimFixture;
using simtest::SimOptions;
using tabtest::count;
using tabtest::eventually;
using tabtest::names_in;

/* Handset time runs 50 times faster: the five-second loop takes 100 ms. */
constexpr double kScale = 50;

class TabuloDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        SimOptions o;
        o.time_scale = kScale;
        o.scenario = scenario;
        sim = std::make_unique<SimFixture>(o);
        ASSERT_TRUE(sim->ok()) << sim->error();
        /* The test itself logs into the simulated handset. */
        setenv("HANDSET_ROOT", sim->root().c_str(), 1);
    }
    void TearDown() override {
        if (HasFailure()) {
            if (tabulo) fprintf(stderr, "--- tabulo:\n%s\n", tabulo->output().c_str());
            fprintf(stderr, "--- handsim (status %d):\n%s\n", sim->stop_server(), sim->server_output().c_str());
        }
        if (tabulo) tabulo->stop();
        unsetenv("HANDSET_ROOT");
    }
    void start(const std::vector<std::string>& env = {"SECOND_STORAGE_TYPE=0",
                                                     "EXTERNAL_STORAGE=/storage/sdcard0"}) {
        tabulo = sim->start({"tabulo"}, env);
        ASSERT_TRUE(tabulo);
    }
    /* The one dated directory under a log root, waited for. */
    std::string dated(const std::string& logroot = "/sdcard/tabulo") {
        std::string name;
        eventually([&] {
            for (const auto& n : names_in(sim->path(logroot)))
                if (n.rfind("20", 0) == 0) name = n;
            return !name.empty();
        });
        return logroot + "/" + name;
    }
    /* Contents of the current file of a stream ("android", "main"). */
    std::string current(const std::string& dir, const std::string& base) {
        for (const auto& n : names_in(sim->path(dir)))
            if (n.rfind("0-" + base + "-", 0) == 0) return sim->read_file(dir + "/" + n);
        return "";
    }
    bool file_contains(const std::string& dir, const std::string& base, const std::string& text) {
        return eventually([&] { return current(dir, base).find(text) != std::string::npos; });
    }
    std::string am_log() { return sim->read_file("/.handsim/am.log"); }
    /* An event wait on the handset's log, with the same generous bound. */
    bool logged(const std::string& text) { return sim->wait_log(text, 60); }

    std::vector<std::string> scenario;
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<simtest::Process> tabulo;
};

TEST_F(TabuloDaemon, CapturesProgramsAndKernelMessages) {
    start();
    ASSERT_TRUE(logged("tabulo use internal storage")) << tabulo->output();
    std::string dir = dated();
    /* The worker is reading once its banner is in the kernel file. */
    ASSERT_TRUE(file_contains(dir + "/kernel", "kernel", "============")) << tabulo->output();

    hw::log_print(hw::LOG_WARN, "PROBE", "hello %d\nsecond line\n\n", 7);
    hw::log_buf_write(hw::LOG_ID_SYSTEM, hw::LOG_INFO, "SYSPROBE", "system says hi");
    hw::log_buf_write(hw::LOG_ID_RADIO, hw::LOG_ERROR, "RIL", "radio says hi");
    hw::log_print(hw::LOG_VERBOSE, "PROBE", "below the filter");
    ASSERT_EQ(sim->handsim({"kmsg", "probe kernel line"}).status, 0);
    /* An event record: tag 42 ("answer" in the tag map), one int. */
    int ev = hw::open("/dev/log/events", O_WRONLY);
    ASSERT_GE(ev, 0);
    unsigned char rec[9] = {42, 0, 0, 0, 0, 7, 0, 0, 0};
    ASSERT_EQ(write(ev, rec, sizeof rec), 9);
    hw::close(ev);

    const std::string pid = std::to_string(getpid());
    const std::string stamp = "[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}";
    ASSERT_TRUE(file_contains(dir + "/android", "main", "second line")) << current(dir + "/android", "main");
    std::string main_text = current(dir + "/android", "main");
    EXPECT_TRUE(std::regex_search(main_text, std::regex(stamp + " +" + pid + " +[0-9]+ W PROBE   : hello 7\n" +
                                                        stamp + " +" + pid + " +[0-9]+ W PROBE   : second line\n")))
        << main_text;
    EXPECT_EQ(main_text.find("below the filter"), std::string::npos);
    /* tabulo's own messages are captured too. */
    EXPECT_NE(main_text.find(" E TABULO  : main: tabulo begin to work."), std::string::npos);

    EXPECT_TRUE(file_contains(dir + "/android", "system", " I SYSPROBE: system says hi\n"));
    EXPECT_TRUE(file_contains(dir + "/android", "radio", " E RIL     : radio says hi\n"));
    EXPECT_TRUE(file_contains(dir + "/android", "events", " I answer  : 7\n"));
    ASSERT_TRUE(file_contains(dir + "/kernel", "kernel", "probe kernel line"));
    EXPECT_TRUE(std::regex_search(current(dir + "/kernel", "kernel"),
                                  std::regex(stamp + " <6>\\[ *[0-9]+\\.[0-9]+\\] probe kernel line\n")))
        << current(dir + "/kernel", "kernel");
    EXPECT_EQ(sim->read_file("/dev/__properties__/tabulo.step"), "1");
}

TEST_F(TabuloDaemon, EventsWithoutTagMapAreNotWritten) {
    ASSERT_EQ(unlink(sim->path("/system/etc/event-log-tags").c_str()), 0);
    start();
    ASSERT_TRUE(logged("open event tag map")) << tabulo->output();
    std::string dir = dated();
    int ev = hw::open("/dev/log/events", O_WRONLY);
    ASSERT_GE(ev, 0);
    unsigned char rec[9] = {42, 0, 0, 0, 0, 7, 0, 0, 0};
    ASSERT_EQ(write(ev, rec, sizeof rec), 9);
    hw::close(ev);
    hw::log_print(hw::LOG_INFO, "PROBE", "after the event");
    ASSERT_TRUE(file_contains(dir + "/android", "main", "after the event"));
    std::string events = current(dir + "/android", "events");
    EXPECT_TRUE(std::regex_match(events, std::regex("\n=+  [0-9 :-]+  =+\n"))) << events;
}

TEST_F(TabuloDaemon, CardAppearingReloadsOntoTheCard) {
    /* Logs configured on the card, which is absent at the first start. */
    std::string conf = sim->read_file("/system/etc/tabulo.conf");
    conf = std::regex_replace(conf, std::regex("logpath\tinternal"), "logpath\texternal");
    ASSERT_TRUE(sim->write_file("/data/local/tmp/tabulo/tabulo.conf", conf));
    ASSERT_TRUE(std::filesystem::create_directories(sim->path("/storage/sdcard0")));
    sim->write_file("/proc/mounts", "rootfs / rootfs ro 0 0\n");
    sim->write_file("/data/system/dropbox/crash@1.txt", "dropped");
    start();
    ASSERT_TRUE(logged("tabulo use internal storage")) << tabulo->output();
    std::string internal_dir = dated();
    /* The step is set once the fresh directory is complete, a moment after it
     * appears; the card must not appear before that. */
    ASSERT_TRUE(eventually([&] { return sim->read_file("/dev/__properties__/tabulo.step") == "1"; }));

    sim->write_file("/proc/mounts", "/dev/block/vold/179:1 /storage/sdcard0 vfat rw 0 0\n");
    EXPECT_EQ(tabulo->wait(30000), 0) << "reload ends the process with status 0";
    EXPECT_EQ(sim->read_file("/dev/__properties__/tabulo.reload"), "1");
    EXPECT_TRUE(logged("tabulo reload."));

    /* As init would: start it again. It sees the reload and takes the card
     * at once, in a fresh directory with the dropbox archive. */
    start();
    ASSERT_TRUE(logged("tabulo use external storage")) << tabulo->output();
    EXPECT_TRUE(logged("tabulo.step = 1, tabulo.reload = 1"));
    std::string card_dir = dated("/storage/sdcard0/tabulo");
    EXPECT_TRUE(eventually([&] { return sim->read_file("/dev/__properties__/tabulo.step") == "2"; }));
    ASSERT_TRUE(sim->exists(card_dir + "/dropbox.tgz"));
    /* Members are named as on the handset, whatever the tree's host path. */
    std::string listing;
    EXPECT_EQ(simtest::run_status({"tar", "tzf", sim->path(card_dir + "/dropbox.tgz")}, &listing), 0) << listing;
    EXPECT_NE(listing.find("data/system/dropbox/crash@1.txt\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(sim->root().substr(1)), std::string::npos) << listing;
    hw::log_print(hw::LOG_INFO, "PROBE", "on the card");
    EXPECT_TRUE(file_contains(card_dir + "/android", "main", "on the card"));
    EXPECT_EQ(sim->read_file("/dev/__properties__/tabulo.reload"), "0");
}

class TabuloDaemonLowSpace : public TabuloDaemon {
  protected:
    void SetUp() override {
        /* 6620 KiB free: internal files rotate at ((6620 - 5120) / 5 * 4) / 12
         * = 100 KiB, and the 6 MiB left are worth an alert. */
        scenario = {"statfs./sdcard.free_kb = 6620"};
        TabuloDaemon::SetUp();
    }
};

TEST_F(TabuloDaemonLowSpace, RotatesAtTheInternalLimitAndAlerts) {
    start();
    ASSERT_TRUE(logged("set internal log size 100KB")) << tabulo->output();
    std::string dir = dated() + "/android";
    ASSERT_TRUE(eventually([&] { return am_log().find("freespace=6\n") != std::string::npos; }))
        << am_log();
    EXPECT_TRUE(logged("internal available 6M is not enough, show alert"));

    std::string text(150, 'r');
    for (int i = 0; i < 600; i++) hw::log_print(hw::LOG_INFO, "FILLER", "%04d %s", i, text.c_str());
    hw::log_print(hw::LOG_INFO, "FILLER", "the end");
    ASSERT_TRUE(logged("tabulo rotatelogs"));
    ASSERT_TRUE(file_contains(dir, "main", "the end"));
    std::string older;
    for (const auto& n : names_in(sim->path(dir)))
        if (n.rfind("1-main-", 0) == 0) older = sim->read_file(dir + "/" + n);
    EXPECT_GE(older.size(), 100u * 1024);
    EXPECT_LT(older.size(), 100u * 1024 + 600);  /* rotated at the first line past the limit */
    EXPECT_NE(older.find("FILLER  : 0000 "), std::string::npos);
    EXPECT_EQ(sim->read_file("/dev/__properties__/tabulo.step"), "1");
}

TEST_F(TabuloDaemon, SigtermEndsWithStatusZero) {
    start();
    ASSERT_TRUE(logged("tabulo use internal storage"));
    EXPECT_EQ(tabulo->stop(SIGTERM), 0);
    tabulo.reset();
    EXPECT_TRUE(logged("sig_handler1: get a signal 15, exit(0)."));
}

TEST_F(TabuloDaemon, SourcesThatHangUpAreReopenedOnceThenLeftOut) {
    start();
    ASSERT_TRUE(logged("tabulo use internal storage"));
    std::string dir = dated();
    hw::log_print(hw::LOG_INFO, "PROBE", "worker is reading");
    ASSERT_TRUE(file_contains(dir + "/android", "main", "worker is reading"));

    /* The simulator goes away: every device hangs up and none can be opened
     * again. Each source is reported and reopened once, then stays out of the
     * wait; the daemon (its messages now on standard error) keeps running
     * and still ends cleanly. */
    sim->stop_server();
    const std::vector<std::pair<std::string, std::string>> sources = {
        {"kernel", "/proc/kmsg"},          {"main", "/dev/log/main"},
        {"system", "/dev/log/system"},     {"radio", "/dev/log/radio"},
        {"events", "/dev/log/events"}};
    for (const auto& [name, path] : sources) {
        EXPECT_TRUE(eventually([&] {
            return tabulo->output().find("Unable to open log device '" + path + "'.") !=
                   std::string::npos;
        })) << tabulo->output();
    }
    EXPECT_TRUE(tabulo->running());
    EXPECT_EQ(tabulo->stop(SIGTERM), 0);
    const std::string out = tabulo->output();
    for (const auto& [name, path] : sources) {
        EXPECT_EQ(count(out, "stream_log_handler: read " + name + " log failed!"), 1u) << out;
        EXPECT_EQ(count(out, "Unable to open log device '" + path + "'."), 1u) << out;
    }
    EXPECT_NE(out.find("sig_handler1: get a signal 15, exit(0)."), std::string::npos) << out;
}

TEST_F(TabuloDaemon, SourcesAreReadAgainWhenTheSimulatorComesBack) {
    start();
    ASSERT_TRUE(logged("tabulo use internal storage"));
    std::string dir = dated();
    hw::log_print(hw::LOG_INFO, "PROBE", "before the gap");
    ASSERT_TRUE(file_contains(dir + "/android", "main", "before the gap"));

    /* Every source hangs up and cannot be opened; then the devices are back
     * and each source is opened on its retry and read as before. */
    sim->stop_server();
    for (const char* path : {"/proc/kmsg", "/dev/log/main", "/dev/log/system", "/dev/log/radio",
                             "/dev/log/events"}) {
        ASSERT_TRUE(eventually([&] {
            return tabulo->output().find(std::string("Unable to open log device '") + path + "'.") !=
                   std::string::npos;
        })) << tabulo->output();
    }
    ASSERT_TRUE(sim->start_server()) << sim->error();
    hw::log_print(hw::LOG_INFO, "PROBE", "after the gap");
    hw::log_buf_write(hw::LOG_ID_SYSTEM, hw::LOG_INFO, "SYSPROBE", "system is back");
    hw::log_buf_write(hw::LOG_ID_RADIO, hw::LOG_ERROR, "RIL", "radio is back");
    ASSERT_EQ(sim->handsim({"kmsg", "kernel is back"}).status, 0);
    int ev = hw::open("/dev/log/events", O_WRONLY);
    ASSERT_GE(ev, 0);
    unsigned char rec[9] = {42, 0, 0, 0, 0, 8, 0, 0, 0};
    ASSERT_EQ(write(ev, rec, sizeof rec), 9);
    hw::close(ev);

    EXPECT_TRUE(file_contains(dir + "/android", "main", " I PROBE   : after the gap\n"))
        << tabulo->output();
    EXPECT_TRUE(file_contains(dir + "/android", "system", " I SYSPROBE: system is back\n"));
    EXPECT_TRUE(file_contains(dir + "/android", "radio", " E RIL     : radio is back\n"));
    EXPECT_TRUE(file_contains(dir + "/android", "events", " I answer  : 8\n"));
    EXPECT_TRUE(file_contains(dir + "/kernel", "kernel", "kernel is back\n"));
    EXPECT_TRUE(tabulo->running());
}

}  // namespace
