/* The Wi-Fi item end to end: driver, supplicant and scan tools of the
 * simulated handset, the result file's size rule, the parsed rows and
 * their colours, and the teardown. */
#include <sstream>

#include "tests/items/itemfix.h"

using namespace itemtest;

namespace {

const std::string kMac = "MAC: 40:45:da:2c:81:07";
const std::string kHeader = "bssid / frequency / signal level / flags / ssid\\n";

/* One scan result line as wpa_cli prints it (escaped for the scenario). */
std::string ap(int n, const std::string& ssid) {
    char bssid[32];
    snprintf(bssid, sizeof bssid, "02:1a:11:00:00:%02x", n);
    return std::string(bssid) + "\\t2412\\t-50\\t[ESS]\\t" + ssid + "\\n";
}

class WifiTest : public ItemTest {
  protected:
    /* The item decides by itself and shows its verdict for one second of
     * handset time before the menu comes back: the verdict page is read
     * from the display's history once the item has ended. */
    void boot_wifi(std::vector<std::string> scenario = {}) {
        scenario.push_back("fb.history = 4");
        boot(std::move(scenario), 2);
    }

    /* After the item ended: its last page, with the verdict on row 2. */
    shot::Image verdict_page(bool pass) {
        long end = item_end_pan();
        EXPECT_GE(end, 1) << "the item's pages were not kept";
        if (end < 1) return shot::Image();
        shot::Image img = screen_of_pan(end);
        const int half = 480 / 36;   /* fb_width() / 36 */
        EXPECT_TRUE(pass ? shows(img, 2, half - 6, "WIFI PASS...", WHITE)
                         : shows(img, 2, half - 8, "WIFI Test Error!!", WHITE));
        return img;
    }

    /* Opens the item, waits until it ended and returns its verdict page. */
    shot::Image run_item(bool pass) {
        open_item("- WIFI无线网络");
        EXPECT_TRUE(wait_item_ended()) << sim->log("FACTORY");
        return verdict_page(pass);
    }
    int result() { return row(item_index("- WIFI无线网络")); }
    int tool_calls(const std::string& suffix) {
        std::istringstream in(sim->read_file("/.handsim/tools.log"));
        int n = 0;
        for (std::string l; std::getline(in, l);)
            if (l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0) n++;
        return n;
    }
    /* Nothing of the run is left: no driver, no supplicant, no result file. */
    void expect_torn_down() {
        EXPECT_EQ(sim->read_file("/.handsim/modules"), "");
        EXPECT_FALSE(sim->exists("/.handsim/wpa_supplicant"));
        EXPECT_FALSE(sim->exists("/data/misc/wifi/wifi_test.txt"));
    }
};

TEST_F(WifiTest, PassesWithTheNetworksFoundInRowColours) {
    boot_wifi();
    launch();
    open_item("- WIFI无线网络");
    /* The seconds counter while the scan runs (any of its frames). */
    ASSERT_TRUE(wait_shows(2, 0, "扫描中... ", WHITE)) << sim->log("FACTORY");
    ASSERT_TRUE(wait_item_ended()) << sim->log("FACTORY");
    EXPECT_EQ(result(), 2);
    shot::Image img = verdict_page(true);

    /* Table rows: 0 the MAC line, 1 the tool's interface notice (no text),
     * the header uses none, 2.. the networks; colours go red, blue, green
     * by table row, so the first network (row 2) is green. */
    EXPECT_TRUE(shows(img, 3, 0, "WIFI扫描结果:", WHITE));
    EXPECT_TRUE(shows(img, 4, 1, kMac, RED));
    EXPECT_TRUE(shows(img, 5, 1, "VTX-Factory", GREEN));
    EXPECT_TRUE(shows(img, 6, 1, "VTX-Guest", RED));
    EXPECT_TRUE(shows(img, 7, 1, "Lab-5G", BLUE));

    /* Driver reloaded, supplicant started, one scan, then all undone. */
    std::string tools = sim->read_file("/.handsim/tools.log");
    std::vector<std::string> order = {"rmmod vtrxwl\n", "insmod ", "wpa_supplicant -iwlan0 -Dnl80211 -c",
                                      "scan\n", "scan_results\n", "terminate\n", "rmmod vtrxwl\n"};
    size_t at = 0;
    for (const std::string& step : order) {
        size_t found = tools.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " after offset " << at << " in\n" << tools;
        at = found + 1;
    }
    EXPECT_EQ(tool_calls(" scan"), 1);
    expect_torn_down();
}

/* The file holds results only when it is longer than 110 bytes: the MAC
 * line is 23 bytes, the scan output the rest. */
struct SizeCase {
    int bytes;
    int result;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.bytes << " bytes"; }

class WifiResultSize : public WifiTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(WifiResultSize, MoreThan110BytesAreResults) {
    const SizeCase& c = GetParam();
    /* 23 + 48 (header) + 33 (fields) + ssid + 1 (line end) = c.bytes. */
    std::string ssid(static_cast<size_t>(c.bytes - 23 - 48 - 33 - 1), 'x');
    boot_wifi({"wifi.scan_results = " + kHeader + ap(1, ssid)});
    launch();
    shot::Image img = run_item(c.result == 2);
    EXPECT_EQ(result(), c.result);
    if (c.result == 2) {
        EXPECT_EQ(tool_calls(" scan"), 1);
        EXPECT_TRUE(shows(img, 5, 1, ssid, BLUE));   /* table row 1: no notice line here */
    } else {
        EXPECT_EQ(tool_calls(" scan"), 5);
        EXPECT_TRUE(logged("MMI wifi error: no result!"));
    }
    expect_torn_down();
}

INSTANTIATE_TEST_SUITE_P(Items, WifiResultSize, ::testing::Values(SizeCase{110, 1}, SizeCase{111, 2}),
                         [](const ::testing::TestParamInfo<SizeCase>& i) {
                             return std::to_string(i.param.bytes) + "_bytes";
                         });

TEST_F(WifiTest, ParsesAtMostTenRowsAndKeepsAnEmptyNetworkName) {
    std::string out = "Selected interface 'wlan0'\\n" + kHeader;
    for (int n = 1; n <= 12; n++) {
        char name[8];
        snprintf(name, sizeof name, "AP%02d", n);
        out += ap(n, n == 3 ? "" : name);
    }
    boot_wifi({"wifi.scan_results = " + out});
    launch();
    shot::Image img = run_item(true);
    EXPECT_EQ(result(), 2);
    /* Table: 0 MAC, 1 notice (no text), 2 AP01, 3 AP02, 4 empty, 5 AP04 ...
     * 9 AP08; the empty name still takes its screen row. */
    const uint32_t colour[] = {RED, BLUE, GREEN};
    EXPECT_TRUE(shows(img, 4, 1, kMac, RED));
    struct {
        int screen_row, table_row;
        const char* name;
    } rows[] = {{5, 2, "AP01"}, {6, 3, "AP02"}, {8, 5, "AP04"}, {9, 6, "AP05"},
                {10, 7, "AP06"}, {11, 8, "AP07"}, {12, 9, "AP08"}};
    for (const auto& r : rows)
        EXPECT_TRUE(shows(img, r.screen_row, 1, r.name, colour[r.table_row % 3])) << r.name;
    EXPECT_FALSE(shows(img, 13, 1, "AP09", colour[10 % 3]));
    EXPECT_EQ(count("AP09"), 1);   /* only in the file dump, never as a row */
    EXPECT_EQ(count("i=4 j=0"), 0);
}

struct Failure {
    const char* name;
    std::vector<std::string> scenario;
    std::vector<std::string> logs;
};

void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }

class WifiFailure : public WifiTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(WifiFailure, FailsWithTheErrorAndLeavesNothingBehind) {
    const Failure& c = GetParam();
    boot_wifi(c.scenario);
    launch();
    run_item(false);
    EXPECT_EQ(result(), 1);
    for (const std::string& l : c.logs) EXPECT_TRUE(logged(l)) << l << "\n" << sim->log("FACTORY");
    EXPECT_TRUE(logged("MMI wifi: system fun error!"));
    expect_torn_down();
}

INSTANTIATE_TEST_SUITE_P(
    Items, WifiFailure,
    ::testing::Values(Failure{"no_configuration", {"wifi.conf = 0"}, {"Wifi cfg file err"}},
                      /* No driver: nothing to scan with, and the final rmmod fails (logged only). */
                      Failure{"driver_fails", {"wifi.driver_fail = 1"},
                              {"MMI wifi error: no result!", "MMI wifi error: rmmod vtrxwl!"}},
                      Failure{"supplicant_fails", {"wifi.supplicant_fail = 1"}, {"MMI wifi error: no result!"}},
                      Failure{"no_networks", {"wifi.scan_results = " + kHeader}, {"MMI wifi error: no result!"}}),
    [](const ::testing::TestParamInfo<Failure>& i) { return std::string(i.param.name); });

TEST_F(WifiTest, ScanThatNeverReturnsIsStoppedAndFailsTheItem) {
    /* wpa_cli's scan hangs and ignores SIGTERM; faster handset time so that
     * the tools' bound passes quickly. */
    boot({"fb.history = 4", "tool.wpa_cli.hang = scan"}, 20);
    launch();
    shot::Image img = run_item(false);
    EXPECT_TRUE(shows(img, 3, 0, "扫描命令无响应，已停止", RED));
    EXPECT_EQ(result(), 1);
    EXPECT_TRUE(logged("scan' did not end within 30 s, stopped")) << sim->log("FACTORY");
    EXPECT_TRUE(logged("MMI wifi error: wpa_cli scan!"));
    expect_torn_down();
}

TEST_F(WifiTest, DriverThatWillNotUnloadDoesNotChangeTheVerdict) {
    boot_wifi({"wifi.rmmod_fail = 1"});
    launch();
    run_item(true);
    EXPECT_EQ(result(), 2);
    EXPECT_TRUE(logged("MMI wifi error: rmmod vtrxwl!"));
    EXPECT_FALSE(sim->exists("/data/misc/wifi/wifi_test.txt"));
}

TEST_F(WifiTest, MissingConfigurationIsNotedInTheTestFile) {
    boot_wifi({"wifi.conf = 0"});
    launch();
    run_item(false);
    EXPECT_EQ(sim->read_file("/data/local/tmp/wifi_test.txt"), "Wifi cfg file err\n\n");
    EXPECT_EQ(tool_calls(" scan"), 0);
}

}  // namespace
