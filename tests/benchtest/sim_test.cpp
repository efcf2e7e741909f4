/* sim_test.cpp -- benchtest's driver end to end against handsim. */
#include <string>

#include "tests/benchtest/benchfix.h"

namespace benchfix {
namespace {

class Driver : public BenchTest {
  protected:
    /* Opens the results page from the start page and checks every item's
     * line: its name and word, in colour. */
    void expect_results_page(const char* word, uint32_t colour) {
        start_page(2);
        ASSERT_TRUE(wait_verdict(20));
        shot::Image img = screen();
        for (int j = 0; j < 20; j++)
            EXPECT_TRUE(shows(img, 10, 30 * (j + 1), std::string(kNames[j]) + " " + word, colour)) << j;
    }
};

/* The item page line i: name, spaces up to byte 29, then the letter. */
std::string page_line(int i, char letter) {
    std::string name = gb(kNames[i]);
    return name + std::string(29 - name.size(), ' ') + letter;
}

int line_mismatch(const shot::Image& img, int row, const std::string& gb_text, uint32_t fg) {
    return strip_mismatches(img, 0, 30 * (row + 1) - 1, gb_text, fg);
}

TEST_F(Driver, FreshDatabaseWritesTwoForEveryNameAndShowsUntested) {
    boot();
    launch();
    /* Every name written as its GB2312 bytes, with 2. */
    auto rows = this->rows();
    ASSERT_EQ(rows.size(), 20u);
    for (const char* n : kNames) EXPECT_EQ(rows[gb(n)], 2) << n;

    /* Item page: header, 20 lines with "P", the way back; line 0 selected. */
    open_item_page();
    shot::Image img;
    ASSERT_TRUE(wait_screen([&](const shot::Image& s) {
        img = s;
        return line_mismatch(s, 21, gb("返回上级菜单"), MENU_BLUE) == 0;
    }));
    EXPECT_EQ(line_mismatch(img, 0, gb("手机测试"), MENU_BLUE), 0);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(line_mismatch(img, i + 1, page_line(i, 'P'), i == 0 ? WHITE : MENU_BLUE), 0) << i;
    EXPECT_EQ(line_mismatch(img, 21, gb("返回上级菜单"), MENU_BLUE), 0);

    /* Up wraps to the way back; the start page again, then the results page. */
    key(K_UP);
    key(K_POWER);
    ASSERT_TRUE(wait_start_page());
    ASSERT_NO_FATAL_FAILURE(expect_results_page("未测试", WHITE));
}

TEST_F(Driver, PowerKeyFailsAnItemAndTheFullTestFails) {
    boot({"fb.history = 16"});
    launch();
    open_item_page();
    choose_line(0, 18);  /* SIM卡 */
    ASSERT_TRUE(wait_verdict(18));
    key(K_POWER);
    ASSERT_TRUE(wait_item_page());
    EXPECT_EQ(row("SIM卡"), 0);
    /* The item page comes back on the line chosen last from its first
     * frame: no kept page since the item's last one shows line 0 selected. */
    const long end = item_end_pan(), newest = pans();
    ASSERT_GE(end, 1) << "the item's pages were not kept";
    ASSERT_GT(newest, end);
    for (long n = end + 1; n <= newest; n++) {
        shot::Image page = screen_of_pan(n);
        ASSERT_GT(page.width, 0) << "pan " << n << " not kept";
        EXPECT_EQ(line_mismatch(page, 1, page_line(0, 'P'), MENU_BLUE), 0) << "pan " << n << ": line 0 selected";
        EXPECT_EQ(line_mismatch(page, 19, page_line(18, 'F'), WHITE), 0) << "pan " << n;
    }
    shot::Image img;
    ASSERT_TRUE(wait_screen([&](const shot::Image& s) {
        img = s;
        return line_mismatch(s, 19, page_line(18, 'F'), WHITE) == 0;  /* still selected */
    }));
    EXPECT_EQ(line_mismatch(img, 18, page_line(17, 'P'), MENU_BLUE), 0);

    /* Results page: red "失败" for it, white "未测试" for the others. */
    choose_line(18, 20);
    ASSERT_TRUE(wait_start_page());
    start_page(2);
    ASSERT_TRUE(wait_verdict(20));
    img = screen();
    EXPECT_TRUE(shows(img, 10, 30 * 19, "SIM卡 失败", RED));
    EXPECT_TRUE(shows(img, 10, 30 * 18, "GPS定位 未测试", WHITE));
    key(K_CAMERA);  /* either key leaves it, recording nothing */
    ASSERT_TRUE(wait_start_page());
    EXPECT_EQ(row("SIM卡"), 0);

    /* The full test with that item failed again by the operator. */
    auto op = sim->run({HW_BIN_DIR "/hwoperator", "benchtest", sim->root(), "--fail", "18", "--timeout", "60"},
                       120000);
    EXPECT_EQ(op.status, 1) << op.out << op.err;
    EXPECT_NE(op.out.find("MMI full Phone test FAIL"), std::string::npos) << op.out;
    img = screen();
    EXPECT_TRUE(shows(img, img.width / 2 - 100, img.height / 2, "MMI full Phone test FAIL", RED));
    EXPECT_EQ(row("SIM卡"), 0);
    EXPECT_EQ(row("屏幕"), 1);

    /* Power-off with a 0 among the results: "result" = 0. */
    resync();
    key(K_CAMERA);
    ASSERT_TRUE(wait_start_page());
    start_page(4);
    EXPECT_EQ(prog->wait(30000), 0);
    EXPECT_EQ(row("result"), 0);
}

TEST_F(Driver, ScriptedOperatorPassesAllTwenty) {
    boot();
    launch();
    auto op = sim->run({HW_BIN_DIR "/hwoperator", "benchtest", sim->root(), "--timeout", "60"},
                       120000);
    EXPECT_EQ(op.status, 0) << op.out << op.err;
    EXPECT_NE(op.out.find("MMI full Phone test PASS"), std::string::npos) << op.out;
    auto img = screen();
    EXPECT_TRUE(shows(img, img.width / 2 - 100, img.height / 2, "MMI full Phone test PASS", GREEN));
    for (const char* n : kNames) EXPECT_EQ(row(n), 1) << n;

    /* Either key leaves the verdict; the results page then says 成功 in green. */
    resync();
    key(K_POWER);
    ASSERT_TRUE(wait_start_page());
    ASSERT_NO_FATAL_FAILURE(expect_results_page("成功", GREEN));
}

/* Every item of the full test, those that run shell commands included (the
 * Wi-Fi, Bluetooth and GPS start-up, the Wi-Fi and FM items), passes on a
 * root a shell would split, and nothing beside the root changes. */
TEST_F(Driver, FullTestPassesOnARootOfAnyName) {
    root_name = simtest::kShellHostileRootName;
    boot();
    simtest::Decoy decoy;
    ASSERT_TRUE(decoy.plant(*sim));
    launch();
    auto op = sim->run({HW_BIN_DIR "/hwoperator", "benchtest", sim->root(), "--timeout", "60"}, 120000);
    EXPECT_EQ(op.status, 0) << op.out << op.err;
    for (const char* n : kNames) EXPECT_EQ(row(n), 1) << n;
    EXPECT_EQ(decoy.harm(), "");
}

TEST_F(Driver, WithoutADatabaseThePagesStillRun) {
    boot();
    /* A file where the database's directory should be: nothing opens. */
    simtest::remove_tree(sim->path("/productinfo"));
    ASSERT_TRUE(sim->write_file("/productinfo", "not a directory"));
    launch();
    EXPECT_TRUE(logged("Fail to eng_sqlite_create."));
    resync();  /* no install: the page's lines were never logged */
    open_item_page();
    shot::Image img;
    ASSERT_TRUE(wait_screen([&](const shot::Image& s) {
        img = s;
        return line_mismatch(s, 21, gb("返回上级菜单"), MENU_BLUE) == 0;
    }));
    /* No row reads as 0x7FFFFFFF: "P" here, "失败" on the results page. */
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(line_mismatch(img, i + 1, page_line(i, 'P'), i == 0 ? WHITE : MENU_BLUE), 0) << i;
    choose_line(0, 18);
    ASSERT_TRUE(wait_verdict(18));
    key(K_CAMERA);
    ASSERT_TRUE(wait_item_page());
    choose_line(18, 20);
    ASSERT_TRUE(wait_start_page());
    ASSERT_NO_FATAL_FAILURE(expect_results_page("失败", RED));
    EXPECT_TRUE(prog->running());
}

TEST_F(Driver, PowerOffWithoutAFailWritesResultOne) {
    boot();
    launch();
    /* One pass (SIM卡), nineteen untested. */
    open_item_page();
    choose_line(0, 18);
    ASSERT_TRUE(wait_verdict(18));
    key(K_CAMERA);
    ASSERT_TRUE(wait_item_page());
    choose_line(18, 20);
    ASSERT_TRUE(wait_start_page());
    start_page(4);
    EXPECT_EQ(prog->wait(30000), 0) << sim->log("BENCHTEST");
    EXPECT_EQ(row("SIM卡"), 1);
    EXPECT_EQ(row("屏幕"), 2);
    EXPECT_EQ(row("result"), 1);
    auto events = sim->handsim({"events"});
    EXPECT_NE(events.out.find("power"), std::string::npos) << events.out;
}

TEST_F(Driver, HomeKeyFromProperty) {
    boot();
    ASSERT_TRUE(sim->write_file("/dev/__properties__/ro.recvkey.home", "102"));
    launch();
    EXPECT_TRUE(logged("key_up=115, key_down=114, key_enter=116, key_home=102"));
    open_item_page();
    choose_line(0, 18);
    ASSERT_TRUE(wait_verdict(18));
    key(K_CAMERA);  /* no longer the pass key: ignored */
    ASSERT_TRUE(logged("eng_handle_softkey action=-1"));
    EXPECT_EQ(row("SIM卡"), 2);
    key(102);
    ASSERT_TRUE(wait_item_page());
    EXPECT_EQ(row("SIM卡"), 1);
    EXPECT_EQ(count("eng_handle_result: is go in"), 1);
}

TEST_F(Driver, PanningWritesTwiceTheVisibleHeight) {
    boot();
    launch();
    auto fb = sim->handsim({"fb"});
    ASSERT_EQ(fb.status, 0);
    EXPECT_NE(fb.out.find("480x854x32"), std::string::npos) << fb.out;
    EXPECT_NE(fb.out.find("written-vyres=1708"), std::string::npos) << fb.out;
}

TEST_F(Driver, StartUpPreparesWifiAndBluetooth) {
    struct {
        const char* rmmod_fail;
        bool rmmod_error;
    } cases[] = {{"0", false}, {"1", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.rmmod_fail);
        boot({std::string("wifi.rmmod_fail = ") + c.rmmod_fail});
        ASSERT_TRUE(sim->write_file("/data/misc/wifi/wifi_test.txt", "left over"));
        launch();
        ASSERT_TRUE(logged("eng_bt_wifi_pre_start End"));
        std::string log = sim->log("BENCHTEST");
        /* The Wi-Fi part ends before the Bluetooth part starts. */
        size_t wifi_end = log.find("eng_wifi_pre_start End");
        ASSERT_NE(wifi_end, std::string::npos);
        EXPECT_LT(wifi_end, log.find("eng_bt_wifi_pre_start End"));
        /* Bluetooth comes after the Wi-Fi tear-down, whole, before the thread ends. */
        size_t bt_start = log.find("bt_prepare: Bluedroid test app start");
        size_t bt_end = log.find("Bluedroid test app eixt!");
        EXPECT_LT(wifi_end, bt_start);
        EXPECT_LT(bt_start, log.find("Insert the new bt mac : 40:45:DA:10:20:30 name: Vantorix-Tester"));
        EXPECT_LT(bt_start, bt_end);
        EXPECT_LT(bt_end, log.find("eng_bt_wifi_pre_start End"));
        EXPECT_EQ(log.find("MMI wifi error: rmmod ittiam!") != std::string::npos, c.rmmod_error) << log;
        std::string tools = sim->read_file("/.handsim/tools.log");
        size_t term = tools.find("wpa_cli -iwlan0 -p" + sim->path("/data/misc/wifi/sockets") + " terminate");
        ASSERT_NE(term, std::string::npos) << tools;
        EXPECT_LT(term, tools.rfind("rmmod ittiam"));  /* the scan unloads it first, too */
        EXPECT_NE(tools.find("insmod " + sim->path("/system/lib/modules/ittiam.ko")), std::string::npos) << tools;
        EXPECT_FALSE(sim->exists("/data/misc/wifi/wifi_test.txt"));
        TearDown();
    }
}

}  // namespace
}  // namespace benchfix
