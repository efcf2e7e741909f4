/* The modem items end to end: the SIM item per channel state and the
 * calibration-information screen, against handsim's AT responder. */
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/items/itemfix.h"

using namespace itemtest;

namespace {

constexpr int kSim = 19;

struct SimCase {
    const char* name;
    std::vector<std::string> scenario;
    int result;
    /* Rows shown: (row, text, colour). */
    std::vector<std::tuple<int, const char*, uint32_t>> rows;
    int ch1_queries;   /* "AT+EUICC?" sent on channel 1 */
};

class SimStates : public ItemTest, public ::testing::WithParamInterface<SimCase> {};

TEST_P(SimStates, EveryChannelNeedsAUsableCard) {
    const SimCase& c = GetParam();
    /* The verdict stays a second before the item ends: the whole screen is
     * judged on its last page, read from the display's history. */
    std::vector<std::string> scenario = c.scenario;
    scenario.push_back("fb.history = 4");
    boot(scenario, 2);
    launch();
    open_item("- SIM卡");
    ASSERT_TRUE(wait_item_ended()) << sim->log("FACTORY");
    EXPECT_EQ(row(kSim), c.result);
    long end = item_end_pan();
    ASSERT_GE(end, 1) << "the item's pages were not kept";
    shot::Image img = screen_of_pan(end);
    EXPECT_TRUE(shows(img, 2, 0, "检测结果：", WHITE));
    for (auto [r, text, colour] : c.rows) EXPECT_TRUE(shows(img, r, 0, text, colour)) << r << " " << text;
    auto log = sim->handsim({"modem-log"});
    int n = 0;
    for (size_t p = log.out.find("ch1 > AT+EUICC?"); p != std::string::npos; p = log.out.find("ch1 > AT+EUICC?", p + 1)) n++;
    EXPECT_EQ(n, c.ch1_queries);
}

INSTANTIATE_TEST_SUITE_P(
    Items, SimStates,
    ::testing::Values(
        SimCase{"BothReady", {}, 2,
                {{4, "检测SIM卡1", WHITE}, {5, "成功", GREEN}, {7, "检测SIM卡2", WHITE}, {8, "成功", GREEN},
                 {10, "测试成功!", GREEN}}, 1},
        SimCase{"SecondMissing", {"modem.sim2.state = 1"}, 1,
                {{5, "成功", GREEN}, {7, "检测SIM卡2", WHITE}, {8, "失败", RED}, {10, "测试失败!", RED}}, 1},
        /* State 2 passes unless the type is 255, which is asked three times. */
        SimCase{"State2Type255", {"modem.sim1.state = 2", "modem.sim1.type = 255"}, 1,
                {{5, "失败", RED}, {8, "成功", GREEN}, {10, "测试失败!", RED}}, 3},
        SimCase{"State2OtherType", {"modem.sim1.state = 2", "modem.sim1.type = 7"}, 2,
                {{5, "成功", GREEN}, {10, "测试成功!", GREEN}}, 1},
        SimCase{"ChannelAnswersError", {"modem.fault.ch1.euicc = error"}, 1,
                {{5, "失败", RED}, {8, "成功", GREEN}, {10, "测试失败!", RED}}, 3},
        SimCase{"OneChannel", {"modem.count = 1"}, 2,
                {{4, "检测SIM卡1", WHITE}, {5, "成功", GREEN}, {7, "测试成功!", GREEN}}, 1},
        SimCase{"NoChannel", {"modem.count = 0"}, 2, {{4, "测试成功!", GREEN}}, 0}),
    [](const ::testing::TestParamInfo<SimCase>& i) { return std::string(i.param.name); });

struct CaliCase {
    const char* name;
    std::vector<std::string> scenario;
    std::vector<const char*> lines;   /* rows 4, 5, ... at column 1 */
};

class CalibrationItem : public ItemTest {};

/* The cases run one after the other on one handset; each sets its values
 * and puts them back. */
const CaliCase kCaliCases[] = {
    {"AllPass", {},
     {"GSM Calibrated PASS", "GSM Final Test PASS", "WCDMA Calibrated PASS", "WCDMA Final Test PASS"}},
    {"GsmAfcFails", {"modem.cali.fail = GSM AFC calibrated"},
     {"GSM Calibrated Fail", "GSM Final Test PASS", "WCDMA Calibrated PASS", "WCDMA Final Test PASS"}},
    {"GsmAfcMissing", {"modem.cali.missing = GSM AFC calibrated"},
     {"GSM Calibrated Fail", "GSM Final Test PASS", "WCDMA Calibrated PASS", "WCDMA Final Test PASS"}},
    {"FinalTestsFail", {"modem.gsm_final = 0", "modem.wcdma_final = 0"},
     {"GSM Calibrated PASS", "GSM Final Test Fail", "WCDMA Calibrated PASS", "WCDMA Final Test Fail"}},
    /* Only the supported bands are checked: an unsupported band that
     * failed calibration does not count. */
    {"UnsupportedBandIgnored", {"modem.bands = 1,2", "modem.cali.fail = BAND8"},
     {"GSM Calibrated PASS", "GSM Final Test PASS", "WCDMA Calibrated PASS", "WCDMA Final Test PASS"}},
    {"SupportedBandFails", {"modem.cali.fail = BAND5"},
     {"GSM Calibrated PASS", "GSM Final Test PASS", "WCDMA Calibrated Fail", "WCDMA Final Test PASS"}},
    /* No band: the reply's characters 2 to 5 decide, which are not "Pass". */
    {"NoBand", {"modem.bands = "},
     {"GSM Calibrated PASS", "GSM Final Test PASS", "WCDMA Calibrated Fail", "WCDMA Final Test PASS"}},
    {"GsmQueryFails", {"modem.fault.sgmr_0_0_3_0 = error"},
     {"GSM Failed to get cali", "WCDMA Calibrated PASS", "WCDMA Final Test PASS"}},
    {"WcdmaQueryFails", {"modem.fault.sgmr_0_0_3_1 = error"},
     {"GSM Calibrated PASS", "GSM Final Test PASS", "WCDMA Failed to get cali"}},
};

TEST_F(CalibrationItem, ShowsOneLinePerRecordGroup) {
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {"modem.cali.fail", ""},      {"modem.cali.missing", ""},          {"modem.gsm_final", "1"},
        {"modem.wcdma_final", "1"},   {"modem.bands", "1,2,4,5,8"},        {"modem.fault.sgmr_0_0_3_0", "normal"},
        {"modem.fault.sgmr_0_0_3_1", "normal"},
    };
    boot();
    launch();
    int runs = 0;
    for (const CaliCase& c : kCaliCases) {
        SCOPED_TRACE(c.name);
        for (const std::string& l : c.scenario) {
            size_t eq = l.find(" = ");
            ASSERT_TRUE(sim->set(l.substr(0, eq), l.substr(eq + 3))) << l;
        }
        /* The top menu opens again on the entry last chosen. */
        open_top_entry("- 校准信息", runs == 0 ? 3 : 0);
        ASSERT_TRUE(wait_title("- 校准信息")) << sim->log("FACTORY");
        ASSERT_TRUE(wait_softkeys());
        shot::Image img = screen();
        for (size_t i = 0; i < c.lines.size(); i++)
            EXPECT_TRUE(shows(img, 4 + (int)i, 1, c.lines[i], WHITE)) << c.lines[i];
        EXPECT_FALSE(shows(img, 4 + (int)c.lines.size(), 1, "WCDMA", WHITE));
        int mark = menu_mark();
        key(SOFT_BACK);
        ASSERT_TRUE(logged("test_calinfo_start end", ++runs));
        ASSERT_TRUE(logged("[main] \n", mark + 1));
        ASSERT_TRUE(wait_title(" 维拓工厂测试模式 "));
        for (const auto& [name, value] : defaults) ASSERT_TRUE(sim->set(name, value));
    }
    /* Information only: nothing is recorded. */
    EXPECT_EQ(count("save_result"), 0);

    /* The run record has a step per visit with a flag per verdict line as
     * shown, passed only when every one read PASS; a query the modem
     * refused is the step's error. */
    static const std::pair<const char*, const char*> kFlags[] = {
        {"GSM Calibrated", "gsm-calibrated"}, {"GSM Final Test", "gsm-final-test"},
        {"WCDMA Calibrated", "wcdma-calibrated"}, {"WCDMA Final Test", "wcdma-final-test"}};
    std::vector<nlohmann::json> record;
    for (auto& e : std::filesystem::directory_iterator(sim->path("/data/misc/factory/runs"))) {
        std::ifstream in(e.path());
        for (std::string l; std::getline(in, l);) record.push_back(nlohmann::json::parse(l));
    }
    std::vector<std::string> ids;
    std::map<std::string, nlohmann::json> flags, types, verdicts;
    for (const nlohmann::json& l : record) {
        if (!l.contains("testStepArtifact")) continue;
        const nlohmann::json& a = l["testStepArtifact"];
        std::string id = a["testStepId"];
        if (a.contains("testStepStart") && a["testStepStart"]["name"] == "- 校准信息") ids.push_back(id);
        if (a.contains("measurement")) flags[id][a["measurement"]["name"].get<std::string>()] = a["measurement"]["value"];
        if (a.contains("diagnosis")) types[id] = a["diagnosis"]["type"], verdicts[id] = a["diagnosis"]["verdict"];
    }
    ASSERT_EQ(ids.size(), std::size(kCaliCases));
    for (size_t i = 0; i < ids.size(); i++) {
        const CaliCase& c = kCaliCases[i];
        SCOPED_TRACE(c.name);
        nlohmann::json expect = nlohmann::json::object();
        bool all_pass = true, unreadable = false;
        for (const char* line : c.lines) {
            std::string text = line;
            bool pass = text.size() > 4 && text.compare(text.size() - 4, 4, "PASS") == 0;
            all_pass = all_pass && pass;
            unreadable = unreadable || text.find("Failed to get cali") != std::string::npos;
            for (auto& [shown, name] : kFlags)
                if (text.rfind(std::string(shown) + " ", 0) == 0) expect[name] = pass;
        }
        EXPECT_EQ(flags[ids[i]].is_null() ? nlohmann::json::object() : flags[ids[i]], expect);
        EXPECT_EQ(types[ids[i]], all_pass ? "PASS" : "FAIL");
        if (unreadable) {
            EXPECT_EQ(verdicts[ids[i]], "calibration-unreadable");
        }
    }
}

}  // namespace
