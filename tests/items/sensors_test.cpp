/* The sensor items end to end: hall switch, accelerometer (board and
 * whole-phone variants) and proximity/light, against handsim's sensors. */
#include <stdio.h>

#include <iterator>
#include <vector>

#include "tests/items/itemfix.h"

using namespace itemtest;

namespace {

constexpr int kGsensor = 8, kAlsps = 9, kHall = 21;

class SensorItems : public ItemTest {
  protected:
    /* Lines of one of the simulator's record files under .handsim/. */
    std::string record(const std::string& name) {
        FILE* f = fopen((sim->root() + "/.handsim/" + name).c_str(), "r");
        std::string text;
        if (!f) return text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
        return text;
    }
    /* Lets the item's worker redraw a few times. */
    void let_flips(int n) {
        long p = pans();
        ASSERT_EQ(sim->handsim({"fb", "--wait-pans", std::to_string(p + n), "--timeout", "20"}).status, 0);
    }
};

/* ---- the simulated hardware's own checks ---- */

TEST_F(SensorItems, MalformedSensorValuesAndScriptsAreBadUsage) {
    boot();
    const std::vector<std::vector<std::string>> bad = {
        {"set", "acc.readings", "9800,0"},         /* two axes */
        {"set", "acc.readings", "0,0,9800;x"},
        {"set", "alsps.lux", "12 lux"},
        {"set", "hall.toggle_ms", "-1"},
        {"set", "battery.voltage", "3.8V"},
        {"alsps", "lux"},
        {"alsps", "brightness", "10"},
        {"strokes"},
        {"strokes", "diagonal"},
        {"strokes", "10,10 10"},
    };
    for (const auto& args : bad) {
        auto r = sim->handsim(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.err;
    }
    EXPECT_EQ(sim->handsim({"set", "acc.readings", "1,2,3;-4, 5 ,6"}).status, 0);
}

/* ---- hall ---- */

TEST_F(SensorItems, HallPassesOnceItHasSeenOpenThenClose) {
    boot({"hall.toggle_ms = 0", "hall.state = open"});
    launch();
    open_item("- HALL");
    ASSERT_TRUE(wait_shows(2, 0, "open hall sucess", GREEN)) << sim->log("FACTORY");
    ASSERT_TRUE(wait_shows(4, 10, "open", GREEN));
    EXPECT_TRUE(shows(3, 0, "请用磁铁接进hall器件", WHITE));
    /* Open alone never passes. */
    ASSERT_TRUE(logged("HALL state open", 5));
    EXPECT_EQ(count("save_result"), 0);
    int m = menu_mark();
    ASSERT_TRUE(sim->set("hall.state", "close"));
    ASSERT_TRUE(wait_back_in_menu(m)) << sim->log("FACTORY");
    EXPECT_EQ(row(kHall), 2);
}

TEST_F(SensorItems, HallPassesOnTheDefaultSwitchThatOpensAndCloses) {
    boot();
    launch();
    int m = menu_mark();
    open_item("- HALL");
    ASSERT_TRUE(wait_back_in_menu(m + 2)) << sim->log("FACTORY");
    EXPECT_EQ(row(kHall), 2);
}

TEST_F(SensorItems, HallThatPassesDuringTheOpeningPauseStillEndsTheItem) {
    /* Both states are seen well inside the second before the softkey wait
     * begins, which drops results pushed earlier. */
    boot({"hall.toggle_ms = 50"});
    launch();
    int m = menu_mark();
    open_item("- HALL");
    ASSERT_TRUE(wait_back_in_menu(m + 2, 15)) << sim->log("FACTORY");
    EXPECT_EQ(row(kHall), 2);
}

TEST_F(SensorItems, HallWithoutItsFileShowsTheFailureAndWaitsForTheOperator) {
    boot({"hall.present = 0"});
    launch();
    open_item("- HALL");
    ASSERT_TRUE(wait_shows(2, 0, "open hall fail", RED)) << sim->log("FACTORY");
    ASSERT_TRUE(logged("HALL read state fail", 3));
    ASSERT_TRUE(wait_softkeys());
    /* Only the program passes a sensor: "失败" and "返回", no "成功". */
    shot::Image img = screen();
    EXPECT_TRUE(shows_at(img, img.width / 2 - 36, img.height - 8, "失败", TITLE_TEXT));
    EXPECT_FALSE(shows_at(img, 0, img.height - 8, "成功", TITLE_TEXT));
    softkey(SOFT_FAIL);
    EXPECT_EQ(row(kHall), 1);
}

/* ---- accelerometer ---- */

struct GravityCase {
    const char* reading;   /* the one reading the sensor gives */
    bool passes;
    int unpassed_axis;     /* an axis that must not show "通过！" (0 X, 1 Y, 2 Z), -1 none */
};

/* Whole phone: every axis must be within 9701..10099 in magnitude. */
const GravityCase kPhoneCases[] = {
    {"9701,-9701,10099", true, -1},  {"-10099,10099,-9701", true, -1},
    {"9700,9800,9800", false, 0},    {"9800,10100,9800", false, 1},
    {"9800,9800,-9700", false, 2},   {"9800,9800,-10100", false, 2},
};
/* Board: Z alone decides, whatever X and Y show. */
const GravityCase kBoardCases[] = {
    {"0,0,9701", true, -1},
    {"12345,-1,-10099", true, -1},
    {"9800,9800,9700", false, 2},
    {"9800,9800,10100", false, 2},
};

/* First axis row: the whole-phone instruction wraps onto a second row. */
int axis_row(bool phone) { return phone ? 5 : 4; }

/* The parameter: the whole-phone item (true) or the board item. The cases of
 * a variant run one after the other on one handset. */
class GravityWindow : public SensorItems, public ::testing::WithParamInterface<bool> {};

TEST_P(GravityWindow, AxesPassOnlyInsideTheWindow) {
    const bool phone = GetParam();
    const int result = kGsensor + (phone ? 22 : 0);
    boot();
    launch();
    bool first = true;
    for (const GravityCase& c : phone ? std::vector<GravityCase>(std::begin(kPhoneCases), std::end(kPhoneCases))
                                      : std::vector<GravityCase>(std::begin(kBoardCases), std::end(kBoardCases))) {
        SCOPED_TRACE(c.reading);
        ASSERT_TRUE(sim->set("acc.readings", c.reading));
        size_t acc_before = record("accel.log").size();
        int m = menu_mark();
        if (first) {
            open_item("- 加速度传感器", phone);
            m += 2;   /* the branch and the item menu were left on the way */
        } else {
            reopen_item("- 加速度传感器");
        }
        first = false;
        if (c.passes) {
            ASSERT_TRUE(wait_back_in_menu(m)) << sim->log("FACTORY");
            EXPECT_EQ(row(result), 2);
            /* The sensor was switched on, and off again before the item ended. */
            std::string acc = record("accel.log").substr(acc_before);
            EXPECT_EQ(acc.find("enable 1\n"), 0u) << acc;
            EXPECT_NE(acc.find("enable 0\n"), std::string::npos) << acc;
            continue;
        }
        ASSERT_TRUE(wait_shows(2, 0, "加速度传感器测试中...", WHITE)) << sim->log("FACTORY");
        /* The whole-phone instruction wraps after nine characters. */
        EXPECT_TRUE(shows(3, 0, phone ? "请手机水平、垂直和" : "请将手机沿垂直方向移动！", WHITE));
        int v[3];
        ASSERT_EQ(sscanf(c.reading, "%d,%d,%d", &v[0], &v[1], &v[2]), 3);
        char text[16];
        snprintf(text, sizeof text, "%4d", v[c.unpassed_axis]);
        uint32_t colour = !phone && c.unpassed_axis < 2 ? WHITE : GREEN;
        const int r = axis_row(phone) + c.unpassed_axis;
        ASSERT_TRUE(wait_shows(r, 5, text, colour));
        let_flips(12);
        EXPECT_FALSE(shows(r, 15, "通过！", GREEN));
        softkey(SOFT_FAIL);
        EXPECT_EQ(row(result), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Items, GravityWindow, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "WholePhone" : "Board");
                         });

TEST_F(SensorItems, WholePhoneAxesPassAtDifferentTimesAndStayPassed) {
    /* X now, then Y, Z never: X keeps its mark while the others change. */
    boot({"acc.readings = 9800,0,0", "acc.step_ms = 100000"});
    launch();
    open_item("- 加速度传感器", true);
    ASSERT_TRUE(wait_shows(5, 15, "通过！", GREEN)) << sim->log("FACTORY");
    ASSERT_TRUE(sim->set("acc.readings", "0,-9900,0"));
    ASSERT_TRUE(wait_shows(6, 15, "通过！", GREEN));
    /* A frame in which X reads 0 and still shows its pass. */
    EXPECT_TRUE(wait_screen([&](const shot::Image& img) {
        return shows(img, 5, 5, "   0", GREEN) && shows(img, 5, 15, "通过！", GREEN);
    }));
    EXPECT_FALSE(shows(7, 15, "通过！", GREEN));
    int m = menu_mark();
    ASSERT_TRUE(sim->set("acc.readings", "0,0,9750"));
    ASSERT_TRUE(wait_back_in_menu(m)) << sim->log("FACTORY");
    EXPECT_EQ(row(kGsensor + 22), 2);
}

TEST_F(SensorItems, AccelerometerThatCannotBeEnabledNeverPasses) {
    boot({"acc.enable_fail = 1", "acc.readings = 0,0,9800"});
    launch();
    open_item("- 加速度传感器");
    ASSERT_TRUE(wait_shows(2, 0, "打开传感器失败!!!", RED)) << sim->log("FACTORY");
    EXPECT_TRUE(shows(3, 0, "加速度传感器测试中...", WHITE));
    ASSERT_TRUE(logged("Set G-sensor enable error"));
    /* The axis rows move down one row and read zeros. */
    ASSERT_TRUE(wait_shows(7, 5, "   0", GREEN));
    let_flips(10);
    EXPECT_FALSE(shows(7, 15, "通过！", GREEN));
    softkey(SOFT_FAIL);
    EXPECT_EQ(row(kGsensor), 1);
}

/* ---- proximity and light ---- */

TEST_F(SensorItems, ProximityAndLightPassOnTheDefaultSensor) {
    boot();
    launch();
    int m = menu_mark();
    open_item("- 光距离传感器");
    ASSERT_TRUE(wait_back_in_menu(m + 2)) << sim->log("FACTORY");
    EXPECT_EQ(row(kAlsps), 2);
    /* Both sensors were switched on and off again. */
    std::string log = record("alsps.log");
    EXPECT_NE(log.find("light 1\nproximity 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("light 0\nproximity 0\n"), std::string::npos) << log;
}

TEST_F(SensorItems, ProximityPassesOnTheSecondDistanceEventAndLightAboveEleven) {
    boot({"alsps.period_ms = 0"});
    launch();
    open_item("- 光距离传感器");
    ASSERT_TRUE(wait_shows(3, 0, "Proximity Sensor Far", RED)) << sim->log("FACTORY");
    EXPECT_TRUE(shows(4, 0, "Light Sensor Lux:  0", RED));

    ASSERT_EQ(sim->handsim({"alsps", "lux", "11"}).status, 0);
    ASSERT_TRUE(wait_shows(4, 0, "Light Sensor Lux:  11", RED));
    ASSERT_EQ(sim->handsim({"alsps", "lux", "12"}).status, 0);
    ASSERT_TRUE(wait_shows(4, 0, "Light Sensor Lux:  12", GREEN));
    /* The first distance event shows the value but does not pass. */
    ASSERT_EQ(sim->handsim({"alsps", "distance", "0"}).status, 0);
    ASSERT_TRUE(wait_shows(3, 0, "Proximity Sensor Near", RED));
    EXPECT_EQ(count("save_result"), 0);

    int m = menu_mark();
    ASSERT_EQ(sim->handsim({"alsps", "distance", "0"}).status, 0);
    ASSERT_TRUE(wait_back_in_menu(m)) << sim->log("FACTORY");
    EXPECT_EQ(row(kAlsps), 2);
}

TEST_F(SensorItems, ProximityLightWithoutItsInputDeviceLeavesTheVerdictToTheOperator) {
    boot({"input.input_alsps.gone = 1"});
    launch();
    open_item("- 光距离传感器");
    ASSERT_TRUE(wait_shows(3, 0, "打开设备失败 >_<!", RED)) << sim->log("FACTORY");
    softkey(SOFT_FAIL);
    EXPECT_EQ(row(kAlsps), 1);
}

}  // namespace
