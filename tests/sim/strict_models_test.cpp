/* strict_models_test.cpp -- the simulated hardware refuses what the handset's
 * hardware refuses, so a program that would fail on a handset fails here too:
 * light levels outside the attribute's range, RSSI from an untuned receiver,
 * and the GPS engine's sentences as a receiver's NMEA parser checks them. */
#include "platform/hw.h"
#include "tests/support/simfixture.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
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
        EXPECT_NE(history.find(play + (c.heard ? "\n" : " silent\n")), std::string::npos) << history;
    }
}

}  // namespace
