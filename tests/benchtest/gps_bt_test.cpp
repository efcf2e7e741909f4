/* gps_bt_test.cpp -- benchtest's GPS (17) and Bluetooth (16) items end to
 * end against handsim, with their start-up steps: what each records, and
 * where each differs from hwcheck's item (the operator judges the GPS item
 * and the engine lives only while it runs; the Bluetooth stack runs once at
 * start-up in benchtest's own process and keeps every device it finds).
 *
 * They load the simulator's GPS and Bluetooth modules, so they have fixtures
 * of their own; with the armhf programs, handsim installs the armhf build of
 * the modules (HANDSIM_LIB_DIR). */
#include <string>
#include <vector>

#include "tests/benchtest/benchfix.h"

namespace benchfix {
namespace {

class BenchItem : public BenchTest {
  protected:
    void open(int n) {
        open_item_page();
        choose_line(0, n);
    }
};

class BenchGps : public BenchItem {};
class BenchBt : public BenchItem {};

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
    return n;
}

/* ---- GPS ---- */

TEST_F(BenchGps, OperatorJudgesAndTheEngineRunsOnlyDuringTheItem) {
    struct {
        const char* satellites;
        int key;
        int result;
    } cases[] = {{"5", K_CAMERA, 1}, {"0", K_CAMERA, 1}, {"5", K_POWER, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.satellites) + " satellites, key " + std::to_string(c.key));
        /* The display keeps the last 16 pages, one per redraw: at a time
         * scale of 4 they cover 16 real seconds, so a slow (sanitized,
         * loaded) run still finds the second page before it is dropped. */
        boot({std::string("gps.satellites = ") + c.satellites, "fb.history = 16"}, 4);
        launch();
        open(17);
        long first = pans();
        ASSERT_TRUE(wait_verdict(17)) << sim->log("BENCHTEST");
        /* Redrawn every 4 s with the count of the last report; each page is
         * up for those 4 handset seconds only, so the pages are read from
         * the display's history one pan after the other. */
        const std::string stars = std::string("Star Number [ ") + c.satellites + " ]";
        shot::Image eight;
        ASSERT_TRUE(wait_pan_page(first, [&](const shot::Image& img) {
            return shows(img, img.width / 2 - 240, img.height / 2 + 20, "Used Time [ 8 s]", WHITE);
        }, &eight)) << sim->log("BENCHTEST");
        EXPECT_TRUE(shows(eight, eight.width / 2 - 240, eight.height / 2 - 20, stars, WHITE));
        auto img = screen();
        EXPECT_TRUE(shows(img, (img.width / 4 - 19) / 2, 40, "Vantorix GPS Test", WHITE));
        EXPECT_TRUE(shows(img, 10, img.height - 30, "通过: 相机键", GREEN));
        /* Satellites seen, yet nothing is recorded until the operator answers;
         * the callbacks log benchtest's way. */
        if (c.satellites[0] != '0') {
            EXPECT_TRUE(logged(std::string("GpsSvStatus: num_svs  = ") + c.satellites));
        }
        EXPECT_EQ(count("eng_handle_result: is go in"), 0);
        EXPECT_EQ(row("GPS定位"), 2);
        key(c.key);
        ASSERT_TRUE(wait_item_page());
        EXPECT_EQ(row("GPS定位"), c.result);
        /* Stopped and closed after the answer: navigation stopped, the wake
         * lock given back. */
        EXPECT_TRUE(logged("sGpsIntrfc->stop()"));
        EXPECT_NE(sim->read_file("/sys/power/wake_unlock").find("gps_native_test"), std::string::npos);
        /* A second run loads the engine afresh, and glgps still ran once only
         * (at start-up, not in the item's open). */
        choose_line(17, 17);
        ASSERT_TRUE(wait_verdict(17));
        EXPECT_EQ(count("gpsOpen call hw_get_module() success"), 2);
        EXPECT_EQ(count("Gps is already enabled"), 0);
        key(K_CAMERA);
        ASSERT_TRUE(wait_item_page());
        EXPECT_EQ(occurrences(sim->read_file("/.handsim/tools.log"), "glgps -c"), 1);
        TearDown();
    }
}

TEST_F(BenchGps, EngineThatDoesNotOpenRecordsNothing) {
    for (const char* fault : {"init", "no_interface"}) {
        SCOPED_TRACE(fault);
        boot({std::string("gps.fault = ") + fault});
        launch();
        open(17);
        ASSERT_TRUE(wait_item_page()) << sim->log("BENCHTEST");  /* back without a key */
        EXPECT_TRUE(logged("eng_gpstest_start gps open error = -1"));
        EXPECT_EQ(count("waiting for item [17]"), 0);
        EXPECT_EQ(row("GPS定位"), 2);
        TearDown();
    }
}

TEST_F(BenchGps, ConfigurationToolRunsOnceAtStartUp) {
    struct {
        const char* status;
        const char* log;
    } cases[] = {
        {"0", "gps_prestart_thread: glgps configuration done"},
        {"1", "gps_prestart_thread: glgps configuration done"},  /* only a missing tool fails */
        {"127", "test failed on cmd"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.status);
        boot({std::string("tool.glgps.status = ") + c.status});
        ASSERT_TRUE(sim->write_file("/data/gps/log/old.log", "x"));
        ASSERT_TRUE(sim->write_file("/data/cg/keep", "x"));
        launch();
        ASSERT_TRUE(logged(c.log)) << sim->log("BENCHTEST");
        std::string tools = sim->read_file("/.handsim/tools.log");
        EXPECT_NE(tools.find("glgps -c " + sim->path("/system/etc/gpsconfig.xml") + " Factory_High_SNR"),
                  std::string::npos) << tools;
        EXPECT_FALSE(sim->exists("/data/gps/log/old.log"));
        EXPECT_TRUE(sim->exists("/data/cg/keep"));  /* hwcheck's open clears it; benchtest's does not */
        TearDown();
    }
}

/* ---- Bluetooth ---- */

TEST_F(BenchBt, RecordsByTheStartUpDiscoveryWithoutAKey) {
    struct {
        const char* name;
        std::vector<std::string> scenario;
        const char* ready;   /* logged once the start-up work is as far as it gets */
        int devices;
        int result;
    } cases[] = {
        {"one device", {}, "Bluedroid test app eixt!", 1, 1},
        {"every new device, one entry per address",
         {"bt.devices = 40:45:DA:00:00:01=Alpha;40:45:DA:00:00:02=Beta;40:45:DA:00:00:01=Alpha"},
         "Bluedroid test app eixt!", 2, 1},
        {"none", {"bt.devices = "}, "Bluedroid test app eixt!", 0, 0},
        {"no stack", {"bt.fault = load"}, "BT MMI:HAL failed to initialize, exit", 0, 0},
        {"enable refused", {"bt.fault = enable"}, "Bluedroid test app eixt!", 0, 0},
        /* The adapter never comes up: the item stops waiting after 30 s. */
        {"adapter silent", {"bt.fault = silent"}, "ENABLE BT", 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        boot(c.scenario);
        launch();
        ASSERT_TRUE(logged(c.ready, 1, 30)) << sim->log("BENCHTEST");
        open(16);
        ASSERT_TRUE(wait_item_page(40)) << sim->log("BENCHTEST");
        EXPECT_EQ(row("蓝牙"), c.result);
        EXPECT_EQ(count("waiting for item [16]"), 0);
        EXPECT_EQ(count("Insert the new bt mac"), c.devices);
        EXPECT_EQ(count("Display->Number:"), c.devices);
        std::string log = sim->log("BENCHTEST");
        /* No scan child, and the discovery is not cut short at the first device. */
        EXPECT_EQ(log.find("The child process id"), std::string::npos);
        EXPECT_EQ(log.find("Cancel Discovery"), std::string::npos);
        if (c.devices == 2) {
            EXPECT_NE(log.find("Display->Number:00  MAC: 40:45:DA:00:00:01 Name: Alpha"), std::string::npos) << log;
            EXPECT_NE(log.find("Display->Number:01  MAC: 40:45:DA:00:00:02 Name: Beta"), std::string::npos) << log;
        }
        if (std::string(c.ready) == "Bluedroid test app eixt!") {
            /* Disabled and unloaded before the end. */
            size_t unloaded = log.find("HAL library unloaded");
            EXPECT_LT(log.find("DISABLE BT"), unloaded);
            EXPECT_LT(unloaded, log.find("Bluedroid test app eixt!"));
        }
        TearDown();
    }
}

TEST_F(BenchBt, ScreenShowsTheAddressTheListAndTheVerdict) {
    struct {
        const char* devices;
        const char* verdict;
        uint32_t colour;
    } cases[] = {{"40:45:DA:00:00:01=Alpha;40:45:DA:00:00:02=Beta", "PASS", GREEN}, {"", "FAIL", RED}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.verdict);
        /* The verdict is up for a second before the item page comes back:
         * the item's last page is read from the display's history. */
        boot({std::string("bt.devices = ") + c.devices, "bt.discovery_s = 1", "fb.history = 4"}, 2);
        launch();
        ASSERT_TRUE(logged("Bluedroid test app eixt!", 1, 30)) << sim->log("BENCHTEST");
        open(16);
        ASSERT_TRUE(wait_item_page()) << sim->log("BENCHTEST");
        long end = item_end_pan();
        ASSERT_GE(end, 1) << "the item's pages were not kept";
        auto img = screen_of_pan(end);
        EXPECT_TRUE(shows(img, 150, 60, c.verdict, c.colour));
        EXPECT_TRUE(shows(img, (img.width / 4 - 18) / 2, 40, "Vantorix BT Test", WHITE));
        EXPECT_TRUE(shows(img, 5, 80, "scan.....", WHITE));
        EXPECT_TRUE(shows(img, 5, 120, "BT address is 40:45:DA:00:12:34", WHITE));
        if (c.colour == GREEN) {
            EXPECT_TRUE(shows(img, 5, 200, "40:45:DA:00:00:01 :", GREEN));
            EXPECT_TRUE(shows(img, 5, 225, "Alpha", WHITE));
            EXPECT_TRUE(shows(img, 5, 260, "40:45:DA:00:00:02 :", GREEN));
            EXPECT_TRUE(shows(img, 5, 285, "Beta", WHITE));
        }
        TearDown();
    }
}

TEST_F(BenchBt, ItemOpenedDuringTheStartUpWorkWaitsForItsDevice) {
    /* The Wi-Fi scan before the discovery hangs until released. */
    boot({"wifi.scan_delay_s = 600"}, 2);
    launch();
    open(16);
    ASSERT_TRUE(logged("eng_bt_start enter")) << sim->log("BENCHTEST");
    EXPECT_EQ(count("eng_handle_result: is go in"), 0);
    ASSERT_EQ(sim->handsim({"set", "wifi.scan_delay_s", "0"}).status, 0);
    ASSERT_TRUE(wait_item_page(30)) << sim->log("BENCHTEST");
    EXPECT_EQ(row("蓝牙"), 1);
    std::string log = sim->log("BENCHTEST");
    EXPECT_LT(log.find("Insert the new bt mac : 40:45:DA:10:20:30"), log.find("eng_handle_result: is go in")) << log;
}

}  // namespace
}  // namespace benchfix
