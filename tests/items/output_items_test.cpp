/* The simple output and information items end to end on handsim: software
 * version, keys, screen colours, vibrator, backlight, RTC and the hardware
 * information screen. */
#include "core/testcore.h"
#include "tests/items/itemfix.h"

using namespace itemtest;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

constexpr const char* kLcd = "/sys/class/backlight/vtrx_backlight/brightness";
constexpr const char* kKeyLight = "/sys/class/leds/keyboard-backlight/brightness";
constexpr const char* kVibrator = "/sys/class/timed_output/vibrator/enable";

}  // namespace

class OutputItems : public ItemTest {
  protected:
    std::vector<std::string> writes(const char* file) { return lines(sim->handsim({"writes", file}).out); }
};

TEST_F(OutputItems, VersionShowsReleaseKernelAndBuildAndTakesTheVerdict) {
    struct Case {
        const char* kernel;      /* version.kernel, or null for the tree's */
        int build_row;           /* where ro.build.display.id lands */
        int softkey, result;
    } cases[] = {
        {"Linux version 3.10.65 test", 5, SOFT_PASS, RESULT_PASS},
        {"none", 4, SOFT_FAIL, RESULT_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kernel);
        boot({std::string("version.kernel = ") + c.kernel, "version.release = 4.4.4"});
        launch();
        open_item("- 软件版本信息");
        ASSERT_TRUE(wait_shows(3, 0, "Android 4.4.4", WHITE)) << sim->log("FACTORY");
        EXPECT_TRUE(shows_at(screen(), 0, 49, "  手机软件版本信息", TITLE_TEXT));
        if (c.build_row == 5) {
            EXPECT_TRUE(shows(4, 0, c.kernel, WHITE));
        } else {
            EXPECT_TRUE(logged("open /proc/version fail!"));
        }
        EXPECT_TRUE(shows(c.build_row, 0, "V1_FACTORY_1.0.0", WHITE));
        softkey(c.softkey);
        EXPECT_EQ(row(item_index("- 软件版本信息")), c.result);
        prog->stop();
    }
}

TEST_F(OutputItems, KeysCountEachListedKeyOnceAndPassWithoutASoftkey) {
    boot();
    launch();
    open_item("- 按键");
    int mark = menu_mark();
    ASSERT_TRUE(wait_shows(2, 0, "请分别点击如下按键：", WHITE)) << sim->log("FACTORY");
    ASSERT_TRUE(wait_shows(3, 0, "音量下键", RED));
    /* Volume down twice and the camera key (not in the list), then four of
     * the other five: still waiting, the first row green, the sixth red. */
    for (int code : {K_DOWN, K_DOWN, K_CAMERA, K_UP, K_POWER, K_MENU, K_BACK}) {
        int n = count("key = " + std::to_string(code)) + 1;
        key(code);
        ASSERT_TRUE(logged("key = " + std::to_string(code), n)) << sim->log("FACTORY");
    }
    ASSERT_TRUE(wait_shows(7, 0, "返回键", GREEN));
    auto img = screen();
    EXPECT_TRUE(shows(img, 3, 0, "音量下键", GREEN));
    EXPECT_TRUE(shows(img, 8, 0, "主页键", RED));
    EXPECT_EQ(menu_mark(), mark) << "five distinct keys must not end the item";
    EXPECT_EQ(row(item_index("- 按键")), RESULT_NA);
    key(K_HOME);
    ASSERT_TRUE(wait_back_in_menu(mark)) << sim->log("FACTORY");
    EXPECT_EQ(row(item_index("- 按键")), RESULT_PASS);
}

TEST_F(OutputItems, ScreenColoursFillTheScreenInOrderThenTakeTheVerdict) {
    /* Each colour is up for two handset seconds only: the pages are read
     * back from the display's history once the verdict is awaited. */
    boot({"fb.history = 8"}, 4);
    launch();
    open_item("- 屏幕");
    ASSERT_TRUE(wait_shows(3, 0, "测试结束!!!", WHITE)) << sim->log("FACTORY");
    ASSERT_TRUE(wait_softkeys());
    auto filled = [](const shot::Image& img, uint32_t colour) {
        return img.at(5, 5) == colour && img.at(img.width / 2, img.height / 2) == colour &&
               img.at(img.width - 5, img.height - 5) == colour;
    };
    /* The five fills are the five pages before the verdict's, in order. */
    long blue = kept_pan([&](const shot::Image& img) { return filled(img, BLUE); });
    ASSERT_GE(blue, 1) << "the colour pages were not kept";
    const uint32_t order[] = {WHITE, BLACK, RED, GREEN, BLUE};
    for (int i = 0; i < 5; i++) EXPECT_TRUE(filled(screen_of_pan(blue - 4 + i), order[i])) << std::hex << order[i];
    softkey(SOFT_FAIL);
    EXPECT_EQ(row(item_index("- 屏幕")), RESULT_FAIL);
}

TEST_F(OutputItems, VibratorRunsThreeSecondsAndAMissingDriverStillLetsTheOperatorJudge) {
    struct Case {
        bool missing;
        int softkey, result;
    } cases[] = {{false, SOFT_PASS, RESULT_PASS}, {true, SOFT_FAIL, RESULT_FAIL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        boot({std::string("vibrator.missing = ") + (c.missing ? "1" : "0")});
        launch();
        open_item("- 震动");
        ASSERT_TRUE(wait_title("- 震动"));
        ASSERT_TRUE(wait_shows(4, 0, "震动结束", GREEN)) << sim->log("FACTORY");
        EXPECT_TRUE(shows(3, 0, "震动开始", WHITE));
        EXPECT_TRUE(shows(5, 0, "测试结束!!!", GREEN));
        if (c.missing) {
            EXPECT_TRUE(logged("[enable_vibrator]: open /sys/class/timed_output/vibrator/enable fail"));
            EXPECT_TRUE(writes(kVibrator).empty());
        } else {
            EXPECT_EQ(writes(kVibrator), std::vector<std::string>{"3000"});
        }
        softkey(c.softkey);
        EXPECT_EQ(row(item_index("- 震动")), c.result);
        prog->stop();
    }
}

TEST_F(OutputItems, BacklightStepsBothLightsDownInHalvesAndEndsWithTheKeyLightOff) {
    struct Case {
        const char* lcd_max;
        const char* key_max;
        std::vector<std::string> lcd, keys;
        const char* logged;
    } cases[] = {
        {"255", "255", {"255", "127", "63", "31", "15", "255"}, {"255", "127", "63", "31", "15", "0"},
         "key_max=255, lcd_max=255"},
        {"100", "7", {"100", "50", "25", "12", "6", "100"}, {"7", "3", "1", "0", "0", "0"},
         "key_max=7, lcd_max=100"},
        /* No key-light maximum: logged, the screen still runs on -1, which
         * the driver refuses each time. */
        {"255", "-1", {"255", "127", "63", "31", "15", "255"},
         {"-1 EINVAL", "-1 EINVAL", "-1 EINVAL", "-1 EINVAL", "-1 EINVAL", "0"},
         "[max_key_backlight]: open /sys/class/leds/keyboard-backlight/max_brightness fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lcd_max) + "/" + c.key_max);
        boot({std::string("backlight.lcd_max = ") + c.lcd_max, std::string("backlight.key_max = ") + c.key_max});
        launch();
        open_item("- 背光");
        ASSERT_TRUE(wait_shows(3, 0, "请观察背光亮度是否变化！", WHITE));
        ASSERT_TRUE(wait_softkeys()) << sim->log("FACTORY");
        EXPECT_TRUE(logged(c.logged)) << sim->log("FACTORY");
        EXPECT_EQ(writes(kLcd), c.lcd);
        EXPECT_EQ(writes(kKeyLight), c.keys);
        softkey(SOFT_PASS);
        EXPECT_EQ(row(item_index("- 背光")), RESULT_PASS);
        prog->stop();
    }
}

/* The clock row and column of a 480x854 screen: 854/70 and 480/36 - 6. */
constexpr int kClockRow = 12, kClockCol = 7;

TEST_F(OutputItems, RtcShowsTheSetTimeInTheLocalZoneTickingAndPasses) {
    /* The wall clock runs in real time: one refresh a real second. Each
     * refresh and the verdict are up for a second only, so the pages are
     * read back from the display's history once the item has ended. */
    boot({"fb.history = 10"}, 1);
    launch({"TZ=CST-8"});
    open_item("- RTC时钟");
    ASSERT_TRUE(wait_item_ended()) << sim->log("FACTORY");
    EXPECT_EQ(row(item_index("- RTC时钟")), RESULT_PASS);
    EXPECT_FALSE(sim->read_file("/.handsim/clock_offset").empty()) << "the clock goes through the seam";

    /* The verdict is drawn under the fourth refresh and flipped on its own;
     * the four refreshes are the four pages before it. */
    long end = item_end_pan();
    ASSERT_GE(end, 1) << "the item's pages were not kept";
    auto verdict = screen_of_pan(end);
    EXPECT_TRUE(shows(verdict, kClockRow - 1, kClockCol, "实时时钟", WHITE));
    EXPECT_TRUE(shows(verdict, kClockRow + 1, kClockCol, "测试成功!", GREEN));
    /* 1415750397 is 2014-11-11 23:59:57 UTC, 07:59:57 at UTC+8. */
    const char* const ticks[] = {"07:59:57", "07:59:58", "07:59:59"};
    for (int i = 0; i < 3; i++) {
        auto page = screen_of_pan(end - 4 + i);
        EXPECT_TRUE(shows(page, kClockRow, kClockCol, ticks[i], GREEN)) << ticks[i];
        EXPECT_FALSE(shows(page, kClockRow + 1, kClockCol, "测试成功!", GREEN)) << "no verdict before the end";
    }
}

TEST_F(OutputItems, RtcFailsWhenTheClockCannotBeSetOrTheDeviceIsGoneAfterAPass) {
    /* The verdict stays up for one handset second before the menu comes
     * back: each run's last page is read from the display's history. */
    boot({"clock.settable = 0", "fb.history = 4"}, 2);
    launch();
    open_item("- RTC时钟");
    ASSERT_TRUE(wait_item_ended()) << sim->log("FACTORY");
    EXPECT_EQ(row(item_index("- RTC时钟")), RESULT_FAIL);
    long end = item_end_pan();
    ASSERT_GE(end, 1) << "the item's pages were not kept";
    EXPECT_TRUE(shows(screen_of_pan(end), kClockRow + 1, kClockCol, "测试失败!", RED));

    /* A passing run, then one without the device: the second must fail
     * rather than repeat the first run's verdict. */
    struct Run {
        const char* setting;
        const char* value;
        const char* verdict;
        uint32_t colour;
        int result;
    } runs[] = {{"clock.settable", "1", "测试成功!", GREEN, RESULT_PASS},
                {"rtc.present", "0", "测试失败!", RED, RESULT_FAIL}};
    for (const Run& r : runs) {
        SCOPED_TRACE(r.setting);
        ASSERT_TRUE(sim->set(r.setting, r.value));
        reopen_item("- RTC时钟");
        ASSERT_TRUE(wait_item_ended()) << sim->log("FACTORY");
        EXPECT_EQ(row(item_index("- RTC时钟")), r.result);
        end = item_end_pan();
        ASSERT_GE(end, 1) << "the item's pages were not kept";
        EXPECT_TRUE(shows(screen_of_pan(end), kClockRow + 1, kClockCol, r.verdict, r.colour));
    }
}

class HardwareInfo : public ItemTest {
  protected:
    void open() {
        launch();
        open_top_entry("- 硬件信息", 2);
    }
};

TEST_F(HardwareInfo, ShowsEveryPartAndTheSerialAndFailedRequestsAsFail) {
    struct Case {
        const char* fail;
        std::vector<std::pair<int, std::string>> rows;
    } cases[] = {
        {"", {{3, "FLASH: KMK7U00VMA-B410"}, {4, "LCD: otm8018b_dsi 480x854"}, {6, "MAIN_CAMERA: ov8825 8M"},
              {7, "SUB_CAMERA: gc0339 VGA"}, {13, "GPS: vtrx_wcn gps"}}},
        /* A failure after a success shows "Fail"; a success after a failure
         * shows the driver's text again. */
        {"lcd,tp,gps", {{3, "FLASH: KMK7U00VMA-B410"}, {4, "LCD: Fail"}, {5, "TP: Fail"},
                        {6, "MAIN_CAMERA: ov8825 8M"}, {13, "GPS: Fail"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        boot({std::string("hwinfo.fail = ") + c.fail, "hwinfo.wifi = wcn-test wifi"});
        open();
        ASSERT_TRUE(wait_title("硬件信息")) << sim->log("FACTORY");
        ASSERT_TRUE(wait_softkeys());
        auto img = screen();
        for (auto& [r, text] : c.rows) EXPECT_TRUE(shows(img, r, 0, text, WHITE)) << r << " " << text;
        EXPECT_TRUE(shows(img, 10, 0, "WIFI: wcn-test wifi", WHITE));
        EXPECT_TRUE(shows(img, 15, 0, "Serial Number:", WHITE));
        EXPECT_TRUE(shows(img, 16, 3, "VTX0123456789", WHITE));
        if (std::string(c.fail).find("lcd") != std::string::npos) {
            EXPECT_TRUE(logged("Get LCD info fail: Input/output error"));
        }
        EXPECT_NE(sim->handsim({"camera"}).out.find("\nlowlevel\n"), std::string::npos);
        int mark = menu_mark();
        key(SOFT_BACK);
        ASSERT_TRUE(wait_back_in_top_menu(mark)) << sim->log("FACTORY");
        prog->stop();
    }
}

TEST_F(HardwareInfo, EndsAtOnceWithoutTheDriverOrTheCameraLibrary) {
    struct Case {
        const char* setting;
        const char* expect_log;
        int logs;   /* times expect_log appears */
    } cases[] = {
        {"hwinfo.missing = 1", "==== hardware_show ====", 2},
        {"camera.library = missing", "hardware_show fail dlopen", 1},
        {"camera.lowlevel_result = -5", "camera_lowlevel_init fail", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        boot({c.setting});
        open();
        ASSERT_TRUE(logged(c.expect_log, c.logs)) << sim->log("FACTORY");
        ASSERT_TRUE(wait_back_in_top_menu(0)) << sim->log("FACTORY");
        EXPECT_EQ(count("Serial Number"), 0);
        prog->stop();
    }
}

TEST_F(HardwareInfo, ALibraryWithoutLowLevelStartStillShowsTheParts) {
    boot({"camera.library = no_lowlevel"});
    open();
    ASSERT_TRUE(logged("ttt get camera_lowlevel_init fail"));
    ASSERT_TRUE(wait_shows(3, 0, "FLASH: KMK7U00VMA-B410", WHITE)) << sim->log("FACTORY");
    /* Nothing probed the camera sensors, so the driver cannot name them:
     * the screen names them only after camera_lowlevel_init. */
    auto img = screen();
    EXPECT_TRUE(shows(img, 6, 0, "MAIN_CAMERA:", WHITE));
    EXPECT_FALSE(shows(img, 6, 0, "MAIN_CAMERA: ov8825 8M", WHITE));
    EXPECT_FALSE(shows(img, 7, 0, "SUB_CAMERA: gc0339 VGA", WHITE));
    EXPECT_TRUE(shows(img, 8, 0, "ACC: lis3dh", WHITE));
}
