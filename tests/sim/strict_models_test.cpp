/* strict_models_test.cpp -- the simulated hardware refuses what the handset's
 * hardware refuses, so a program that would fail on a handset fails here too:
 * the memory card's files and size only where it is mounted, light levels
 * outside the attribute's range, RSSI from an untuned receiver, playback
 * with no route, and the GPS engine's sentences as an NMEA parser checks
 * them. */
#include "platform/gps.h"
#include "platform/hw.h"
#include "platform/hwmodule.h"
#include "tests/support/simfixture.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using simtest::SimFixture;

simtest::SimOptions scenario(std::vector<std::string> lines) {
    simtest::SimOptions o;
    o.scenario = std::move(lines);
    return o;
}

/* The test process itself on the seam, inside the fixture's root. */
struct InRoot {
    explicit InRoot(const SimFixture& sim) { setenv("HANDSET_ROOT", sim.root().c_str(), 1); }
    ~InRoot() { unsetenv("HANDSET_ROOT"); }
};

/* `handsim writes PATH` once it has n lines (the server takes a write
 * after the writer's close returned). */
std::string writes_after(SimFixture& sim, const char* path, size_t n) {
    std::string out;
    for (int i = 0; i < 200; i++) {
        out = sim.handsim({"writes", path}).out;
        size_t lines = 0;
        for (char c : out) lines += c == '\n';
        if (lines >= n) break;
        usleep(20000);
    }
    return out;
}

TEST(StrictLights, BrightnessOutsideZeroToMaxIsRefused) {
    /* Key light max 7; the LCD has no max_brightness file (driver max 255). */
    SimFixture sim(scenario({"backlight.key_max = 7", "backlight.lcd_max = -1"}));
    ASSERT_TRUE(sim.ok()) << sim.error();
    InRoot in(sim);
    const struct {
        const char* file;
        std::vector<const char*> values;
        const char* history;
    } cases[] = {
        {"/sys/class/leds/keyboard-backlight/brightness", {"0", "7", "8", "-1", "3\n", "x"},
         "0\n7\n8 EINVAL\n-1 EINVAL\n3\nx EINVAL\n"},
        {"/sys/class/backlight/vtrx_backlight/brightness", {"255", "256", "-1"},
         "255\n256 EINVAL\n-1 EINVAL\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        for (const char* v : c.values) {
            int fd = hw::open(c.file, O_RDWR);
            ASSERT_GE(fd, 0) << strerror(errno);
            ASSERT_EQ(write(fd, v, strlen(v)), (ssize_t)strlen(v));
            hw::close(fd);
        }
        EXPECT_EQ(writes_after(sim, c.file, c.values.size()), c.history);
    }
}

TEST(StrictFm, RssiOnlyOnceTuned) {
    SimFixture sim(scenario({"fm.rssi = -42"}));
    ASSERT_TRUE(sim.ok()) << sim.error();
    InRoot in(sim);
    constexpr unsigned long kEnable = 0x40045200, kTune = 0x40045202, kRssi = 0x4004520A;
    int fd = hw::open("/dev/Kelvo_FM", O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    int v = 1;
    ASSERT_EQ(hw::dev_ioctl(fd, kEnable, &v, sizeof v), 0);
    int rssi = 0;
    EXPECT_LT(hw::dev_ioctl(fd, kRssi, &rssi, sizeof rssi), 0) << "an untuned receiver has no signal";
    v = 875;
    ASSERT_EQ(hw::dev_ioctl(fd, kTune, &v, sizeof v), 0);
    ASSERT_EQ(hw::dev_ioctl(fd, kRssi, &rssi, sizeof rssi), 0);
    EXPECT_EQ(rssi, -42);
    /* Switched off and on again, the receiver has lost its station. */
    v = 0;
    ASSERT_EQ(hw::dev_ioctl(fd, kEnable, &v, sizeof v), 0);
    v = 1;
    ASSERT_EQ(hw::dev_ioctl(fd, kEnable, &v, sizeof v), 0);
    EXPECT_LT(hw::dev_ioctl(fd, kRssi, &rssi, sizeof rssi), 0);
    hw::close(fd);
}

TEST(StrictAudio, PlaybackIsHeardOnlyThroughARouteThatIsOn) {
    /* Mixer commands run before one playback, and whether it is heard. */
    const struct {
        const char* name;
        std::vector<std::vector<std::string>> mix;
        bool heard;
    } cases[] = {
        {"no route", {}, false},
        {"loudspeaker", {{"0", "2"}, {"63", "1"}, {"64", "1"}, {"87", "1"}}, true},
        {"loudspeaker half on", {{"0", "2"}, {"63", "1"}, {"64", "1"}}, false},
        {"receiver", {{"0", "2"}, {"90", "1"}}, true},
        {"receiver without the route switch", {{"90", "1"}}, false},
        {"receiver switched off again", {{"0", "2"}, {"90", "1"}, {"90", "0"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimFixture sim;
        ASSERT_TRUE(sim.ok()) << sim.error();
        for (const auto& m : c.mix)
            ASSERT_EQ(sim.run({sim.path("/system/bin/tinymix"), "-D", "1", m[0], m[1]}).status, 0);
        auto r = sim.run({sim.path("/system/bin/tinyplay"), "/system/media/benchtest_sample.wav", "-D", "1"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string play = "tinyplay /system/media/benchtest_sample.wav -D 1";
        std::string history = sim.handsim({"audio-log"}).out;
        EXPECT_NE(history.find(play + " played 500ms" + (c.heard ? "\n" : " silent\n")), std::string::npos) << history;
    }
}

/* A 16-bit mono 16 kHz RIFF/WAVE file of ms milliseconds of silence. */
std::string wave_of(unsigned ms) {
    auto le = [](std::string& s, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++) s += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    uint32_t data = 16000 * 2 * ms / 1000;
    std::string w = "RIFF";
    le(w, 36 + data, 4);
    w += "WAVEfmt ";
    le(w, 16, 4), le(w, 1, 2), le(w, 1, 2), le(w, 16000, 4), le(w, 32000, 4), le(w, 2, 2), le(w, 16, 2);
    w += "data";
    le(w, data, 4);
    return w + std::string(data, '\0');
}

TEST(StrictAudio, PlaybackLineSaysWhetherItPlayedToTheEnd) {
    /* audio.play_cut_ms, and the end of the playback's line in the history. */
    const struct {
        const char* cut_ms;
        int status;
        const char* ends;
    } cases[] = {
        {"0", 0, " played 500ms silent"},
        {"200", 1, " cut 200/500ms silent"},
        {"500", 0, " played 500ms silent"},
        {"800", 0, " played 500ms silent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut_ms);
        SimFixture sim;
        ASSERT_TRUE(sim.ok()) << sim.error();
        ASSERT_TRUE(sim.set("audio.play_cut_ms", c.cut_ms));
        auto r = sim.run({sim.path("/system/bin/tinyplay"), "/system/media/benchtest_sample.wav", "-D", "1"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(sim.handsim({"audio-log"}).out,
                  std::string("tinyplay /system/media/benchtest_sample.wav -D 1") + c.ends + "\n");
    }
}

TEST(StrictAudio, KilledPlaybackIsRecordedCutShort) {
    /* A player killed outright (its whole process group, as a program's
     * bound on a tool does) cannot write its own line: it is still recorded,
     * cut at the time it had played. */
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    ASSERT_TRUE(sim.write_file("/data/long.wav", wave_of(30000)));
    /* Started here rather than through the fixture's launcher, so that
     * the player is the leader of its group and its own group only. */
    std::vector<std::string> env = sim.env();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string tool = sim.path("/system/bin/tinyplay");
    char file[] = "/data/long.wav", dash_d[] = "-D", one[] = "1";
    char* argv[] = {tool.data(), file, dash_d, one, nullptr};
    pid_t player = ::fork();
    ASSERT_GE(player, 0);
    if (player == 0) {
        ::setpgid(0, 0);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    /* Playing once the player has its watcher beside it, in a group of
     * its own. */
    std::string kids = "/proc/" + std::to_string(player) + "/task/" + std::to_string(player) + "/children";
    bool watched = false;
    for (int i = 0; i < 2000 && !watched; i++) {
        std::istringstream in(simtest::slurp(kids));
        pid_t watcher = 0;
        watched = in >> watcher && ::getpgid(watcher) == watcher;
        if (!watched) usleep(5000);
    }
    ::kill(-player, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(player, &status, 0), player);
    ASSERT_TRUE(watched);
    EXPECT_TRUE(WIFSIGNALED(status));
    auto r = sim.handsim({"audio-log", "--wait", " cut ", "--timeout", "10"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("tinyplay /data/long.wav -D 1 cut [0-9]+/30000ms silent\n")))
        << r.out;
}

/* The sentences the GPS engine hands to its NMEA callback. */
struct NmeaSink {
    std::mutex lock;
    std::condition_variable got;
    std::vector<std::string> sentences;
};
NmeaSink g_nmea;

void on_nmea(int64_t, const char* nmea, int length) {
    std::lock_guard<std::mutex> g(g_nmea.lock);
    g_nmea.sentences.emplace_back(nmea, static_cast<size_t>(length));
    g_nmea.got.notify_all();
}

pthread_t start_engine_thread(const char*, void (*start)(void*), void* arg) {
    std::thread t(start, arg);
    pthread_t id = t.native_handle();
    t.detach();   /* the engine's stop and clean-up wait for its threads */
    return id;
}

TEST(StrictGps, NmeaSentencesCarryTheHandsetsUtcTimeAndAChecksum) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    InRoot in(sim);
    /* The handset's clock 3 h 7 min ahead of the host's: the sentences must
     * follow the handset. */
    struct timeval tv;
    ASSERT_EQ(hw::gettimeofday(&tv), 0);
    tv.tv_sec += 3 * 3600 + 7 * 60;
    ASSERT_EQ(hw::settimeofday(&tv), 0);

    const void* hmi = nullptr;
    ASSERT_EQ(hw::get_module(GPS_HARDWARE_MODULE_ID, &hmi), 0);
    const auto* module = static_cast<const hw_module_t*>(hmi);
    hw_device_t* device = nullptr;
    ASSERT_EQ(module->methods->open(module, GPS_HARDWARE_MODULE_ID, &device), 0);
    const GpsInterface* gps = reinterpret_cast<gps_device_t*>(device)->get_gps_interface(
        reinterpret_cast<gps_device_t*>(device));
    ASSERT_NE(gps, nullptr);
    GpsCallbacks cb;
    memset(&cb, 0, sizeof cb);
    cb.size = sizeof cb;
    cb.nmea_cb = on_nmea;
    cb.create_thread_cb = start_engine_thread;
    ASSERT_EQ(gps->init(&cb), 0);
    ASSERT_EQ(gps->start(), 0);
    std::vector<std::string> got;
    {
        std::unique_lock<std::mutex> g(g_nmea.lock);
        g_nmea.got.wait_for(g, std::chrono::seconds(20), [] { return g_nmea.sentences.size() >= 2; });
        got = g_nmea.sentences;
    }
    struct timeval now;
    ASSERT_EQ(hw::gettimeofday(&now), 0);
    gps->stop();
    gps->cleanup();
    ASSERT_GE(got.size(), 2u);

    const std::regex gga(R"(\$GPGGA,(\d\d)(\d\d)(\d\d)\.\d\d,\d{4}\.\d+,[NS],\d{5}\.\d+,[EW],[0-8],\d\d,[\d.]*,[-\d.]*,M,[-\d.]*,M?,[\d.]*,\d*\*([0-9A-F]{2}))");
    for (const std::string& s : got) {
        SCOPED_TRACE(s);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(s, m, gga));
        unsigned sum = 0;
        for (size_t i = 1; i < s.size() && s[i] != '*'; i++) sum ^= static_cast<unsigned char>(s[i]);
        EXPECT_EQ(std::stoul(m[4].str(), nullptr, 16), sum);
        long said = std::stol(m[1]) * 3600 + std::stol(m[2]) * 60 + std::stol(m[3]);
        long utc = static_cast<long>(now.tv_sec % 86400);
        long behind = ((utc - said) % 86400 + 86400) % 86400;
        EXPECT_LE(behind, 5) << "UTC time of day of the handset's clock, " << utc;
    }
}

/* statfs of a handset path in MB (blocks x block size), -1 when it fails. */
long long megabytes(const char* abs) {
    struct statfs st;
    if (hw::statfs(abs, &st) != 0) return -1;
    return static_cast<long long>((static_cast<uint64_t>(st.f_blocks) * st.f_bsize) >> 20);
}

TEST(StrictCard, SizeAndFilesBelongToTheMountedCard) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    InRoot in(sim);
    auto tool = [&](std::vector<std::string> argv) {
        argv[0] = sim.path("/system/bin/" + argv[0]);
        auto r = sim.run(argv);
        return r.status;
    };
    /* Unmounted: /sdcard is internal storage (2929 MB), and what is written
     * there stays there. */
    EXPECT_EQ(megabytes("/sdcard"), 2929);
    ASSERT_TRUE(sim.write_file("/sdcard/internal.txt", "internal"));
    EXPECT_EQ(sim.read_file("/proc/mounts").find(" /sdcard "), std::string::npos);

    ASSERT_EQ(tool({"mount", "-t", "vfat", "/dev/block/mmcblk1p1", "/sdcard"}), 0);
    EXPECT_EQ(megabytes("/sdcard"), 7812);
    EXPECT_NE(sim.read_file("/proc/mounts").find("/dev/block/mmcblk1p1 /sdcard vfat"), std::string::npos);
    EXPECT_FALSE(sim.exists("/sdcard/internal.txt")) << "the mount covers the internal files";
    ASSERT_TRUE(sim.write_file("/sdcard/card.txt", "card"));
    EXPECT_NE(tool({"mount", "-t", "vfat", "/dev/block/mmcblk1p1", "/sdcard"}), 0) << "busy";
    ASSERT_EQ(tool({"umount", "/sdcard"}), 0);

    EXPECT_EQ(megabytes("/sdcard"), 2929);
    EXPECT_EQ(sim.read_file("/sdcard/internal.txt"), "internal");
    EXPECT_FALSE(sim.exists("/sdcard/card.txt"));
    EXPECT_EQ(sim.read_file("/proc/mounts").find(" /sdcard "), std::string::npos);

    /* Mounted elsewhere: the card is there, /sdcard stays internal. */
    ASSERT_TRUE(sim.write_file("/mnt/media/.keep", ""));
    ASSERT_EQ(tool({"mount", "-t", "vfat", "/dev/block/mmcblk1p1", "/mnt/media"}), 0);
    EXPECT_EQ(sim.read_file("/mnt/media/card.txt"), "card");
    EXPECT_EQ(megabytes("/mnt/media"), 7812);
    EXPECT_EQ(megabytes("/sdcard"), 2929);
    EXPECT_EQ(sim.read_file("/sdcard/internal.txt"), "internal");
    EXPECT_NE(tool({"mount", "-t", "vfat", "/dev/block/mmcblk1p1", "/sdcard"}), 0);

    /* A mount point reached through a link that leads out of the root is
     * refused: the exchange would move a host directory. */
    ASSERT_EQ(tool({"umount", "/mnt/media"}), 0);
    std::string outside = simtest::make_temp_dir("strict-card-");
    ASSERT_FALSE(outside.empty());
    ASSERT_EQ(mkdir((outside + "/d").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), sim.path("/lnk").c_str()), 0);
    EXPECT_NE(tool({"mount", "-t", "vfat", "/dev/block/mmcblk1p1", "/lnk/d"}), 0);
    EXPECT_EQ(simtest::slurp(outside + "/d/card.txt"), "");
    simtest::remove_tree(outside);
    ASSERT_EQ(tool({"mount", "-t", "vfat", "/dev/block/mmcblk1p1", "/mnt/media"}), 0);

    /* A server stopped with the card mounted leaves a tree that the next
     * one unmounts. */
    EXPECT_EQ(sim.stop_server(), 0);
    ASSERT_TRUE(sim.start_server()) << sim.error();
    EXPECT_FALSE(sim.exists("/mnt/media/card.txt"));
    EXPECT_EQ(sim.read_file("/.handsim/card/card.txt"), "card");
    EXPECT_EQ(sim.read_file("/proc/mounts").find("mmcblk1"), std::string::npos);
    EXPECT_EQ(megabytes("/mnt/media"), megabytes("/mnt"));
}

TEST(StrictCard, TheTestFileFaultFollowsEachMount) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    InRoot in(sim);
    /* The card's fault as each mount finds it, and whether creating the
     * test file then works. */
    const struct {
        const char* fault;
        bool creates;
    } mounts[] = {{"readonly", false}, {"none", true}, {"readonly", false}, {"none", true}};
    for (const auto& m : mounts) {
        SCOPED_TRACE(m.fault);
        ASSERT_TRUE(sim.set("sdcard.fault", m.fault));
        ASSERT_EQ(sim.run({sim.path("/system/bin/mount"), "-t", "vfat", "/dev/block/mmcblk1p1", "/sdcard"}).status, 0);
        int fd = hw::open("/sdcard/test.txt", O_RDWR | O_CREAT, 0666);
        EXPECT_EQ(fd >= 0, m.creates) << strerror(errno);
        if (fd >= 0) hw::close(fd);
        ASSERT_EQ(sim.run({sim.path("/system/bin/umount"), "/sdcard"}).status, 0);
    }
}

}  // namespace
