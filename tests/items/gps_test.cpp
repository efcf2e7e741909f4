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
/* The result screen shows for two handset seconds before the menu returns;
 * it is read back from the display's history once the item has ended (a
 * second of scanning is a whole real half second at this scale). */
constexpr double kScreenScale = 2;
const char* const kHistory = "fb.history = 6";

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
    /* After the item ended: its last page, the verdict. */
    shot::Image verdict_page() {
        long end = item_end_pan();
        EXPECT_GE(end, 1) << "the item's pages were not kept";
        return end >= 1 ? screen_of_pan(end) : shot::Image();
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
    boot({std::string("gps.satellites = ") + c.satellites, kHistory}, kScreenScale);
    launch();
    open_item(kGps);
    ASSERT_TRUE(wait_item_ended()) << sim->log("FACTORY");
    EXPECT_EQ(row(kGpsIndex), 2);
    const char* lines[] = {"start 1, snr = 35.000000", "start 2, snr = 34.000000",
                           "start 3, snr = 33.000000", "start 4, snr = 32.000000"};
    shot::Image img = verdict_page();
    EXPECT_TRUE(shows_at(img, 0, 49, kGps, TITLE_TEXT));
    EXPECT_TRUE(shows(img, 3, 0, "测试成功!", GREEN));
    for (int i = 0; i < 4; i++) EXPECT_EQ(on_screen(img, lines[i], GREEN), i < c.lines) << lines[i];
    EXPECT_TRUE(on_screen(img, "nmea info: $GPGGA", WHITE));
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
    boot({"gps.satellites = 0", kHistory}, kScreenScale);
    launch();
    open_item(kGps);
    /* Logged after each scanning page: three seconds of scanning. */
    ASSERT_TRUE(logged("GPS Testing ......", 3)) << sim->log("FACTORY");
    shot::Image img;
    ASSERT_GE(kept_pan([&](const shot::Image& p) { return shows(p, 3, 0, "扫描中... ", WHITE); }, &img), 0)
        << "no scanning page was kept";
    EXPECT_TRUE(shows(img, 4, 0, "nmea info: $GPGGA", WHITE));
    EXPECT_FALSE(on_screen(img, "start 1,", GREEN));
    EXPECT_EQ(count("GPS Test PASS"), 0);
    sim->set("gps.satellites", "4");
    ASSERT_TRUE(wait_item_ended()) << sim->log("FACTORY");
    EXPECT_EQ(row(kGpsIndex), 2);
    img = verdict_page();
    EXPECT_TRUE(shows(img, 3, 0, "测试成功!", GREEN));
    EXPECT_TRUE(on_screen(img, "start 1, snr = 35.000000", GREEN));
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
    boot({"gps.satellites = 0", kHistory}, 4);
    launch();
    open_item(kGps);
    ASSERT_TRUE(wait_shows(3, 0, "扫描中... ", WHITE)) << sim->log("FACTORY");
    ASSERT_TRUE(wait_item_ended(30)) << sim->log("FACTORY");
    EXPECT_EQ(row(kGpsIndex), 1);
    EXPECT_TRUE(shows(verdict_page(), 3, 0, "测试失败!", RED));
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
    scenario.push_back(kHistory);
    boot(scenario, 1);
    if (c.remove_module) {
        ASSERT_EQ(::unlink(sim->path("/system/lib/hw/gps.default.so").c_str()), 0);
    }
    launch();
    open_item(kGps);
    /* The failure shows for one second only, and the item may have ended
     * before anything here looks. */
    ASSERT_TRUE(wait_item_ended()) << sim->log("FACTORY");
    EXPECT_EQ(row(kGpsIndex), 1);
    EXPECT_TRUE(shows(verdict_page(), 3, 0, "测试失败!", RED));
    EXPECT_EQ(count("test_gps_start gps open error = -1"), 1);
    EXPECT_EQ(count("processThread_show enter"), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, GpsOpenFault,
                         ::testing::Values(OpenFault{"init", "gps.fault = init", false},
                                           OpenFault{"no_interface", "gps.fault = no_interface", false},
                                           OpenFault{"no_module", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });
