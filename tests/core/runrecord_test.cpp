/* runrecord_test.cpp -- the run record writer: JSON strings that any reader
 * takes back intact, file names from odd serial numbers, and one whole run
 * whose every line parses and carries its sequence, time and artifact; a
 * write that fails (a full file system) drops the record and nothing else. */
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/eng_sqlite.h"
#include "core/runrecord.h"
#include "core/testcore.h"
#include "tests/core/tmproot.h"

namespace {

using nlohmann::json;

TEST(RunRecordText, StringsParseBackAsWritten) {
    static const char kControls[] = "nl\n tab\t cr\r nul\0 bell\x07 del\x7f";
    const std::string controls(kControls, sizeof kControls - 1);
    struct Case {
        std::string in, back;
    } cases[] = {
        {"plain", "plain"},
        {"say \"hi\" \\ back", "say \"hi\" \\ back"},
        {controls, controls},
        {"- 收音机 °C", "- 收音机 °C"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},        /* not UTF-8 at all */
        {"cut \xe6\x94", "cut \xef\xbf\xbd\xef\xbf\xbd"},  /* a sequence cut short */
        {"over \xc0\xaf", "over \xef\xbf\xbd\xef\xbf\xbd"}, /* an overlong '/' */
        {"half \xed\xa0\x80", "half \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, /* a lone surrogate */
    };
    for (const Case& c : cases) {
        std::string text = rr_json_string(c.in);
        json j = json::parse(text, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << text;
        EXPECT_EQ(j.get<std::string>(), c.back) << text;
    }
}

TEST(RunRecordText, FileNames) {
    const time_t t = 1798963929;  /* 2027-01-03T08:12:09Z */
    EXPECT_EQ(rr_record_name("hwcheck", "VTX0123456789", t), "hwcheck-VTX0123456789-20270103-081209.jsonl");
    EXPECT_EQ(rr_record_name("hwcheck", "../a b/$x", t), "hwcheck-.._a_b__x-20270103-081209.jsonl");
    EXPECT_EQ(rr_record_name("benchtest", "", t), "benchtest-unknown-20270103-081209.jsonl");
    EXPECT_EQ(rr_record_name("benchtest", "..", t), "benchtest-unknown-20270103-081209.jsonl");
}

std::vector<json> read_lines(const std::string& host, std::string* tail = nullptr) {
    std::ifstream in(host, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    std::vector<json> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        json j = json::parse(text.substr(at, nl - at), nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << text.substr(at, nl - at);
        out.push_back(j);
    }
    if (tail) *tail = text.substr(at);
    return out;
}

TEST(RunRecordWriter, AWholeRun) {
    test_root();
    char arg0[] = "hwcheck", arg1[] = "--odd \"arg\"";
    char* argv[] = {arg0, arg1};
    hw::mkdir("/dev", 0755);
    hw::mkdir("/dev/__properties__", 0755);
    hw::property_set("ro.serialno", "SN\"42");
    rr_part parts[] = {{"lcd", "panel \xff"}};
    rr_run_start("hwcheck", 2, argv, parts, 1);
    std::string path = rr_record_path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.rfind("/data/misc/factory/runs/hwcheck-SN_42-", 0), 0u) << path;

    rr_step_start("- 充电");
    rr_measure("battery-voltage", 3500, "mV", {{RR_GREATER_THAN, 3400}});
    rr_measure("battery-voltage", 3000, "mV", {{RR_GREATER_THAN, 3400}});  /* the last value counts */
    rr_measure("battery-temperature", 25.5, "degC", {{RR_GREATER_THAN_OR_EQUAL, 15}, {RR_LESS_THAN_OR_EQUAL, 55}});
    rr_step_end(RR_FAIL);
    rr_step_start("- 收音机");
    rr_measure("fm-rssi", -60, "dBm", {{RR_GREATER_THAN_OR_EQUAL, -105}});
    rr_step_end(RR_PASS);
    rr_step_start("- 蓝牙");
    rr_error("bt-stack", "enable failed\n");
    rr_step_end(RR_FAIL);
    rr_step_start("- 按键");  /* left open: ended as skipped by the run end */
    rr_measure_text("sim1", "ready\x01", "ready");
    rr_run_end();
    rr_measure("late", 1, nullptr);  /* after the end: nothing */

    std::vector<json> lines = read_lines(hw::path(path.c_str()));
    ASSERT_GE(lines.size(), 15u);
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i]["sequenceNumber"], i);
        std::string ts = lines[i]["timestamp"];
        EXPECT_EQ(ts.size(), 24u) << ts;
        EXPECT_EQ(ts.back(), 'Z') << ts;
        EXPECT_EQ(ts[10], 'T') << ts;
    }
    EXPECT_EQ(lines[0]["schemaVersion"], json({{"major", 2}, {"minor", 0}}));
    const json& start = lines[1]["testRunArtifact"]["testRunStart"];
    EXPECT_EQ(start["name"], "hwcheck");
    EXPECT_EQ(start["commandLine"], "hwcheck --odd \"arg\"");
    EXPECT_EQ(start["dutInfo"]["dutInfoId"], "SN\"42");
    EXPECT_EQ(start["dutInfo"]["hardwareInfos"][0]["partNumber"], "panel \xef\xbf\xbd");

    /* Collect each step's artifacts by id. */
    std::map<std::string, std::vector<json>> steps;
    for (const json& l : lines)
        if (l.contains("testStepArtifact")) steps[l["testStepArtifact"]["testStepId"]].push_back(l["testStepArtifact"]);
    ASSERT_EQ(steps.size(), 4u);
    const auto& charge = steps["0"];
    EXPECT_EQ(charge[0]["testStepStart"]["name"], "- 充电");
    EXPECT_EQ(charge[1]["measurement"],
              json::parse(R"({"name":"battery-voltage","value":3000,"unit":"mV",
                              "validators":[{"type":"GREATER_THAN","value":3400}]})"));
    EXPECT_EQ(charge[2]["measurement"]["value"], 25.5);
    EXPECT_EQ(charge[3]["diagnosis"]["type"], "FAIL");
    EXPECT_EQ(charge[3]["diagnosis"]["verdict"], "battery-voltage-low");
    EXPECT_EQ(charge[3]["diagnosis"]["message"], "battery-voltage 3000 mV (limit > 3400)");
    EXPECT_EQ(charge[4]["testStepEnd"]["status"], "COMPLETE");
    EXPECT_EQ(steps["1"][2]["diagnosis"]["verdict"], "pass");
    EXPECT_EQ(steps["2"][2]["diagnosis"]["verdict"], "bt-stack");
    const auto& keys = steps["3"];
    EXPECT_EQ(keys[1]["measurement"]["value"], "ready\x01");
    EXPECT_EQ(keys[2]["diagnosis"]["type"], "UNKNOWN");
    EXPECT_EQ(keys[3]["testStepEnd"]["status"], "SKIP");
    EXPECT_EQ(lines.back()["testRunArtifact"]["testRunEnd"], json({{"status", "COMPLETE"}, {"result", "FAIL"}}));
}

/* A step that measures several things of one kind (each access point a scan
 * found, each device) keeps one value per thing under the kind's one name,
 * the thing named in the metadata; a thing measured again keeps its last
 * value, and its limits still judge the step. */
TEST(RunRecordWriter, SeveralValuesOfOneKindInAStep) {
    test_root();
    char arg0[] = "hwcheck";
    char* argv[] = {arg0};
    rr_run_start("hwcheck", 1, argv);
    std::string path = rr_record_path();
    ASSERT_FALSE(path.empty());
    rr_step_start("- WIFI无线网络");
    rr_measure_of("wifi-ap-signal", {{"bssid", "00:11:22:33:44:55"}, {"ssid", "lab \"1\""}}, -40, "dBm");
    rr_measure_of("wifi-ap-signal", {{"bssid", "66:77:88:99:aa:bb"}, {"ssid", ""}}, -95, "dBm",
                  {{RR_GREATER_THAN, -90}});
    rr_measure_of("wifi-ap-signal", {{"bssid", "00:11:22:33:44:55"}, {"ssid", "lab \"1\""}}, -45, "dBm");
    rr_measure_text_of("bluetooth-device", {{"address", "AA:BB:CC:DD:EE:FF"}, {"name", "kbd"}}, "AA:BB:CC:DD:EE:FF");
    rr_step_end(RR_FAIL);
    rr_run_end();

    std::vector<json> measurements, diagnosis;
    for (const json& l : read_lines(hw::path(path.c_str()))) {
        if (!l.contains("testStepArtifact")) continue;
        if (l["testStepArtifact"].contains("measurement")) measurements.push_back(l["testStepArtifact"]["measurement"]);
        if (l["testStepArtifact"].contains("diagnosis")) diagnosis.push_back(l["testStepArtifact"]["diagnosis"]);
    }
    ASSERT_EQ(measurements.size(), 3u);
    EXPECT_EQ(measurements[0], json::parse(R"({"name":"wifi-ap-signal","value":-45,"unit":"dBm",
                                               "metadata":{"bssid":"00:11:22:33:44:55","ssid":"lab \"1\""}})"));
    EXPECT_EQ(measurements[1], json::parse(R"({"name":"wifi-ap-signal","value":-95,"unit":"dBm",
                                               "validators":[{"type":"GREATER_THAN","value":-90}],
                                               "metadata":{"bssid":"66:77:88:99:aa:bb","ssid":""}})"));
    EXPECT_EQ(measurements[2], json::parse(R"({"name":"bluetooth-device","value":"AA:BB:CC:DD:EE:FF",
                                               "metadata":{"address":"AA:BB:CC:DD:EE:FF","name":"kbd"}})"));
    ASSERT_EQ(diagnosis.size(), 1u);
    EXPECT_EQ(diagnosis[0]["verdict"], "wifi-ap-signal-low");
}

/* A file system that takes no more (here: the file size limit) ends the
 * record at the failing write; the program goes on, and the next writes do
 * nothing. */
TEST(RunRecordWriter, FullFileSystemDropsTheRecord) {
    test_root();
    signal(SIGXFSZ, SIG_IGN);
    char arg0[] = "benchtest";
    char* argv[] = {arg0};
    rr_run_start("benchtest", 1, argv);
    std::string path = rr_record_path();
    ASSERT_FALSE(path.empty());
    struct rlimit lim = {4096, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    for (int i = 0; i < 200; i++) {
        rr_step_start("- 充电");
        rr_measure("battery-voltage", 3850, "mV", {{RR_GREATER_THAN, 3400}});
        rr_step_end(RR_PASS);
    }
    EXPECT_EQ(rr_record_path(), "") << "the record is dropped";
    lim.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &lim);
    rr_step_start("- 充电");
    rr_run_end();
    std::string tail;
    std::vector<json> lines = read_lines(hw::path(path.c_str()), &tail);
    EXPECT_GT(lines.size(), 10u);
    EXPECT_LE(std::filesystem::file_size(hw::path(path.c_str())), 4096u);
    EXPECT_FALSE(lines.back()["testRunArtifact"].contains("testRunEnd")) << "nothing after the drop";
}

/* A result the database did not take is an error of the run in the record
 * (the operator sees it on the screen; the line sees it here). */
TEST(RunRecordWriter, AResultNotStoredIsAnErrorOfTheRun) {
    reset_productinfo();
    char arg0[] = "hwcheck";
    char* argv[] = {arg0};
    rr_run_start("hwcheck", 1, argv);
    test_item_init(44);
    reset_productinfo();
    std::filesystem::create_directories(test_root() + ENG_DB_PATH);  /* a folder in place of the file */
    test_results[6].value = RESULT_NA;
    save_result(6, RESULT_PASS);
    std::string path = rr_record_path();
    rr_run_end();
    std::vector<json> lines = read_lines(hw::path(path.c_str()));
    int errors = 0;
    for (const json& l : lines)
        if (l.contains("testRunArtifact") && l["testRunArtifact"].contains("error")) {
            errors++;
            EXPECT_EQ(l["testRunArtifact"]["error"]["symptom"], "result-not-stored");
            EXPECT_EQ(std::string(l["testRunArtifact"]["error"]["message"]).rfind("result 6 not stored: ", 0), 0u)
                << l;
        }
    EXPECT_EQ(errors, 1);
}

}  // namespace
