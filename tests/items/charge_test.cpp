/* The charger and battery item end to end, against handsim's power-supply
 * files and modem. */
#include "tests/items/itemfix.h"

using namespace itemtest;

namespace {

constexpr int kCharge = 12;

struct ChargeCase {
    const char* name;
    std::vector<std::string> scenario;
    bool passes;
    int row;              /* a row the screen shows (checked on both paths) */
    const char* text;
    uint32_t colour;
};

class ChargeItem : public ItemTest {};
class ChargeReadings : public ItemTest, public ::testing::WithParamInterface<ChargeCase> {};

/* Rows: 3 calibration, 4 battery voltage, 5 temperature, 6 charging, 7
 * charger type, 8 charger voltage, 9 current. Each case starts a handset
 * with the default readings and the case's changes. */
const ChargeCase kChargeCases[] = {
    {"Default", {}, true, 4, "电池电压:3.85V Pass", GREEN},
    {"Battery3400", {"battery.voltage = 3400"}, false, 4, "电池电压:3.40V Fail", RED},
    {"Battery3401", {"battery.voltage = 3401"}, true, 4, "电池电压:3.40V Pass", GREEN},
    {"Temp149", {"battery.temp = 149"}, false, 5, "电池温度:14.90°C Fail", RED},
    {"Temp150", {"battery.temp = 150"}, true, 5, "电池温度:15.00°C Pass", GREEN},
    {"Temp550", {"battery.temp = 550"}, true, 5, "电池温度:55.00°C Pass", GREEN},
    {"Temp551", {"battery.temp = 551"}, false, 5, "电池温度:55.10°C Fail", RED},
    {"TempNegative", {"battery.temp = -50"}, false, 5, "电池温度:-5.00°C Fail", RED},
    {"Charger4499", {"charger.voltage = 4499"}, false, 8, "充电电压:4.50V Fail", RED},
    {"Charger4500", {"charger.voltage = 4500"}, true, 8, "充电电压:4.50V Pass", GREEN},
    {"Charger5500", {"charger.voltage = 5500"}, true, 8, "充电电压:5.50V Pass", GREEN},
    {"Charger5501", {"charger.voltage = 5501"}, false, 8, "充电电压:5.50V Fail", RED},
    /* No current flowing: "full", and the charger voltage is not judged. */
    {"BatteryFull", {"battery.current = -20", "charger.voltage = 0"}, true, 6, "电池已充满", GREEN},
    {"AcCharger", {"charger.usb = 0", "charger.ac = 1"}, true, 7, "充电器类型:AC", WHITE},
    {"NoCharger", {"charger.usb = 0"}, false, 6, "当前未在充电", RED},
    /* The calibration flag is shown but takes no part in the verdict. */
    {"NotCalibrated", {"modem.battery_calibrated = 0"}, true, 3, "未校准!", RED},
    {"CalibrationQueryFails", {"modem.fault.sgmr = error"}, true, 3, "未校准!", RED},
    {"VoltageFileMissing", {"power_supply.missing = battery/real_time_voltage"}, false, 4,
     "电池电压:0.00V Fail", RED},
};

TEST_P(ChargeReadings, AreJudgedByTheirLimits) {
    const ChargeCase& c = GetParam();
    /* A failing reading on another row holds the verdict back until the
     * case's row has been looked at; then it is set right again. */
    const bool hold_temp = c.row != 5;
    std::vector<std::string> scenario = c.scenario;
    scenario.push_back(hold_temp ? "battery.temp = 0" : "battery.voltage = 0");
    boot(scenario);
    launch();
    open_item("- 充电");
    ASSERT_TRUE(wait_shows(c.row, 0, c.text, c.colour)) << sim->log("FACTORY");
    int m = menu_mark();
    ASSERT_TRUE(hold_temp ? sim->set("battery.temp", "250") : sim->set("battery.voltage", "3850"));
    if (c.passes) {
        ASSERT_TRUE(wait_back_in_menu(m)) << sim->log("FACTORY");
        EXPECT_EQ(row(kCharge), 2);
    } else {
        /* Three more passes with every other reading right. */
        int n = count("[charge_thread]: battery voltage");
        ASSERT_TRUE(logged("[charge_thread]: battery voltage", n + 3));
        softkey(SOFT_FAIL);
        EXPECT_EQ(row(kCharge), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Items, ChargeReadings, ::testing::ValuesIn(kChargeCases),
                         [](const ::testing::TestParamInfo<ChargeCase>& i) { return std::string(i.param.name); });

TEST_F(ChargeItem, ChargerScreenShowsEveryReadingWhileCharging) {
    boot({"battery.voltage = 3300"});
    launch();
    open_item("- 充电");
    ASSERT_TRUE(wait_shows(9, 0, "充电电流:450mA", WHITE)) << sim->log("FACTORY");
    shot::Image img = screen();
    EXPECT_TRUE(shows(img, 3, 0, "已校准!", GREEN));
    EXPECT_TRUE(shows(img, 4, 0, "电池电压:3.30V Fail", RED));
    EXPECT_TRUE(shows(img, 5, 0, "电池温度:25.00°C Pass", GREEN));
    EXPECT_TRUE(shows(img, 6, 0, "当前正在充电...", GREEN));
    EXPECT_TRUE(shows(img, 7, 0, "充电器类型:USB", WHITE));
    EXPECT_TRUE(shows(img, 8, 0, "充电电压:5.00V Pass", GREEN));
    softkey(SOFT_BACK);
    EXPECT_EQ(row(kCharge), 0);
}

}  // namespace
