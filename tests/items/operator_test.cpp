/* operator_test.cpp -- the scripted operator (hwoperator) plays a
 * factory run of hwcheck: on the default scenario both automatic tests end
 * with every one of the 44 results "成功" and the verdict file holding "1";
 * on a handset with one broken part per group the run carries on past the
 * failures and the reports show exactly those items as "失败". */
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/items/itemfix.h"

namespace itemtest {
namespace {

/* The passing run at 5x handset time: its length is the programs' own work
 * more than their waits, and the items' limits on real work (the Bluetooth
 * stack's 3-second start in a freshly started scan child) keep enough real
 * time for a sanitizer build on a loaded machine, which at 20x they did not.
 * The runs with broken parts stay at 20x: their items wait out their limits,
 * and the Bluetooth item is one of the broken ones. */
constexpr double kPassingScale = 5;

class Operator : public ItemTest {
  protected:
    /* The lines of a scenario file of the source tree. */
    static std::vector<std::string> scenario_file(const std::string& name) {
        std::ifstream in(std::string(HW_SOURCE_DIR "/sim/scenarios/") + name);
        EXPECT_TRUE(in.good()) << name;
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    simtest::RunResult play(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {HW_BIN_DIR "/hwoperator", "hwcheck", sim->root(), "--timeout", "60"};
        argv.insert(argv.end(), options.begin(), options.end());
        return sim->run(argv, 180000);
    }
    /* The verdict file: 8 bytes, the verdict then seven zero bytes. */
    void expect_flag(char verdict) {
        std::string flag = sim->read_file("/productinfo/mmitest.txt");
        ASSERT_EQ(flag.size(), 8u);
        EXPECT_EQ(flag, std::string(1, verdict) + std::string(7, '\0'));
    }
};

TEST_F(Operator, FactoryRunPassesAllFortyFour) {
    boot({}, kPassingScale);
    launch();
    auto op = play({});
    EXPECT_EQ(op.status, 0) << op.out << op.err;
    EXPECT_NE(op.out.find("mmitest: 1"), std::string::npos) << op.out;
    for (int i = 0; i < 44; i++) EXPECT_EQ(row(i), 2) << "result " << i << "\n" << op.out;
    std::string flag = sim->read_file("/productinfo/mmitest.txt");
    ASSERT_EQ(flag.size(), 8u);
    EXPECT_EQ(flag, std::string("1") + std::string(7, '\0'));
}

/* Started while hwcheck shows a branch menu, or its top menu with the
 * selection moved by hand, the operator first gets back to the top menu
 * and its selection, then plays the whole run. */
TEST_F(Operator, StartsFromWhateverMenuItFinds) {
    struct Case {
        const char* name;
        std::vector<int> keys;
        const char* waits;   /* the menu line the keys lead to */
    } cases[] = {
        {"a branch menu", {116}, "[ui_run_menu]: - PCBA测试 waits on"},
        {"the top menu moved down twice", {114, 114}, "ui_update_menu: 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boot({}, kPassingScale);
        launch();
        ASSERT_TRUE(logged("[ui_run_menu]:  维拓工厂测试模式  waits on"));
        for (int k : c.keys) key(k);
        ASSERT_TRUE(logged(c.waits));
        auto op = play({});
        EXPECT_EQ(op.status, 0) << op.out << op.err;
        EXPECT_NE(op.out.find("mmitest: 1"), std::string::npos) << op.out;
        for (int i = 0; i < 44; i++) EXPECT_EQ(row(i), 2) << "result " << i << "\n" << op.out;
        TearDown();
    }
}

/* Hardware a person would see not working fails exactly its entries (one
 * per branch), with the reason printed; every other item passes. Each case
 * is a whole factory run, so each is a test of its own. */
struct BrokenCase {
    const char* name;
    const char* setting;
    std::set<int> items;
    const char* reason;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.setting; }

class BrokenHardware : public Operator, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenHardware, FailsExactlyItsEntries) {
    const BrokenCase& c = GetParam();
    boot({c.setting}, kPassingScale);
    launch();
    auto op = play({"--carry-on"});
    EXPECT_EQ(op.status, 1) << op.out << op.err;
    EXPECT_NE(op.out.find(c.reason), std::string::npos) << op.out;
    std::string failed;
    for (int branch = 0; branch < 2; branch++)
        for (int item : c.items)
            failed += "failed: " + std::to_string(22 * branch + item) + " " + kItemLabels[item] + "\n";
    EXPECT_NE(op.out.find(failed + "mmitest: 0"), std::string::npos) << op.out;
    for (int i = 0; i < 44; i++)
        EXPECT_EQ(row(i), c.items.count(i % 22) ? 1 : 2) << "result " << i << "\n" << op.out;
}

INSTANTIATE_TEST_SUITE_P(
    Operator, BrokenHardware,
    ::testing::Values(
        BrokenCase{"Vibrator", "vibrator.missing = 1", {3}, "- 震动: the vibrator never ran"},
        BrokenCase{"Backlight", "backlight.lcd_missing = 1", {4}, "- 背光: the screen's backlight never changed"},
        /* No sound card: neither the radio's nor the receiver's route is switched on. */
        BrokenCase{"NoSoundCard", "audio.card_link = missing", {15, 20},
                   "- 听筒: the sound route was never switched on"},
        /* Every playback of the receiver's sample breaks off before its end. */
        BrokenCase{"ToneCutShort", "audio.play_cut_ms = 200", {20},
                   "- 听筒: the tone was cut short (it played 200 of its 500 ms)"}),
    [](const auto& info) { return std::string(info.param.name); });

/* In branch order: the memory card, FM, Bluetooth, Wi-Fi and GPS. */
const std::set<int> kBroken = {7, 15, 16, 17, 18};

/* --carry-on: after each automatic test stopped at the memory card, the
 * untested items are rerun from the report, so every item of both branches
 * has a result; the saved report pages show the five broken items of each
 * branch in red and every other item in green. */
TEST_F(Operator, CarriesOnPastFailuresAndReportsExactlyTheBrokenItems) {
    boot(scenario_file("one_failure_per_group.scenario"));
    launch();
    const std::string shots = sim->root() + "/.handsim/operator-shots";
    auto op = play({"--carry-on", "--shots", shots});
    EXPECT_EQ(op.status, 1) << op.out << op.err;
    EXPECT_NE(op.out.find("mmitest: 0"), std::string::npos) << op.out;

    int failed_lines = 0;
    for (size_t at = 0; (at = op.out.find("\nfailed: ", at)) != std::string::npos; at++) failed_lines++;
    EXPECT_EQ(failed_lines, 2 * static_cast<int>(kBroken.size())) << op.out;
    for (int i = 0; i < 44; i++) {
        bool broken = kBroken.count(i % 22) > 0;
        EXPECT_EQ(row(i), broken ? 1 : 2) << "result " << i << " " << kItemLabels[i % 22] << "\n" << op.out;
        if (broken) {
            std::string line = "failed: " + std::to_string(i) + " " + kItemLabels[i % 22] + "\n";
            EXPECT_NE(op.out.find(line), std::string::npos) << line << op.out;
        }
    }
    expect_flag('0');

    /* Page 1 shows items 0-20 from row 2; page 2, one line further on, 1-21. */
    for (int branch = 0; branch < 2; branch++) {
        for (int page = 1; page <= 2; page++) {
            std::string file = shots + "/report-" + std::to_string(branch) + "-" + std::to_string(page) + ".png";
            shot::Image img;
            std::string err;
            ASSERT_TRUE(img.load(file, &err)) << err;
            int first = page - 1;
            for (int i = first; i < first + 21; i++) {
                bool broken = kBroken.count(i) > 0;
                std::string text = std::string(kItemLabels[i] + 2) + ": " + (broken ? "失败" : "成功");
                EXPECT_TRUE(shows(img, 2 + i - first, 0, text, broken ? RED : GREEN))
                    << file << ": " << text << "\n" << op.out;
            }
        }
    }
}

/* Without --carry-on the run still ends on a broken handset: the operator
 * answers "失败" on the memory card's failure, each automatic test stops
 * there, and the items after it stay untested. */
TEST_F(Operator, StopsAtTheFirstFailureOfEachBranchWithoutCarryOn) {
    boot(scenario_file("one_failure_per_group.scenario"));
    launch();
    auto op = play({});
    EXPECT_EQ(op.status, 1) << op.out << op.err;
    EXPECT_NE(op.out.find("failed: 7 - 存储卡\nfailed: 29 - 存储卡\nmmitest: 0"), std::string::npos) << op.out;
    for (int i = 0; i < 44; i++) {
        int item = i % 22;
        EXPECT_EQ(row(i), item < 7 ? 2 : item == 7 ? 1 : 0) << "result " << i << "\n" << op.out;
    }
    expect_flag('0');
}

}  // namespace
}  // namespace itemtest
