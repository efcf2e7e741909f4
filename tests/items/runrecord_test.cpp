/* runrecord_test.cpp -- the run record of a factory run (the scripted
 * operator, --carry-on) on a handset with one broken part: the FM receiver
 * hears -106 dBm. Both runs of "- 收音机" are FAIL with the measured value
 * beside its limit; every other item's step is PASS; the record names the
 * handset by its serial number and ends when the station stops hwcheck. */
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/items/itemfix.h"

namespace itemtest {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST_F(ItemTest, RunRecordOfARunWithOneBrokenItem) {
    boot({"fm.rssi = -106", "serial = LINE0042", "wifi.aps = Line-A,Line B", "bt.devices = 40:45:DA:10:20:30=Tester"});
    launch();
    auto op = sim->run({HW_BIN_DIR "/hwoperator", "hwcheck", sim->root(), "--timeout", "60", "--carry-on"},
                       180000);
    EXPECT_EQ(op.status, 1) << op.out << op.err;
    prog->stop(SIGTERM);

    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(sim->path("/data/misc/factory/runs"))) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("hwcheck-LINE0042-", 0), 0u) << files[0];

    std::ifstream in(files[0]);
    std::vector<json> lines;
    for (std::string l; std::getline(in, l);) {
        lines.push_back(json::parse(l, nullptr, false));
        ASSERT_FALSE(lines.back().is_discarded()) << l;
    }
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines[1]["testRunArtifact"]["testRunStart"]["dutInfo"]["dutInfoId"], "LINE0042");
    EXPECT_EQ(lines.back()["testRunArtifact"]["testRunEnd"], json({{"status", "COMPLETE"}, {"result", "FAIL"}}));

    struct Step {
        std::string name, type, verdict, message;
        std::vector<json> measurements;
    };
    std::map<std::string, Step> steps;
    std::vector<std::string> order;
    for (const json& l : lines) {
        if (!l.contains("testStepArtifact")) continue;
        const json& a = l["testStepArtifact"];
        Step& s = steps[a["testStepId"]];
        if (a.contains("testStepStart")) s.name = a["testStepStart"]["name"], order.push_back(a["testStepId"]);
        if (a.contains("measurement")) s.measurements.push_back(a["measurement"]);
        if (a.contains("diagnosis")) {
            s.type = a["diagnosis"]["type"];
            s.verdict = a["diagnosis"]["verdict"];
            s.message = a["diagnosis"].value("message", "");
        }
    }
    /* Every item of both branches ran once: 44 steps. */
    ASSERT_EQ(order.size(), 44u);
    int fm = 0;
    for (const std::string& id : order) {
        const Step& s = steps[id];
        if (s.name != "- 收音机") {
            EXPECT_EQ(s.type, "PASS") << s.name << " " << s.verdict;
            continue;
        }
        fm++;
        EXPECT_EQ(s.type, "FAIL");
        EXPECT_EQ(s.verdict, "fm-rssi-low");
        EXPECT_EQ(s.message, "fm-rssi -106 dBm (limit >= -105)");
        ASSERT_EQ(s.measurements.size(), 1u);
        EXPECT_EQ(s.measurements[0], json::parse(R"({"name":"fm-rssi","value":-106,"unit":"dBm",
                                                     "validators":[{"type":"GREATER_THAN_OR_EQUAL","value":-105}]})"));
    }
    EXPECT_EQ(fm, 2);
    /* Values of passing items are there too, beside their limits. */
    int battery = 0, wifi = 0;
    for (auto& [id, s] : steps)
        for (const json& m : s.measurements) {
            if (m["name"] == "battery-voltage") {
                battery++;
                EXPECT_EQ(m["value"], 3850);
                EXPECT_EQ(m["validators"][0], json({{"type", "GREATER_THAN"}, {"value", 3400}}));
            }
            if (m["name"] == "wifi-best-signal") {
                wifi++;
                EXPECT_EQ(s.name, "- WIFI无线网络");
                EXPECT_EQ(m["unit"], "dBm");
                EXPECT_LT(m["value"], 0);
            }
        }
    EXPECT_EQ(battery, 2);
    EXPECT_EQ(wifi, 2);

    /* Each access point's signal and each device found, one name per kind,
     * the access point or device in the metadata. */
    for (auto& [id, s] : steps) {
        std::vector<json> aps, devices;
        for (const json& m : s.measurements) {
            if (m["name"] == "wifi-ap-signal") aps.push_back(m);
            if (m["name"] == "bluetooth-device") devices.push_back(m);
        }
        if (s.name == "- WIFI无线网络")
            EXPECT_EQ(aps, (std::vector<json>{
                               json::parse(R"({"name":"wifi-ap-signal","value":-47,"unit":"dBm",
                                               "metadata":{"bssid":"02:1a:11:11:05:01","ssid":"Line-A"}})"),
                               json::parse(R"({"name":"wifi-ap-signal","value":-54,"unit":"dBm",
                                               "metadata":{"bssid":"02:1a:11:22:0a:02","ssid":"Line B"}})"),
                           }));
        else
            EXPECT_TRUE(aps.empty()) << s.name;
        if (s.name == "- 蓝牙")
            EXPECT_EQ(devices, (std::vector<json>{
                                   json::parse(R"({"name":"bluetooth-device","value":"40:45:DA:10:20:30",
                                                   "metadata":{"address":"40:45:DA:10:20:30","name":"Tester"}})"),
                               }));
        else
            EXPECT_TRUE(devices.empty()) << s.name;
    }
}

}  // namespace
}  // namespace itemtest
