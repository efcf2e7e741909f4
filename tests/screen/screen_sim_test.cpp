/* screen_sim_test.cpp -- the toolkit end to end on a simulated handset: a
 * Chinese menu moved with volume keys from `handsim key` and read back from
 * `handsim shot`, page flipping, 16- and 32-bit screens, softkeys, a tap on a
 * virtual key, the trackball and a device that vanishes. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tests/screen/shot.h"
#include "tests/support/simfixture.h"

#ifndef MENU_DEMO
#error MENU_DEMO must name the demo program
#endif

namespace {

using shot::rgb;

constexpr uint32_t kBackground = rgb(33, 16, 28);
constexpr uint32_t kHighlight = rgb(201, 143, 182);
constexpr uint32_t kHighlightText = rgb(17, 9, 14);
constexpr uint32_t kMenuText = rgb(255, 255, 255);
constexpr uint32_t kBar = rgb(62, 30, 51);
constexpr uint32_t kBarText = rgb(235, 214, 228);

const char* const kLabels[] = {"- 屏幕", "- 震动", "- 背光", "- 触摸屏", "- 充电"};

/* Waits until the display has served n pans. */
bool wait_pans(simtest::SimFixture& sim, int n) {
    auto r = sim.handsim({"fb", "--wait-pans", std::to_string(n), "--timeout", "30"});
    return r.status == 0;
}

shot::Image take_shot(simtest::SimFixture& sim) {
    shot::Image img;
    std::string file = sim.root() + "/shot.png";
    auto r = sim.handsim({"shot", file});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string err;
    EXPECT_TRUE(img.load(file, &err)) << err;
    return img;
}

/* Text row (0-based) whose right edge shows the selection bar; -1 none, -2 several. */
int highlighted_row(const shot::Image& img, int tol) {
    int found = -1;
    for (int row = 0; row * 35 + 20 < img.height; row++)
        if (shot::near(img.at(img.width - 1, row * 35 + 20), kHighlight, tol)) found = found < 0 ? row : -2;
    return found;
}

/* The menu as drawn: selection bar on row 2 + selected, its label in the
 * highlight text colour, every other label in menu white, the title on the bar. */
void expect_menu(const shot::Image& img, int selected, int tol) {
    ASSERT_EQ(highlighted_row(img, tol), 2 + selected);
    for (int i = 0; i < 5; i++) {
        int ink = 0;
        uint32_t fg = i == selected ? kHighlightText : kMenuText;
        int bad = shot::text_mismatches(img, 0, 35 * (2 + i) + 34, kLabels[i], fg, &ink, tol);
        EXPECT_GT(ink, 100) << kLabels[i];
        EXPECT_LE(bad, ink / 50) << "label " << i << " selected " << selected;
    }
    int ink = 0;
    EXPECT_LE(shot::text_mismatches(img, 0, 49, "工厂测试", kBarText, &ink, tol), ink / 50);
    EXPECT_TRUE(shot::near(img.at(img.width - 1, 5), kBar, tol));
}

struct ScreenCase {
    const char* screen;
    int tol;  /* colour tolerance: 16-bit screens round each channel */
};

class MenuOnScreen : public testing::TestWithParam<ScreenCase> {};

TEST_P(MenuOnScreen, VolumeKeysMoveTheHighlight) {
    simtest::SimOptions opts;
    opts.screen = GetParam().screen;
    simtest::SimFixture sim(opts);
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto demo = sim.start({MENU_DEMO, "menu"});
    ASSERT_TRUE(wait_pans(sim, 2)) << demo->output();  /* start-up pan, then the menu */
    const int tol = GetParam().tol;
    expect_menu(take_shot(sim), 0, tol);

    struct Step {
        int key;
        int selected;
    } steps[] = {{114, 1}, {114, 2}, {115, 1}, {115, 0}, {115, 4}, {114, 0}, {115, 4}};
    int pans = 2;
    for (const Step& s : steps) {
        ASSERT_EQ(sim.handsim({"key", std::to_string(s.key)}).status, 0);
        ASSERT_TRUE(wait_pans(sim, ++pans)) << demo->output();
        expect_menu(take_shot(sim), s.selected, tol);
    }
    /* Back is ignored at the top level; power selects. */
    ASSERT_EQ(sim.handsim({"key", "158"}).status, 0);
    ASSERT_EQ(sim.handsim({"key", "116"}).status, 0);
    EXPECT_EQ(demo->wait(30000), 0);
    EXPECT_NE(demo->output().find("chosen 4"), std::string::npos) << demo->output();
    EXPECT_TRUE(sim.wait_log("GO_BACK"));
}

INSTANTIATE_TEST_SUITE_P(ScreenDepths, MenuOnScreen,
                         testing::Values(ScreenCase{"480x854x32", 0}, ScreenCase{"480x854x16", 8}),
                         [](const testing::TestParamInfo<ScreenCase>& i) {
                             return std::string(i.param.screen).substr(8) + "bit";
                         });

/* Page number shown after n pans, read from `handsim fb`. */
std::string page_after(simtest::SimFixture& sim, int n) {
    auto r = sim.handsim({"fb", "--wait-pans", std::to_string(n), "--timeout", "30"});
    auto at = r.out.find("page=");
    return at == std::string::npos ? r.out : r.out.substr(at, 6);
}

TEST(ScreenSim, FlipsAlternatePagesAndTtyIsGraphics) {
    simtest::SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto demo = sim.start({MENU_DEMO, "menu"});
    EXPECT_EQ(page_after(sim, 2), "page=1");  /* the menu's first flip */
    ASSERT_EQ(sim.handsim({"key", "114"}).status, 0);
    EXPECT_EQ(page_after(sim, 3), "page=0");
    ASSERT_EQ(sim.handsim({"key", "114"}).status, 0);
    EXPECT_EQ(page_after(sim, 4), "page=1");
    EXPECT_NE(sim.handsim({"fb"}).out.find("tty=graphics"), std::string::npos);
    ASSERT_EQ(sim.handsim({"key", "116"}).status, 0);
    EXPECT_EQ(demo->wait(30000), 0);
}

TEST(ScreenSim, WithoutTtyTheDisplayStillWorks) {
    simtest::SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    ASSERT_EQ(unlink(sim.path("/dev/tty0").c_str()), 0);
    auto demo = sim.start({MENU_DEMO, "menu"});
    ASSERT_TRUE(wait_pans(sim, 2)) << demo->output();
    expect_menu(take_shot(sim), 0, 0);
    EXPECT_NE(sim.handsim({"fb"}).out.find("tty=text"), std::string::npos);
    ASSERT_EQ(sim.handsim({"key", "116"}).status, 0);
    EXPECT_EQ(demo->wait(30000), 0);
    EXPECT_NE(demo->output().find("can't open /dev/tty0"), std::string::npos) << demo->output();
}

TEST(ScreenSim, OpenInputDeviceByName) {
    simtest::SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    struct Case {
        const char* name;
        bool bench;
        const char* expect;
    } cases[] = {
        {"input_tp", false, "open input_tp: found"},
        {"sci-keypad", false, "open sci-keypad: found"},
        {"input_t", false, "open input_t: none"},  /* the whole name must match */
        {"no-such-device", false, "open no-such-device: none"},
        {"sci-trackball", true, "open sci-trackball: found"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {MENU_DEMO, "open", c.name};
        if (c.bench) argv.push_back("bench");
        auto r = sim.run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out << r.err;
    }
    EXPECT_TRUE(sim.wait_log("vtrx_eng_openinput: name=sci-trackball"));
}

/* Sends an input and waits for the program to end. */
int act_and_wait(simtest::SimFixture& sim, simtest::Process& p, const std::vector<std::string>& verb) {
    if (sim.handsim(verb).status != 0) return -1;
    return p.wait(30000);
}

TEST(ScreenSim, SoftkeysFromKeypadAndVirtualKeys) {
    struct Case {
        std::vector<std::string> verb;
        const char* result;
    } cases[] = {
        {{"key", "139"}, "result 2"},
        {{"key", "172"}, "result 1"},
        {{"key", "158"}, "result 0"},
    };
    for (const Case& c : cases) {
        simtest::SimFixture sim;
        ASSERT_TRUE(sim.ok()) << sim.error();
        auto demo = sim.start({MENU_DEMO, "softkey"});
        ASSERT_TRUE(wait_pans(sim, 3)) << demo->output();  /* start-up, body, softkey bar */
        auto img = take_shot(sim);
        int ink = 0;
        EXPECT_LE(shot::text_mismatches(img, 0, 49, "- 充电", kBarText, &ink), ink / 50);
        EXPECT_LE(shot::text_mismatches(img, 0, 35 * 3 + 34, "电压: 4.1V 正常", rgb(0, 255, 0), &ink), ink / 50);
        EXPECT_LE(shot::text_mismatches(img, 0, 854 - 8, "成功", kBarText, &ink), ink / 50);
        EXPECT_LE(shot::text_mismatches(img, 480 / 2 - 36, 854 - 8, "失败", kBarText, &ink), ink / 50);
        EXPECT_LE(shot::text_mismatches(img, 480 - 72, 854 - 8, "返回", kBarText, &ink), ink / 50);
        EXPECT_TRUE(shot::near(img.at(5, 854 - 51), kBar, 0));
        EXPECT_TRUE(shot::near(img.at(5, 854 - 52), kBackground, 0));
        EXPECT_EQ(act_and_wait(sim, *demo, c.verb), 0);
        EXPECT_NE(demo->output().find(c.result), std::string::npos) << demo->output();
    }
}

TEST(ScreenSim, TapUnderEachSoftkeyAnswersThatSlot) {
    /* A finger on the key strip under a softkey label must give that
     * label's result: left "成功" 2 (MENU), middle "失败" 1 (HOME), right
     * "返回" 0 (BACK). Keys in the wrong order would turn a tap under
     * "成功" into "返回". */
    const struct {
        int x;                 /* under the label's slot, 480 wide */
        const char* result;
    } cases[] = {{36, "result 2"}, {240, "result 1"}, {444, "result 0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        simtest::SimFixture sim;
        ASSERT_TRUE(sim.ok()) << sim.error();
        std::string keys = sim.read_file("/sys/board_properties/virtualkeys.input_tp");
        ASSERT_FALSE(keys.empty()) << "the panel has virtual keys";
        /* The strip's centre line from "0x01:code:x:y:w:h" groups. */
        int y = -1;
        for (size_t at = 0; (at = keys.find("0x01:", at)) != std::string::npos; at++) {
            int code, cx, cy, w, h;
            if (sscanf(keys.c_str() + at, "0x01:%d:%d:%d:%d:%d", &code, &cx, &cy, &w, &h) == 5) y = cy;
        }
        ASSERT_GE(y, 854) << keys;
        auto demo = sim.start({MENU_DEMO, "softkey"});
        ASSERT_TRUE(wait_pans(sim, 3)) << demo->output();
        std::string point = std::to_string(c.x) + "," + std::to_string(y);
        EXPECT_EQ(act_and_wait(sim, *demo, {"touch", point}), 0);
        EXPECT_NE(demo->output().find(c.result), std::string::npos) << keys << demo->output();
    }
}

TEST(ScreenSim, TrackballAndAVanishedDevice) {
    simtest::SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto demo = sim.start({MENU_DEMO, "keys"});
    ASSERT_TRUE(sim.wait_log("demo: ready")) << demo->output();
    ASSERT_EQ(sim.handsim({"trackball", "2", "1", "1"}).status, 0);
    EXPECT_TRUE(sim.wait_log("demo: key 108"));
    ASSERT_EQ(sim.handsim({"trackball", "-4"}).status, 0);
    EXPECT_TRUE(sim.wait_log("demo: key 103"));
    /* The trackball goes away; the keypad is still served. */
    ASSERT_TRUE(sim.set("input.sci-trackball.gone", "1"));
    ASSERT_EQ(sim.handsim({"key", "115"}).status, 0);
    EXPECT_TRUE(sim.wait_log("demo: key 115"));
    ASSERT_EQ(sim.handsim({"key", "116"}).status, 0);
    EXPECT_EQ(demo->wait(30000), 0);
    /* Each press arrived once although the toolkit was started twice. */
    std::string log = sim.log("FACTORY");
    int presses = 0;
    for (size_t at = 0; (at = log.find("demo: key 115", at)) != std::string::npos; at++) presses++;
    EXPECT_EQ(presses, 1) << log;
}

TEST(ScreenSim, BenchtestStartPage) {
    simtest::SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    /* Camera passes, power selects; "ro.recvkey.down" moves the bar down. */
    ASSERT_TRUE(sim.write_file("/dev/__properties__/ro.recvkey.down", "103"));
    auto demo = sim.start({MENU_DEMO, "bench"});
    ASSERT_TRUE(wait_pans(sim, 3)) << demo->output();  /* start-up, menu, verdict text */
    constexpr uint32_t kBlue = rgb(64, 96, 255);
    /* Bar rows: 30 pixels each, entries below the four header lines. */
    auto bar_row = [](const shot::Image& img) {
        int found = -1;
        for (int row = 0; row * 30 + 5 < img.height; row++)
            if (shot::near(img.at(img.width - 1, row * 30 + 5), rgb(64, 96, 255), 0)) found = found < 0 ? row : -2;
        return found;
    };
    auto img = take_shot(sim);
    EXPECT_EQ(bar_row(img), 4);
    /* Header text in blue, the selected entry's text in white, on black. */
    EXPECT_GT(shot::count(img, 0, 0, 480, 30, kBlue, 0), 150);
    EXPECT_GT(shot::count(img, 0, 120, 480, 150, rgb(255, 255, 255), 0), 150);
    EXPECT_TRUE(shot::near(img.at(479, 3 * 30 + 15), 0, 0));
    /* ASCII in the strip font: the verdict line in green around mid-screen. */
    EXPECT_GT(shot::count(img, 140, 427 - 37, 480, 427 + 2, rgb(0, 255, 0), 0), 400);
    ASSERT_EQ(sim.handsim({"key", "103"}).status, 0);
    ASSERT_TRUE(wait_pans(sim, 4));
    EXPECT_EQ(bar_row(take_shot(sim)), 5);
    ASSERT_EQ(sim.handsim({"key", "114"}).status, 0);  /* no longer the down key */
    ASSERT_EQ(sim.handsim({"key", "115"}).status, 0);
    ASSERT_TRUE(wait_pans(sim, 5));
    EXPECT_EQ(bar_row(take_shot(sim)), 4);
    ASSERT_EQ(sim.handsim({"key", "116"}).status, 0);
    EXPECT_EQ(demo->wait(30000), 0);
    EXPECT_NE(demo->output().find("chosen 0"), std::string::npos) << demo->output();
    EXPECT_TRUE(sim.wait_log("key_down=103"));
}

}  // namespace
