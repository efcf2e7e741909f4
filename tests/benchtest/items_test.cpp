/* items_test.cpp -- benchtest's items end to end against handsim: how each
 * records its result and how it differs from hwcheck's item. */
#include <string>
#include <vector>

#include "tests/benchtest/benchfix.h"

namespace benchfix {
namespace {

// Runs single items of the handset test program against a simulated phone and checks what each
// leaves behind: the picture, the log, the simulator's own records and the stored result. A test
// sets the scenario with boot(), starts the program with launch(), goes to an item, presses the
// camera key to pass or the power key to fail, and reads row() once the item page is back. In the
// database 1 is a pass, 0 a fail and 2 untested, so a 2 after an item means it recorded nothing.
// Tests with a table of cases call TearDown() at the end of each pass so that the next boot()
// begins from a clean phone.
class Items : public BenchTest {
  protected:
    /* From the start page: the item page, then item n. */
    void open(int n) {
        open_item_page();
        // The first argument is the line selected now. It is 0 only on a freshly opened item page;
        // the selection stays on an item after it returns, so a second item in the same test goes
        // through choose_line() with the previous item's number.
        choose_line(0, n);
    }
};

TEST_F(Items, ScreenColoursBlackFirstAdvancedByKey) {
    boot();
    launch();
    open(0);
    const uint32_t colours[] = {0, WHITE, RED, GREEN, shot::rgb(0, 0, 255)};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        // The log count tells the colours apart: wait number i + 1 means colour i is up. The fifth
        // colour has no such wait and goes straight to the verdict, so it is recognised by that
        // instead.
        if (i < 4) ASSERT_TRUE(logged("eng_wait_any_key", i + 1));
        else ASSERT_TRUE(wait_verdict(0));
        auto img = screen();
        // Sampled 100 pixels below the middle, clear of the prompt drawn at mid-height, and with
        // no tolerance.
        EXPECT_TRUE(shot::near(img.at(5, img.height / 2 + 100), colours[i], 0));
        // The prompt is white on every colour, so on the white page there is nothing to match.
        if (colours[i] != WHITE) {
            EXPECT_TRUE(shows(img, img.width / 2 - 140, img.height / 2, "Press any key to continue", WHITE));
        }
        if (i < 4) key(K_DOWN);
    }
    /* Hints on the last colour only; the power key fails it. */
    auto img = screen();
    EXPECT_TRUE(shows(img, 10, img.height - 30, "通过: 相机键", GREEN));
    EXPECT_TRUE(shows(img, img.width - 240, img.height - 30, "失败: 电源键", RED));
    key(K_POWER);
    ASSERT_TRUE(wait_item_page());
    EXPECT_EQ(row("屏幕"), 0);
}

TEST_F(Items, KeysCameraCountsAsAKeyUntilAllSevenArePressed) {
    boot();
    launch();
    open(11);
    ASSERT_TRUE(logged("eng_key_start: start"));
    /* The camera key first: a key, not a verdict; the same key twice counts once. */
    key(K_CAMERA);
    key(K_CAMERA);
    // With the camera key these make six different keys out of seven; 172, the home key, is held
    // back.
    for (int k : {114, 115, 116, 139, 158}) key(k);
    // 158 was sent last, so once it is logged the earlier keys have been handled too and the
    // picture can be read.
    ASSERT_TRUE(logged("[eng_key_start]:key = 158"));
    auto img = screen();
    EXPECT_TRUE(shows(img, 60, 200 + 40 * 6, "相机键", GREEN));
    EXPECT_TRUE(shows(img, 60, 200 + 40 * 5, "主页键", RED));
    // Two camera presses so far and still no verdict: the handler has not run and the row keeps
    // its initial 2.
    EXPECT_EQ(count("eng_handle_result: is go in"), 0);
    EXPECT_EQ(row("按键"), 2);
    // The seventh key completes the set; only from here on does the camera key mean pass.
    key(172);
    ASSERT_TRUE(wait_verdict(11));
    EXPECT_TRUE(shows(screen(), 60, 200 + 40 * 5, "主页键", GREEN));
    key(K_CAMERA);
    ASSERT_TRUE(wait_item_page());
    EXPECT_EQ(row("按键"), 1);
}

TEST_F(Items, SimStateTwoShowsFailButTheOperatorDecides) {
    /* One query per channel, no retries; hwcheck would accept state 2. */
    boot({"modem.sim2.state = 2"});
    launch();
    ASSERT_TRUE(logged("AT+CGMR", 1, 30) || true);
    open(18);
    ASSERT_TRUE(wait_verdict(18));
    EXPECT_TRUE(logged("get sim0, state=0"));
    EXPECT_TRUE(logged("get sim1, state=2"));
    auto img = screen();
    EXPECT_TRUE(shows(img, 50, img.height / 4, "检测SIM卡1", WHITE));
    EXPECT_TRUE(shows(img, 220, img.height / 4, "成功", GREEN));
    EXPECT_TRUE(shows(img, 220, img.height / 4 + 80, "失败", RED));
    auto modem = sim->handsim({"modem-log"});
    int queries = 0;
    // Stepping on by one character keeps find() from returning the same match for ever.
    for (size_t at = 0; (at = modem.out.find("AT+EUICC?", at)) != std::string::npos; at++) queries++;
    // One query for each of the two SIMs; a retry for the one that reported state 2 would make it
    // three.
    EXPECT_EQ(queries, 2) << modem.out;
    key(K_CAMERA);
    ASSERT_TRUE(wait_item_page());
    // The screen said 失败 for the second SIM, yet the pass key is what gets stored.
    EXPECT_EQ(row("SIM卡"), 1);
}

TEST_F(Items, VersionPageRecordsNothing) {
    boot();
    // The properties go in after boot(), which sets up the simulated file system, and before
    // launch(), so that the program finds them when it starts.
    ASSERT_TRUE(sim->write_file("/dev/__properties__/ro.build.version.release", "4.4.2"));
    ASSERT_TRUE(sim->write_file("/dev/__properties__/ro.build.description",
                                "vtrx_phone-user 4.4.2 KOT49H 20261221 release-keys"));
    launch();
    start_page(3);
    // Items are numbered 0 to 19; 20 is the number under which pages that belong to no item wait
    // for a key.
    ASSERT_TRUE(wait_verdict(20));
    auto img = screen();
    EXPECT_TRUE(shows(img, 10, img.height / 2 - 250, "Android 4.4.2", GREEN));
    /* 50 characters: cut after 29, the rest 30 pixels lower. */
    EXPECT_TRUE(shows(img, 10, img.height / 2 - 220, "vtrx_phone-user 4.4.2 KOT49H ", GREEN));
    EXPECT_TRUE(shows(img, 10, img.height / 2 - 190, "20261221 release-keys", GREEN));
    // The whole table is compared, since the camera key would store a pass on an item's page and
    // must change no row here.
    auto before = rows();
    key(K_CAMERA);
    ASSERT_TRUE(wait_start_page());
    EXPECT_EQ(rows(), before);
}

TEST_F(Items, MemoryCardRecordsByItselfWithoutAKey) {
    struct {
        const char* name;
        std::vector<std::string> scenario;
        bool blocker;       /* a directory on the card where the test file goes */
        int result;
        int y_from_middle;  /* the line that says it */
        const char* text;
        uint32_t colour;
        const char* premount = nullptr;   /* the card is mounted here before the item */
    } cases[] = {
        {"card", {}, false, 1, -50, "Pass: SD Card", GREEN},
        {"no blocks", {"sdcard.fs.total_kb = 0", "sdcard.fs.free_kb = 0"}, false, 0, -100,
         "Fail: SD Card", RED},
        {"file cannot be written", {}, true, 0, -50, "Fail: SD Card", RED},
        /* The empty mount point has the internal storage's blocks: no card. */
        {"no card", {"sdcard.partition = none"}, false, 0, -100, "Fail: SD Card", RED},
        {"card mounted elsewhere", {}, false, 0, -100, "Fail: SD Card", RED, "/mnt/media"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        /* The verdict stays on the screen for a second before the item page
         * comes back: it is read from the display's history afterwards. */
        std::vector<std::string> scenario = c.scenario;
        scenario.push_back("fb.history = 4");
        boot(scenario, 1);
        if (c.blocker) {
            ASSERT_TRUE(sim->write_file("/.handsim/card/test.txt/keep", "x"));
        }
        if (c.premount) {
            ASSERT_TRUE(sim->write_file(std::string(c.premount) + "/.keep", ""));
            auto r = sim->run({sim->path("/system/bin/mount"), "-t", "vfat", "/dev/block/mmcblk1p1", c.premount});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        launch();
        open(6);
        ASSERT_TRUE(wait_item_page()) << sim->log("BENCHTEST");
        EXPECT_EQ(row("存储卡"), c.result);
        long end = item_end_pan();
        ASSERT_GE(end, 1) << "the item's pages were not kept";
        shot::Image img = screen_of_pan(end);
        EXPECT_TRUE(shows(img, img.width / 2 - 50, img.height / 2 + c.y_from_middle, c.text, c.colour));
        EXPECT_EQ(count("waiting for item [6]"), 0);
        std::string tools = sim->read_file("/.handsim/tools.log");
        EXPECT_NE(tools.find("mount -t vfat " + sim->path("/dev/block/mmcblk1p1") + " " + sim->path("/sdcard")),
                  std::string::npos) << tools;
        EXPECT_EQ(tools.find("mmcblk1p4"), std::string::npos);  /* no second partition */
        EXPECT_NE(tools.find("umount " + sim->path("/sdcard")), std::string::npos);
        if (!c.blocker) {
            EXPECT_FALSE(sim->exists("/sdcard/test.txt"));
            EXPECT_FALSE(sim->exists("/.handsim/card/test.txt"));
        }
        if (c.premount || c.scenario == std::vector<std::string>{"sdcard.partition = none"}) {
            EXPECT_NE(sim->log("BENCHTEST").find("eng_sdtest_start: /sdcard is not mounted"), std::string::npos);
        }
        TearDown();
    }
}

TEST_F(Items, TouchDrawsRawPanelPointsAndTheOperatorJudges) {
    /* The panel reports twice the screen's resolution: the item does not scale. */
    boot({"touch.name = focaltech_ts", "touch.x_max = 959", "touch.y_max = 1707"});
    launch();
    open(3);
    ASSERT_TRUE(wait_verdict(3));
    auto img = screen();
    // On the 480-pixel screen the title starts at (120 - 25) / 2 = 47, rounded down.
    EXPECT_TRUE(shows(img, (img.width / 4 - 25) / 2, 40, "Vantorix TouchScreen Test", WHITE));
    // On a 480x854 screen the line falls 804 rows over 430 columns. Row 130 is 80 rows down, and
    // 80 * 430 / 804 is 42.8, which lands in column 42.
    EXPECT_TRUE(shot::near(img.at(42, 130), shot::rgb(0, 0, 255), 0));  /* on the line (0,50)-(W-50,H) */
    ASSERT_EQ(sim->handsim({"touch", "50,100", "100,100"}).status, 0);
    /* Screen (50,100) and (100,100) arrive as (100,200) and (200,200): a green stroke between those. */
    EXPECT_TRUE(wait_screen([](const shot::Image& s) {
        // Both ends and the middle of the stroke, so that two separate dots would not be enough.
        return shot::near(s.at(100, 200), GREEN, 0) && shot::near(s.at(150, 200), GREEN, 0) &&
               shot::near(s.at(200, 200), GREEN, 0);
    }));
    // The middle of the stroke as it would lie if the item scaled panel points to the screen; it
    // has to stay unpainted.
    EXPECT_FALSE(shot::near(screen().at(75, 100), GREEN, 0));
    // Drawing alone records nothing; the row changes with the operator's key.
    EXPECT_EQ(row("触摸屏"), 2);
    key(K_CAMERA);
    ASSERT_TRUE(wait_item_page());
    EXPECT_EQ(row("触摸屏"), 1);
}

TEST_F(Items, TouchWithoutItsPanelRecordsFailFirst) {
    boot();  /* the panel is named "input_tp" */
    launch();
    open(3);
    ASSERT_TRUE(wait_verdict(3));
    // Read while the item is still waiting for a key, so this 0 was stored by the item itself. The
    // camera key then overwrites it with 1.
    EXPECT_EQ(row("触摸屏"), 0);
    EXPECT_TRUE(logged("eng_tp_start: fd=-1"));
    key(K_CAMERA);
    ASSERT_TRUE(wait_item_page());
    EXPECT_EQ(row("触摸屏"), 1);
}

TEST_F(Items, VibratorRunsHalfAsLongAndTheOperatorJudges) {
    struct {
        int verdict_key;
        int result;
    } cases[] = {{K_CAMERA, 1}, {K_POWER, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.verdict_key);
        boot();
        launch();
        open(1);
        ASSERT_TRUE(wait_verdict(1));
        auto img = screen();
        EXPECT_TRUE(shows(img, img.width / 2 - 50, img.height / 2, "VIB: Finish", GREEN));
        auto w = sim->handsim({"writes", "/sys/class/timed_output/vibrator/enable"});
        // The whole output is compared, so a second write to the vibrator would fail this as well.
        EXPECT_EQ(w.out, "1500\n");  /* hwcheck runs it for 3000 ms */
        key(c.verdict_key);
        ASSERT_TRUE(wait_item_page());
        EXPECT_EQ(row("震动"), c.result);
        TearDown();
    }
}

TEST_F(Items, BacklightBlinksThreeTimesThenFinishes) {
    boot({"backlight.lcd_max = 200", "backlight.key_max = 100"});
    launch();
    open(2);
    ASSERT_TRUE(wait_verdict(2));
    /* Off and back to the maxima three times (hwcheck steps down in halves). */
    ASSERT_TRUE(wait_screen([&](const shot::Image& s) {
        return shows(s, s.width / 2 - 50, s.height / 2, "Pass: Finish", GREEN);
    }, 60));
    // The write lists are compared in full and are complete only once the finish text is up, hence
    // the wait above.
    EXPECT_EQ(sim->handsim({"writes", "/sys/class/backlight/vtrx_backlight/brightness"}).out,
              "0\n200\n0\n200\n0\n200\n");
    EXPECT_EQ(sim->handsim({"writes", "/sys/class/leds/keyboard-backlight/brightness"}).out, "0\n100\n0\n100\n0\n100\n");
    key(K_POWER);
    ASSERT_TRUE(wait_item_page());
    EXPECT_EQ(row("背光"), 0);
}

TEST_F(Items, CamerasRecordTheOperatorsKey) {
    boot();
    launch();
    open(10);
    ASSERT_TRUE(wait_verdict(10));
    key(K_CAMERA);
    ASSERT_TRUE(wait_item_page());
    EXPECT_EQ(row("后置摄像头"), 1);
    /* The flash went on for the preview and off after the verdict, before
     * the camera closed (hwcheck leaves it on). */
    auto cam = sim->handsim({"camera"}).out;
    // The leading newline ties each match to the start of a line in the camera log. A missing
    // "flash 2" gives npos, the largest value, and so fails the comparison with off below.
    size_t on = cam.find("\nflash 2"), off = cam.find("\nflash 0"), close = cam.find("\nclose");
    ASSERT_NE(off, std::string::npos) << cam;
    EXPECT_LT(on, off) << cam;
    EXPECT_LT(off, close) << cam;
    // The selection is still on item 10, the rear camera, so the move to the front camera starts
    // there.
    choose_line(10, 9);
    ASSERT_TRUE(wait_verdict(9));
    key(K_POWER);
    ASSERT_TRUE(wait_item_page());
    EXPECT_EQ(row("前置摄像头"), 0);
}

TEST_F(Items, CamerasWithoutALibraryRecordNothing) {
    boot({"camera.library = missing"});
    launch();
    open(9);
    ASSERT_TRUE(wait_item_page());
    choose_line(9, 10);
    ASSERT_TRUE(wait_item_page());
    // Both items came back without a key and left their rows untested, rather than counting a
    // missing library as a fail.
    EXPECT_EQ(row("前置摄像头"), 2);
    EXPECT_EQ(row("后置摄像头"), 2);
    EXPECT_TRUE(logged("eng_fcamera_start fail dlopen"));
    EXPECT_TRUE(logged("eng_bcamera_start fail dlopen"));
    EXPECT_EQ(count("waiting for item [9]") + count("waiting for item [10]"), 0);
}


// The window applies to each axis by size, whatever the sign: 965 to 1083 milli-g passes, 964 and
// 1084 do not. The cases sit on both edges, and each key is the opposite of the expected result
// except in the last.
TEST_F(Items, AccelerometerWindowDecidesOverTheKey) {
    struct {
        const char* readings;  /* one reading, milli-g */
        int key;
        int result;
    } cases[] = {
        {"965,-1083,1000", K_POWER, 1},   /* all three in the window: the fail key is replaced */
        {"964,1000,1000", K_CAMERA, 0},   /* X never passed: the pass key still records 0 */
        {"1000,-1084,1000", K_CAMERA, 0},
        {"-965,1083,-1000", K_CAMERA, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.readings);
        boot({std::string("lis3dh.readings = ") + c.readings});
        launch();
        open(7);
        ASSERT_TRUE(wait_verdict(7));
        // Waits for a second evaluated reading before the key, so that the sensor has had its say
        // when the item ends.
        ASSERT_TRUE(logged("eng_gsensortest_show:x_pass=", 2));
        key(c.key);
        ASSERT_TRUE(wait_item_page());
        EXPECT_EQ(row("加速度传感器"), c.result);
        /* Operator first, then the automatic verdict. */
        std::string log = sim->log("BENCHTEST");
        // The first and last match differ only if the handler ran at least twice; the later call
        // is the one whose result stays in the row.
        size_t first = log.find("eng_handle_result: is go in"), second = log.rfind("eng_handle_result: is go in");
        ASSERT_NE(first, second) << log;
        EXPECT_NE(log.find("Open /dev/lis3dh_acc"), std::string::npos);
        TearDown();
    }
}

// The camera key is pressed in both cases, yet 29 lux stores 0 and 30 lux stores 1. The proximity
// line stays red throughout and does not hold back the pass.
TEST_F(Items, ProximityLightPassesOnLightAloneAboveTwentyNine) {
    struct {
        const char* lux;
        int result;
        uint32_t colour;
    } cases[] = {{"29", 0, RED}, {"30", 1, GREEN}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.lux);
        /* No distance report at all: the proximity sensor never triggers. */
        boot({std::string("alsps.lux = ") + c.lux, "alsps.distance = ", "alsps.period_ms = 100"});
        launch();
        open(8);
        ASSERT_TRUE(wait_verdict(8));
        const std::string line = std::string("Light Sensor Lux is ") + c.lux;
        ASSERT_TRUE(wait_screen([&](const shot::Image& s) {
            return shows(s, s.width / 2 - 100, s.height / 2 - 30, line, c.colour);
        }));
        auto img = screen();
        EXPECT_TRUE(shows(img, img.width / 2 - 100, img.height / 2, "Proximity Sensor Far", RED));
        key(K_CAMERA);
        ASSERT_TRUE(wait_item_page());
        EXPECT_EQ(row("光距离传感器"), c.result);
        std::string alsps = sim->read_file("/.handsim/alsps.log");
        // The light sensor must be switched on for the item and off again afterwards.
        EXPECT_NE(alsps.find("light 1"), std::string::npos) << alsps;
        EXPECT_NE(alsps.find("light 0"), std::string::npos) << alsps;
        TearDown();
    }
}

TEST_F(Items, ChargerShowsReadingsAndOnlyTheOperatorDecides) {
    /* A battery hwcheck would fail (below 3400 mV) and a charging current. */
    boot({"battery.voltage = 3000", "battery.current = 450"});
    launch();
    open(12);
    ASSERT_TRUE(wait_verdict(12));
    ASSERT_TRUE(wait_screen([&](const shot::Image& s) {
        const int x = s.width / 2 - 160, h2 = s.height / 2;
        return shows(s, x, h2 - 30, "Batter Voltage: 3.00 V", WHITE) && shows(s, x, h2 - 60, "BatCal: Yes", WHITE) &&
               shows(s, x, h2, "Charging: YES", WHITE) && shows(s, x, h2 + 30, "Charger Type: USB", WHITE) &&
               shows(s, x, h2 + 60, "Charger Voltage: 5.00 V", WHITE) &&
               shows(s, x, h2 + 90, "Charging Current: 450mA", WHITE);
    }));
    key(K_CAMERA);
    ASSERT_TRUE(wait_item_page());
    EXPECT_EQ(row("充电"), 1);
    /* The calibration query ends in a carriage return of its own. */
    auto modem = sim->handsim({"modem-log"}).out;
    EXPECT_NE(modem.find("AT+SGMR=0,0,4"), std::string::npos) << modem;
    /* benchtest's own reading lines: voltages in volts too, both online
     * files under "usbin" (USB online 1, AC 0); none of hwcheck's. The
     * buffer holds the file's line end, so each line goes on after it. */
    for (const char* line : {"charge_get_batvol: buffer=3000", "; voltage=3000; vol=3.000000",
                             "charge_get_chrvol: buffer=5000", "; voltage=5000; vol=5.000000", "; usbin=1;",
                             "; usbin=0;"})
        EXPECT_GE(count(line), 1) << line << "\n" << sim->log("BENCHTEST");
    for (const char* line : {"[charge_get_batvol]: buffer=", "acin="})
        EXPECT_EQ(count(line), 0) << line;
}


// The limit lies between the first two cases: -105 passes and -106 fails. Without a headset even
// the stronger -60 leaves the row at 2.
TEST_F(Items, FmRecordsBySignalAndNothingWithoutAHeadset) {
    struct {
        const char* headset;
        const char* rssi;
        int result;
    } cases[] = {{"1", "-105", 1}, {"1", "-106", 0}, {"0", "-60", 2}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.headset) + " " + c.rssi);
        boot({std::string("headset.state = ") + c.headset, std::string("fm.rssi = ") + c.rssi});
        launch();
        open(14);
        ASSERT_TRUE(wait_item_page());  /* no key is awaited */
        EXPECT_EQ(row("收音机"), c.result);
        if (c.result == 2) EXPECT_TRUE(logged("headset out"));
        else EXPECT_TRUE(logged("FM get freq = 878"));
        EXPECT_EQ(count("waiting for item [14]"), 0);
        TearDown();
    }
}

TEST_F(Items, HeadsetLoopStartsOnlyAfterTheKey) {
    boot({"headset.state = 1"});
    launch();
    open(13);
    ASSERT_TRUE(wait_verdict(13));
    ASSERT_TRUE(wait_screen([&](const shot::Image& s) {
        return shows(s, s.width / 2 - 50, s.height / 2 - 50, "HEADSET IN", GREEN) &&
               shows(s, s.width / 2 - 100, s.height / 2, "HEADSET_KEY NOT PRESS", RED);
    }));
    // The headset is in but its key has not been pressed, so no loop command may have reached the
    // modem yet.
    EXPECT_EQ(sim->handsim({"modem-log"}).out.find("AT+SPVLOOP=1"), std::string::npos);
    ASSERT_EQ(sim->handsim({"headset-key", "226"}).status, 0);
    ASSERT_TRUE(logged("eng_headsettest_loopback: start loopback"));
    EXPECT_TRUE(wait_screen([&](const shot::Image& s) {
        return shows(s, s.width / 2 - 100, s.height / 2 + 50, "Headset Loopback Start", WHITE);
    }));
    EXPECT_NE(sim->handsim({"modem-log"}).out.find("AT+SPVLOOP=1,2,8,2,3,0"), std::string::npos);
    key(K_POWER);
    ASSERT_TRUE(wait_item_page());
    EXPECT_EQ(row("耳机"), 0);
    // The verdict must also end the loopback that the headset key started.
    EXPECT_TRUE(logged("eng_headsettest_loopback: EXIT"));
}

TEST_F(Items, LoopbackAlternatesByTimeReceiverFirst) {
    boot();
    launch();
    open(4);
    ASSERT_TRUE(wait_verdict(4));
    /* 50 passes of 100 ms: the loudspeaker after 5 s of handset time. */
    auto r = sim->handsim({"modem-log", "--wait", "AT+SPVLOOP=1,1,8,2,3,0", "--timeout", "20"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string log = sim->handsim({"modem-log"}).out;
    // The second number of the command selects the path, 0 for the receiver and 1 for the
    // loudspeaker; find() gives the first use of each.
    size_t receiver = log.find("AT+SPVLOOP=1,0,8,2,3,0"), speaker = log.find("AT+SPVLOOP=1,1,8,2,3,0");
    ASSERT_NE(receiver, std::string::npos) << log;
    EXPECT_LT(receiver, speaker);
    EXPECT_TRUE(logged("audio at_cmd_audio_loop enable:1,mode:0"));
    key(K_CAMERA);
    ASSERT_TRUE(wait_item_page());
    EXPECT_EQ(row("手机回路"), 1);
}

TEST_F(Items, ReceiverUsesMixerControl89) {
    boot();
    launch();
    open(19);
    ASSERT_TRUE(wait_verdict(19));
    ASSERT_TRUE(logged("eng_test_playback: OK"));
    key(K_POWER);
    ASSERT_TRUE(wait_item_page());
    EXPECT_EQ(row("听筒"), 0);
    std::string tools = sim->read_file("/.handsim/tools.log");
    // The control is set to 1 for playback and back to 0. The leading space keeps a longer number
    // ending in 89 from matching.
    EXPECT_NE(tools.find(" 89 1"), std::string::npos) << tools;
    EXPECT_NE(tools.find(" 89 0"), std::string::npos) << tools;
    EXPECT_EQ(tools.find(" 90 1"), std::string::npos) << tools;
}

TEST_F(Items, PlaybackThatNeverEndsFailsThePass) {
    /* tinyplay hangs and ignores SIGTERM: stopped at the tools' bound, and
     * the operator's pass is replaced by a failure. */
    boot({"tool.tinyplay.hang = *"});
    launch();
    open(19);
    ASSERT_TRUE(wait_verdict(19));
    /* The command with the hanging tinyplay has begun. */
    auto routed = sim->handsim({"audio-log", "--wait", "tinymix -D 1 89 1", "--timeout", "20"});
    ASSERT_EQ(routed.status, 0) << routed.out;
    key(K_CAMERA);
    ASSERT_TRUE(wait_item_page(30));
    EXPECT_TRUE(logged("eng_test_playback: Error: still running after 30 s, stopped")) << sim->log("BENCHTEST");
    EXPECT_TRUE(logged("eng_receivertest_show: the playback was killed, the item fails"));
    EXPECT_EQ(row("听筒"), 0);
}

TEST_F(Items, WifiShowsTheStartUpScan) {
    struct {
        const char* driver_fail;
        int result;
        const char* log;
    } cases[] = {{"0", 1, "MMI wifi in eng_wifi_show"}, {"1", 0, "MMI wifi: system fun error!"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.driver_fail);
        boot({std::string("wifi.driver_fail = ") + c.driver_fail});
        launch();
        // The item shows the result of the scan made at start-up, so that scan has to be over
        // before the item is opened.
        ASSERT_TRUE(logged("eng_wifi_pre_start End", 1, 30));
        open(15);
        ASSERT_TRUE(wait_item_page());
        EXPECT_EQ(row("无线网络"), c.result);
        EXPECT_TRUE(logged(c.log));
        TearDown();
    }
}

TEST_F(Items, WifiHeaderFieldsStepEvenlyAndNetworksWrap) {
    /* Rows: the MAC line, wpa_cli's "Selected interface" line, the column
     * header (third row, red), then the networks (blue, green, red). A
     * network's name goes 50 pixels below its row, under the next row's
     * line: only texts nothing else is drawn over are looked at. */
    boot({"fb.history = 16"});
    launch();
    ASSERT_TRUE(logged("eng_wifi_pre_start End", 1, 30));
    long first = pans();
    open(15);
    shot::Image page;
    const auto network_drawn = [&](const shot::Image& img) {
        return shows(img, img.width / 2 - 230 + 340, img.height / 2 - 120, "-47", BLUE);
    };
    ASSERT_TRUE(wait_pan_page(first, network_drawn, &page)) << sim->log("BENCHTEST");
    const int x = page.width / 2 - 230, header = page.height / 2 - 180;
    const char* fields[] = {"bssid", "freq", "signal", "ssid"};
    for (int i = 0; i < 4; i++) EXPECT_TRUE(shows(page, x + 120 * i, header, fields[i], RED)) << fields[i];
    /* The last network's name, past its skipped flags, on the line below its row. */
    ASSERT_TRUE(wait_item_page());
    shot::Image last = screen_of_pan(item_end_pan());
    EXPECT_TRUE(shows(last, x, last.height / 2 + 50, "Lab-5G", RED));
}

TEST_F(Items, WifiScanStillRunningAfterSevenSecondsTimesOut) {
    /* The start-up scan hangs in wpa_cli scan until released. At a time
     * scale of 2 the tools' 30 s bound lies 11 real seconds after the
     * item's 7 s time-out, so the scan is released, not killed (at 20 the
     * bound came 1.2 real seconds after it, and a slow sanitized run was
     * killed first and the second choice failed). */
    boot({"wifi.scan_delay_s = 600"}, 2);
    launch();
    open(15);
    ASSERT_TRUE(wait_item_page()) << sim->log("BENCHTEST");
    EXPECT_TRUE(logged("MMI wifi: system fun time out!"));
    EXPECT_EQ(row("无线网络"), 0);
    EXPECT_EQ(count("MMI wifi in eng_wifi_show"), 0);
    /* Chosen again once the scan is through, the item passes. */
    ASSERT_EQ(sim->handsim({"set", "wifi.scan_delay_s", "0"}).status, 0);
    ASSERT_TRUE(logged("eng_wifi_pre_start End", 1, 30));
    choose_line(15, 15);
    ASSERT_TRUE(wait_item_page());
    EXPECT_EQ(row("无线网络"), 1);
}

}  // namespace
}  // namespace benchfix
