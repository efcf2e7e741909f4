/* linereport_test.cpp -- a line's counts from a small fixed set of records:
 * a handset that failed and passed on its retest, one that failed, one whose
 * record was cut mid-line, a damaged line and a file that is no record. */
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/linereport/records.h"

namespace linereport {
namespace {

namespace fs = std::filesystem;

/* One record's lines: L(seq, artifact). */
std::string L(int seq, const std::string& artifact, const std::string& ts = "2027-01-04T08:00:00.000Z") {
    return "{\"sequenceNumber\":" + std::to_string(seq) + ",\"timestamp\":\"" + ts + "\"," + artifact + "}\n";
}
std::string start(const std::string& serial, const std::string& ts) {
    return L(0, R"("schemaVersion":{"major":2,"minor":0})", ts) +
           L(1, R"("testRunArtifact":{"testRunStart":{"name":"hwcheck","version":"1.0","commandLine":"hwcheck",)"
                R"("parameters":{},"dutInfo":{"dutInfoId":")" + serial + "\"}}}", ts);
}
std::string step(int seq, int id, const std::string& name, const std::string& measurement, const std::string& type,
                 const std::string& verdict) {
    std::string i = "\"testStepArtifact\":{\"testStepId\":\"" + std::to_string(id) + "\",";
    return L(seq, i + "\"testStepStart\":{\"name\":\"" + name + "\"}}") +
           L(seq + 1, i + "\"measurement\":" + measurement + "}") +
           L(seq + 2, i + "\"diagnosis\":{\"verdict\":\"" + verdict + "\",\"type\":\"" + type + "\"}}") +
           L(seq + 3, i + "\"testStepEnd\":{\"status\":\"COMPLETE\"}}");
}
const std::string kVolt = R"({"name":"battery-voltage","value":%V,"unit":"mV","validators":[{"type":"GREATER_THAN","value":3400}]})";
const std::string kRssi = R"({"name":"fm-rssi","value":%V,"unit":"dBm","validators":[{"type":"GREATER_THAN_OR_EQUAL","value":-105}]})";
std::string with(std::string m, int v) { return m.replace(m.find("%V"), 2, std::to_string(v)); }
std::string end(int seq, const std::string& result) {
    return L(seq, R"("testRunArtifact":{"testRunEnd":{"status":"COMPLETE","result":")" + result + "\"}}");
}

class LineReport : public ::testing::Test {
  protected:
    fs::path dir;
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "linereport-XXXXXX").string();
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        dir = t;
        fs::create_directories(dir / "records");
        /* A: the charger failed, the retest an hour later passed. */
        write("A-1.jsonl", start("A", "2027-01-04T08:00:00.000Z") + step(2, 0, "- 充电", with(kVolt, 3000), "FAIL", "battery-voltage-low") +
                               step(6, 1, "- 收音机", with(kRssi, -60), "PASS", "pass") + end(10, "FAIL"));
        write("A-2.jsonl", start("A", "2027-01-04T09:00:00.000Z") + step(2, 0, "- 充电", with(kVolt, 3850), "PASS", "pass") +
                               step(6, 1, "- 收音机", with(kRssi, -61), "PASS", "pass") + end(10, "PASS"));
        /* B: FM failed; a damaged line between its steps; a result the
         * database did not take, and a warning, of the run. */
        write("B-1.jsonl", start("B", "2027-01-04T08:01:00.000Z") + step(2, 0, "- 充电", with(kVolt, 3900), "PASS", "pass") +
                               "{\"sequenceNumber\":6,\"timest\x01\n" +
                               step(7, 1, "- 收音机", with(kRssi, -106), "FAIL", "fm-rssi-low") +
                               L(11, R"("testRunArtifact":{"error":{"symptom":"result-not-stored","message":"result 15 not stored: <disk full>"}})") +
                               L(12, R"("testRunArtifact":{"log":{"severity":"WARNING","message":"clock set back"}})") +
                               end(13, "FAIL"));
        /* C: power lost in the middle of the FM step's measurement line. */
        std::string c = start("C", "2027-01-04T08:02:00.000Z") + step(2, 0, "- 充电", with(kVolt, 4000), "PASS", "pass") +
                        L(6, R"("testStepArtifact":{"testStepId":"1","testStepStart":{"name":"- 收音机"}})");
        std::string cut = L(7, R"("testStepArtifact":{"testStepId":"1","measurement":)" + with(kRssi, -70) + "}");
        write("C-1.jsonl", c + cut.substr(0, cut.size() / 2));
        write("notes.jsonl", "{\"hello\":1}\n");
        std::ofstream(dir / "records" / "ignored.txt") << "not a record\n";
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir / "records" / name, std::ios::binary) << text;
    }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(LineReport, CountsAFixedSetExactly) {
    Records r = read_records({(dir / "records").string()});
    ASSERT_EQ(r.runs.size(), 4u);
    Line line = count_line(r);
    ASSERT_TRUE(write_summary((dir / "summary.json").string(), line, r));
    nlohmann::json s = nlohmann::json::parse(slurp(dir / "summary.json"));
    EXPECT_EQ(s["handsets"], 3);
    EXPECT_EQ(s["passed"], 1);       /* A, on its retest */
    EXPECT_EQ(s["firstPassed"], 0);
    EXPECT_EQ(s["steps"]["- 充电"], nlohmann::json::parse(R"({"runs":4,"failures":1,"handsets":3,"firstPassed":2})"));
    /* C's FM step never got its verdict: not counted as a run. */
    EXPECT_EQ(s["steps"]["- 收音机"], nlohmann::json::parse(R"({"runs":3,"failures":1,"handsets":2,"firstPassed":1})"));
    /* The runs' own errors by symptom, their log lines by severity. */
    EXPECT_EQ(s["runErrors"], nlohmann::json::parse(R"({"result-not-stored":1})"));
    EXPECT_EQ(s["runLogs"], nlohmann::json::parse(R"({"WARNING":1})"));

    /* Every problem named, with its file and line. */
    std::set<std::string> problems;
    for (const Problem& p : r.problems) problems.insert(fs::path(p.file).filename().string() + ":" + std::to_string(p.line) + " " + p.what);
    EXPECT_EQ(problems, (std::set<std::string>{
                            "B-1.jsonl:7 damaged line, skipped",
                            "B-1.jsonl:8 1 line(s) missing before it",
                            "C-1.jsonl:8 record cut short mid-line",
                            "C-1.jsonl:0 no run end: the run was cut short",
                            "notes.jsonl:0 no run start: not a run record, left out",
                        }));
}

TEST_F(LineReport, StepsTableAndPage) {
    Records r = read_records({(dir / "records" / "A-1.jsonl").string(), (dir / "records" / "A-2.jsonl").string(),
                              (dir / "records" / "B-1.jsonl").string()});
    Line line = count_line(r);
    ASSERT_TRUE(write_steps_csv((dir / "steps.csv").string(), line));
    EXPECT_EQ(slurp(dir / "steps.csv"),
              "serial,program,step,verdict,diagnosis,attempts,battery-voltage (mV),fm-rssi (dBm)\n"
              "A,hwcheck,- 充电,PASS,pass,2,3850,\n"
              "A,hwcheck,- 收音机,PASS,pass,2,,-61\n"
              "B,hwcheck,- 充电,PASS,pass,1,3900,\n"
              "B,hwcheck,- 收音机,FAIL,fm-rssi-low,1,,-106\n");
    ASSERT_TRUE(write_html((dir / "index.html").string(), line, r));
    std::string page = slurp(dir / "index.html");
    /* One histogram per measurement, each with its limit drawn; nothing fetched. */
    size_t hist = 0, limits = 0;
    for (size_t at = 0; (at = page.find("class=\"chart histogram\"", at)) != std::string::npos; at++) hist++;
    for (size_t at = 0; (at = page.find("class=\"limit\"", at)) != std::string::npos; at++) limits++;
    EXPECT_EQ(hist, 2u);
    EXPECT_EQ(limits, 2u);
    EXPECT_NE(page.find("class=\"chart pareto\""), std::string::npos);
    EXPECT_NE(page.find("- 收音机 / fm-rssi-low"), std::string::npos);
    /* The run's error on the page, with its handset and its message escaped. */
    EXPECT_NE(page.find("<tr><td>B</td><td>2027-01-04T08:01:00.000Z</td><td class=\"fail\">error</td>"
                        "<td>result-not-stored</td><td>result 15 not stored: &lt;disk full&gt;</td></tr>"),
              std::string::npos);
    EXPECT_EQ(page.find("http://"), page.find("http://www.w3.org/2000/svg"));
    EXPECT_EQ(page.find("src="), std::string::npos);
}

/* A step that measured several things of one kind (each access point): the
 * values chart together under the kind's name, the steps table shows them
 * all in one cell and the handset table names each one's access point. */
TEST_F(LineReport, SeveralValuesOfOneKindInAStep) {
    std::string i = R"("testStepArtifact":{"testStepId":"0",)";
    auto ap = [](const char* bssid, const char* ssid, int v) {
        return std::string(R"({"name":"wifi-ap-signal","value":)") + std::to_string(v) +
               R"(,"unit":"dBm","metadata":{"bssid":")" + bssid + R"(","ssid":")" + ssid + "\"}}";
    };
    write("D-1.jsonl", start("D", "2027-01-04T08:03:00.000Z") + L(2, i + R"("testStepStart":{"name":"- WIFI"}})") +
                           L(3, i + "\"measurement\":" + ap("02:1a:11:11:05:01", "Line-A", -47) + "}") +
                           L(4, i + "\"measurement\":" + ap("02:1a:11:22:0a:02", "", -54) + "}") +
                           L(5, i + R"("diagnosis":{"verdict":"pass","type":"PASS"}})") +
                           L(6, i + R"("testStepEnd":{"status":"COMPLETE"}})") + end(7, "PASS"));
    Records r = read_records({(dir / "records" / "D-1.jsonl").string()});
    ASSERT_TRUE(r.problems.empty()) << r.problems[0].what;
    Line line = count_line(r);
    ASSERT_TRUE(write_steps_csv((dir / "steps.csv").string(), line));
    EXPECT_EQ(slurp(dir / "steps.csv"),
              "serial,program,step,verdict,diagnosis,attempts,wifi-ap-signal (dBm)\n"
              "D,hwcheck,- WIFI,PASS,pass,1,-47;-54\n");
    ASSERT_TRUE(write_html((dir / "index.html").string(), line, r));
    std::string page = slurp(dir / "index.html");
    EXPECT_NE(page.find("wifi-ap-signal (dBm), 2 values"), std::string::npos);
    EXPECT_NE(page.find("wifi-ap-signal [02:1a:11:11:05:01 Line-A] -47 dBm; wifi-ap-signal [02:1a:11:22:0a:02] -54 dBm;"),
              std::string::npos);
}

}  // namespace
}  // namespace linereport
