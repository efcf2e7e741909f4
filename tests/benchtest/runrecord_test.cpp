/* runrecord_test.cpp -- benchtest's run record: a full phone test in which
 * the operator fails the SIM item, then power-off. One step per item, named
 * by the item, FAIL for the SIM item alone; the run end is written before the
 * power-off. */
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/benchtest/benchfix.h"

namespace benchfix {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST_F(BenchTest, RunRecordOfAFullTestAndPowerOff) {
    boot();
    launch();
    auto op = sim->run({HW_BIN_DIR "/hwoperator", "benchtest", sim->root(), "--fail", "18", "--timeout", "60"},
                       120000);
    EXPECT_EQ(op.status, 1) << op.out << op.err;
    resync();
    key(K_CAMERA);
    ASSERT_TRUE(wait_start_page());
    start_page(4);
    EXPECT_EQ(prog->wait(30000), 0);

    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(sim->path("/data/misc/factory/runs"))) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("benchtest-VTX0123456789-", 0), 0u) << files[0];
    std::ifstream in(files[0]);
    std::vector<json> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(json::parse(l));
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines[1]["testRunArtifact"]["testRunStart"]["name"], "benchtest");
    EXPECT_EQ(lines.back()["testRunArtifact"]["testRunEnd"], json({{"status", "COMPLETE"}, {"result", "FAIL"}}));

    std::map<std::string, std::string> names, types;
    std::vector<std::string> order;
    bool rssi = false;
    for (const json& l : lines) {
        if (!l.contains("testStepArtifact")) continue;
        const json& a = l["testStepArtifact"];
        std::string id = a["testStepId"];
        if (a.contains("testStepStart")) names[id] = a["testStepStart"]["name"], order.push_back(id);
        if (a.contains("diagnosis")) types[id] = a["diagnosis"]["type"];
        if (a.contains("measurement") && a["measurement"]["name"] == "fm-rssi") {
            rssi = true;
            EXPECT_EQ(a["measurement"]["value"], -60);
        }
    }
    ASSERT_EQ(order.size(), 20u);
    for (size_t i = 0; i < order.size(); i++) {
        EXPECT_EQ(names[order[i]], kNames[i]);
        EXPECT_EQ(types[order[i]], i == 18 ? "FAIL" : "PASS") << kNames[i];
    }
    EXPECT_TRUE(rssi);
}

}  // namespace
}  // namespace benchfix
