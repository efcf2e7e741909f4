/* The GPS item end to end: the engine opened at start-up and left running,
 * a pass as soon as satellites are reported during the run (with at most
 * three satellite lines), the 40-second failure, and an engine that cannot
 * be opened. */
#include "tests/items/itemfix.h"

#include <stdio.h>
#include <unistd.h>

using namespace itemtest;

namespace {

const char* const kGps = "- GPS定位";
const int kGpsIndex = 18;
/* The result screen shows for two handset seconds before the menu returns:
 * at this scale a screenshot still catches it on a busy machine. */
constexpr double kScreenScale = 2;

}  // namespace

class GpsItem : public ItemTest {
  public:
    /* Text drawn at the start of some row from row 4 on (the NMEA text
     * wraps, so the satellite lines move with its length). */
    bool on_screen(const shot::Image& img, const std::string& text, uint32_t fg) {
        for (int r = 4; r < 20; r++)
            if (shows(img, r, 0, text, fg)) return true;
        return false;
    }
};

struct SatCase {
    const char* name;
    const char* satellites;
    int lines;   /* satellite lines shown */
};

class GpsSatellites : public GpsItem, public ::testing::WithParamInterface<SatCase> {};

TEST_P(GpsSatellites, PassShowsAtMostThreeSatelliteLines) {
    const SatCase& c = GetParam();
    boot({std::string("gps.satellites = ") + c.satellites}, kScreenScale);
    launch();
    open_item(kGps);
    ASSERT_TRUE(wait_title(kGps));
    int mark = menu_mark();
    const char* lines[] = {"start 1, snr = 35.000000", "start 2, snr = 34.000000",
                           "start 3, snr = 33.000000", "start 4, snr = 32.000000"};
    bool seen = wait_screen([&](const shot::Image& img) {
        if (!shows(img, 3, 0, "测试成功!", GREEN)) return false;
        for (int i = 0; i < 4; i++)
            if (on_screen(img, lines[i], GREEN) != (i < c.lines)) return false;
        return on_screen(img, "nmea info: $GPGGA", WHITE);
    });
    EXPECT_TRUE(seen) << sim->log("FACTORY");
    ASSERT_TRUE(wait_back_in_menu(mark));
    EXPECT_EQ(row(kGpsIndex), 2);
    /* Opened at start-up: the item's open only says so. */
    EXPECT_GE(count("gpsOpen Gps is already enabled"), 1);
    EXPECT_EQ(count("GPS Test PASS Catch the Star"), 1);
}

INSTANTIATE_TEST_SUITE_P(Counts, GpsSatellites,
                         ::testing::Values(SatCase{"five", "5", 3}, SatCase{"two", "2", 2},
                                           SatCase{"one", "1", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

/* Only reports during the run count: none while scanning (both engine
 * threads run: NMEA is shown), then satellites appear and the item passes
 * by itself. */
TEST_F(GpsItem, SatellitesAppearingDuringTheRunPass) {
    boot({"gps.satellites = 0"}, kScreenScale);
    launch();
    open_item(kGps);
    ASSERT_TRUE(wait_shows(3, 0, "扫描中... 2s", WHITE)) << sim->log("FACTORY");
    EXPECT_TRUE(shows(4, 0, "nmea info: $GPGGA", WHITE));
    EXPECT_FALSE(on_screen(screen(), "start 1,", GREEN));
    int mark = menu_mark();
    sim->set("gps.satellites", "4");
    ASSERT_TRUE(wait_shows(3, 0, "测试成功!", GREEN)) << sim->log("FACTORY");
    ASSERT_TRUE(wait_back_in_menu(mark));
    EXPECT_EQ(row(kGpsIndex), 2);
    /* The engine took its wake lock through the callback, which took it
     * through the seam (and keeps it: the engine is left running). */
    EXPECT_EQ(sim->read_file("/sys/power/wake_lock"), "gps_native_test\n");
    EXPECT_EQ(sim->read_file("/sys/power/wake_unlock"), "");
}

/* No satellite: the worker counts every second up to 40, then fails the
 * item by itself at the first look past 40 seconds. The count is read from
 * the worker's log (seconds since its start), the result from the screen
 * and the database. */
TEST_F(GpsItem, NoSatelliteFailsAfterFortySeconds) {
    boot({"gps.satellites = 0"}, 4);
    launch();
    open_item(kGps);
    int mark = menu_mark();
    ASSERT_TRUE(wait_shows(3, 0, "扫描中... ", WHITE)) << sim->log("FACTORY");
    ASSERT_TRUE(wait_shows(3, 0, "测试失败!", RED, 30)) << sim->log("FACTORY");
    ASSERT_TRUE(wait_back_in_menu(mark));
    EXPECT_EQ(row(kGpsIndex), 1);
    EXPECT_EQ(count("GPS Test FAILED"), 1);

    std::vector<long> seconds;
    std::string log = sim->log("FACTORY");
    for (size_t at = log.find("now_time = "); at != std::string::npos;
         at = log.find("now_time = ", at + 1)) {
        long now = 0, open = 0;
        if (sscanf(log.c_str() + at, "now_time = %ld, open_time=%ld", &now, &open) == 2)
            seconds.push_back(now - open);
    }
    ASSERT_GE(seconds.size(), 30u);
    EXPECT_EQ(seconds.front(), 0);
    for (size_t i = 1; i < seconds.size(); i++) EXPECT_GT(seconds[i], seconds[i - 1]);
    /* Scanning went on through second 40 (a loaded machine may skip one
     * tick) and ended at the first look past it. */
    EXPECT_GE(seconds[seconds.size() - 2], 39);
    EXPECT_LE(seconds[seconds.size() - 2], 40);
    EXPECT_GE(seconds.back(), 41);
    EXPECT_LE(seconds.back(), 42);
}

/* An engine that cannot be opened fails the item at once; start-up went on
 * to the menu all the same. */
struct OpenFault {
    const char* name;
    const char* scenario;   /* "" for none */
    bool remove_module;
};

class GpsOpenFault : public GpsItem, public ::testing::WithParamInterface<OpenFault> {};

TEST_P(GpsOpenFault, FailsAtOnce) {
    const OpenFault& c = GetParam();
    std::vector<std::string> scenario;
    if (*c.scenario) scenario.push_back(c.scenario);
    boot(scenario, 1);   /* the failure shows for one second only */
    if (c.remove_module) {
        ASSERT_EQ(::unlink(sim->path("/system/lib/hw/gps.default.so").c_str()), 0);
    }
    launch();
    open_item(kGps);
    int mark = menu_mark();
    ASSERT_TRUE(wait_shows(3, 0, "测试失败!", RED)) << sim->log("FACTORY");
    ASSERT_TRUE(wait_back_in_menu(mark));
    EXPECT_EQ(row(kGpsIndex), 1);
    EXPECT_EQ(count("test_gps_start gps open error = -1"), 1);
    EXPECT_EQ(count("processThread_show enter"), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, GpsOpenFault,
                         ::testing::Values(OpenFault{"init", "gps.fault = init", false},
                                           OpenFault{"no_interface", "gps.fault = no_interface", false},
                                           OpenFault{"no_module", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });
