/* The memory card and the two camera items end to end on handsim. */
#include <unistd.h>

#include "core/testcore.h"
#include "tests/items/itemfix.h"

using namespace itemtest;

namespace {

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

class MemoryCard : public ItemTest {
  protected:
    /* The card mounted on dir (made first) before the program runs. */
    void mount_card_on(const std::string& dir) {
        ASSERT_TRUE(sim->write_file(dir + "/.keep", ""));
        auto r = sim->run({sim->path("/system/bin/mount"), "-t", "vfat", "/dev/block/mmcblk1p1", dir});
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(MemoryCard, PassesByItselfOnEitherPartitionWithTheCapacityShown) {
    struct Case {
        const char* partition;
        std::vector<std::string> mounts;   /* the card's mount history */
    } cases[] = {
        {"p1", {"mount /dev/block/mmcblk1p1 /sdcard", "umount /sdcard"}},
        {"p4", {"mount /dev/block/mmcblk1p1 /sdcard", "mount /dev/block/mmcblk1p4 /sdcard", "umount /sdcard"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partition);
        /* The verdict stays up for one handset second before the item ends:
         * its page is read back from the display's history afterwards. */
        boot({std::string("sdcard.partition = ") + c.partition, "fb.history = 6"});
        launch();
        open_item("- 存储卡");
        ASSERT_TRUE(wait_item_ended()) << sim->log("FACTORY");
        EXPECT_EQ(row(item_index("- 存储卡")), RESULT_PASS);
        long end = item_end_pan();
        ASSERT_GE(end, 1) << "the item's pages were not kept";
        auto img = screen_of_pan(end);
        EXPECT_TRUE(shows(img, 2, 0, "存储卡测试开始：", WHITE));
        EXPECT_TRUE(shows(img, 3, 0, "检测到存储卡", GREEN));
        EXPECT_TRUE(shows(img, 4, 0, "存储卡容量:", GREEN));
        /* 8,000,000 KiB: 7812 MB. */
        EXPECT_TRUE(shows(img, 5, 0, "7812 MB", GREEN));
        EXPECT_TRUE(shows(img, 6, 0, "读写测试成功!", GREEN));
        EXPECT_TRUE(shows(img, 7, 0, "测试成功!", GREEN));
        std::string state = sim->handsim({"sdcard"}).out;
        EXPECT_TRUE(has_line(state, "mounted none")) << state;
        for (auto& m : c.mounts) EXPECT_TRUE(has_line(state, m)) << state;
        /* The pattern stays on the card (byte i holds i mod 256), which
         * the unmounted /sdcard of the internal storage no longer shows. */
        EXPECT_FALSE(sim->exists("/sdcard/test.txt"));
        std::string data = sim->read_file("/.handsim/card/test.txt");
        ASSERT_EQ(data.size(), 512u);
        for (size_t i = 0; i < data.size(); i++) ASSERT_EQ((uint8_t)data[i], i % 256) << i;
        prog->stop();
    }
}

TEST_F(MemoryCard, EachFailureShowsItsLineAndWaitsForTheOperator) {
    struct Case {
        std::vector<std::string> scenario;
        int line_row;
        const char* line;
        const char* log;   /* or null */
        const char* premount = nullptr;   /* the card is mounted here before the item */
    } cases[] = {
        {{"sdcard.partition = none"}, 3, "未检测到存储卡", nullptr},
        /* The card is there but its file system gives no size. */
        {{"sdcard.fs.fails = 1"}, 4, "存储卡容量检测失败!", nullptr},
        /* The card is mounted elsewhere already, so the mount on /sdcard
         * does not take: the empty mount point's size and files are the
         * internal storage's, not the card's. */
        {{}, 4, "存储卡容量检测失败!", "[sdcard_capacity]: /sdcard is not mounted", "/mnt/media"},
        {{"sdcard.fault = readonly"}, 6, "读写测试失败!", "[sdcard_rw]: create /sdcard/test.txt fail"},
        {{"sdcard.fault = corrupt"}, 6, "读写测试失败!", "[sdcard_rw]: read data error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        boot(c.scenario);
        const std::string premount = c.premount ? c.premount : "";
        if (!premount.empty()) mount_card_on(premount);
        launch();
        open_item("- 存储卡");
        ASSERT_TRUE(wait_shows(c.line_row, 0, c.line, RED)) << sim->log("FACTORY");
        ASSERT_TRUE(wait_shows(c.line_row + 1, 0, "测试失败!", RED));
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << sim->log("FACTORY");
        }
        softkey(SOFT_FAIL);
        EXPECT_EQ(row(item_index("- 存储卡")), RESULT_FAIL);
        if (premount.empty()) {
            EXPECT_TRUE(has_line(sim->handsim({"sdcard"}).out, "mounted none"));
        } else {
            /* Nothing landed on the card; the internal storage got the file. */
            EXPECT_FALSE(sim->exists("/.handsim/card/test.txt"));
            EXPECT_FALSE(sim->exists(premount + "/test.txt"));
        }
        prog->stop();
    }
}

class Cameras : public ItemTest {
  protected:
    /* A softkey on the preview. A library without a close entry point
     * keeps drawing over the menu, so the item's end is read from the log. */
    void judge(int code) {
        ASSERT_TRUE(wait_softkeys()) << sim->log("FACTORY");
        int mark = menu_mark();
        key(code);
        ASSERT_TRUE(logged("[main] \n", mark + 1)) << sim->log("FACTORY");
    }
    std::string camera_state() { return sim->handsim({"camera"}).out; }
    /* The preview covers the screen above the softkey bar with the picture
     * of the camera that was started, moving between frames: the back
     * camera's colour bars (magenta among them), the front camera's orange
     * and teal checkerboard. A picture with the other camera's colour is
     * the wrong camera. */
    bool preview_moves(int camera) {
        const uint32_t own = camera == 0 ? shot::rgb(255, 0, 255) : shot::rgb(255, 128, 0);
        const uint32_t other = camera == 0 ? shot::rgb(255, 128, 0) : shot::rgb(255, 0, 255);
        /* The preview's first frame may come a moment after the softkey bar. */
        shot::Image first;
        bool drawn = wait_screen(
            [&](const shot::Image& img) {
                first = img;
                return shot::count(img, 0, 0, img.width, img.height - 60, own) >= 1000;
            },
            5);
        if (!drawn) return false;
        EXPECT_EQ(shot::count(first, 0, 0, first.width, first.height - 60, other), 0) << "the other camera's picture";
        return wait_screen([&](const shot::Image& img) { return img.rgba != first.rgba; }, 5);
    }
};

/* `camera --wait-frames N` answers once the preview drew N frames in all,
 * and times out while no preview runs. */
TEST_F(Cameras, WaitFramesAnswersAsThePreviewDrawsAndTimesOutWithoutOne) {
    boot();
    auto idle = sim->handsim({"camera", "--wait-frames", "1", "--timeout", "0.2"});
    EXPECT_EQ(idle.status, 1) << idle.out << idle.err;
    EXPECT_EQ(sim->handsim({"camera", "--wait-frames", "x"}).status, 2);
    launch();
    open_item("- 前置摄像头");
    ASSERT_TRUE(logged("test_fcamera_start start preview with front camera")) << sim->log("FACTORY");
    auto now = sim->handsim({"camera"});
    long frames = std::stol(now.out.substr(now.out.find(" frames ") + 8));
    auto later = sim->handsim({"camera", "--wait-frames", std::to_string(frames + 3), "--timeout", "10"});
    ASSERT_EQ(later.status, 0) << later.err;
    EXPECT_GE(std::stol(later.out.substr(later.out.find(" frames ") + 8)), frames + 3) << later.out;
    judge(SOFT_PASS);
}

TEST_F(Cameras, FrontCameraPreviewsAndReturnsTheOperatorsVerdict) {
    struct Case {
        const char* library;
        int softkey, result;
        const char* calls_after;   /* the library's calls, in order */
    } cases[] = {
        {"full", SOFT_PASS, RESULT_PASS, "init 1\nclose\n"},
        {"full", SOFT_FAIL, RESULT_FAIL, "init 1\nclose\n"},
        /* Without a close entry point the verdict still comes back. */
        {"no_close", SOFT_PASS, RESULT_PASS, "init 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.library) + " " + std::to_string(c.softkey));
        boot({std::string("camera.library = ") + c.library});
        launch();
        open_item("- 前置摄像头");
        ASSERT_TRUE(logged("test_fcamera_start start preview with front camera")) << sim->log("FACTORY");
        ASSERT_TRUE(wait_softkeys());
        EXPECT_TRUE(preview_moves(1));
        EXPECT_NE(camera_state().find("preview on camera 1"), std::string::npos) << camera_state();
        EXPECT_NE(camera_state().find("sensor 640x480"), std::string::npos) << camera_state();
        judge(c.softkey);
        EXPECT_EQ(row(item_index("- 前置摄像头")), c.result);
        std::string st = camera_state();
        EXPECT_EQ(st.substr(st.find('\n') + 1), c.calls_after);
        prog->stop();
    }
}

TEST_F(Cameras, FrontCameraFailsWithoutTheLibraryOrWhenTheCameraDoesNotStart) {
    struct Case {
        const char* setting;
        const char* log;
    } cases[] = {
        {"camera.library = missing", "test_fcamera_start fail dlopen"},
        {"camera.init_result = -3", "test_fcamera_start fail to call eng_test_camera_init"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        boot({c.setting});
        launch();
        open_item("- 前置摄像头");
        ASSERT_TRUE(logged(c.log)) << sim->log("FACTORY");
        ASSERT_TRUE(wait_item_ended());
        EXPECT_EQ(row(item_index("- 前置摄像头")), RESULT_FAIL);
        EXPECT_EQ(count("start preview"), 0);
        prog->stop();
    }
}

/* One run of the back camera on a fresh handset. */
struct BackCase {
    std::vector<std::string> scenario;
    bool waits;          /* the operator's softkey wait is reached */
    int result;          /* row afterwards (RESULT_NA: nothing recorded) */
    const char* calls;   /* the library's calls, in order */
    const char* log;     /* or null */
    const char* flash;   /* the flash state while the operator judges */
};

class BackCamera : public Cameras {
  protected:
    void run(const BackCase& c) {
        SCOPED_TRACE(c.scenario.empty() ? "default" : c.scenario[0]);
        boot(c.scenario);
        launch();
        open_item("- 后置摄像头");
        if (c.waits) {
            ASSERT_TRUE(logged("test_bcamera_start start preview with Back camera")) << sim->log("FACTORY");
            ASSERT_TRUE(wait_softkeys());
            std::string st = camera_state();
            EXPECT_NE(st.find(c.flash), std::string::npos) << st;
            judge(SOFT_PASS);
        } else {
            ASSERT_TRUE(wait_item_ended()) << sim->log("FACTORY");
            EXPECT_EQ(count("start preview"), 0);
        }
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << sim->log("FACTORY");
        }
        EXPECT_EQ(row(item_index("- 后置摄像头")), c.result);
        std::string st = camera_state();
        EXPECT_EQ(st.substr(st.find('\n') + 1), c.calls);
        prog->stop();
    }
};

TEST_F(BackCamera, SwitchesTheFlashOnAndWaitsForTheOperator) {
    const BackCase cases[] = {
        {{}, true, RESULT_PASS, "init 0\nflash 2\nclose\n", nullptr, "flash 2"},
        {{"camera.flash_result = -1"}, true, RESULT_PASS, "init 0\nflash 2\nclose\n",
         "test_bcamera_start fail to open flash light", "flash -1"},
        /* A camera that does not start is logged and the item goes on. */
        {{"camera.init_result = -2"}, true, RESULT_PASS, "init 0\nflash 2\nclose\n",
         "test_bcamera_start fail to call eng_test_camera_init", "flash 2"},
        {{"camera.library = no_close"}, true, RESULT_PASS, "init 0\nflash 2\n",
         "test_bcamera_start fail to find eng_test_camera_close", "flash 2"},
    };
    for (const BackCase& c : cases) run(c);
}

TEST_F(BackCamera, EndsAtOnceWithoutTheLibraryOrItsEntryPoints) {
    const BackCase cases[] = {
        /* No flash control: the camera is closed and -1 is returned, which
         * is not a result. */
        {{"camera.library = no_flash"}, false, RESULT_NA, "init 0\nclose\n",
         "test_bcamera_start fail to find eng_test_flashlight_ctrl()", nullptr},
        {{"camera.library = no_init"}, false, RESULT_FAIL, "", "test_bcamera_start fail to find eng_test_camera_init()",
         nullptr},
        {{"camera.library = missing"}, false, RESULT_FAIL, "", "test_bcamera_start fail dlopen", nullptr},
    };
    for (const BackCase& c : cases) run(c);
}

TEST_F(Cameras, BackCameraPreviewIsDrawnUntilClosed) {
    boot();
    launch();
    open_item("- 后置摄像头");
    ASSERT_TRUE(logged("start preview with Back camera")) << sim->log("FACTORY");
    ASSERT_TRUE(wait_softkeys());
    EXPECT_TRUE(preview_moves(0));
    EXPECT_NE(camera_state().find("sensor 3264x2448"), std::string::npos) << camera_state();
    softkey(SOFT_FAIL);
    EXPECT_EQ(row(item_index("- 后置摄像头")), RESULT_FAIL);
    EXPECT_NE(camera_state().find("preview off"), std::string::npos);
    /* The menu is back and nothing draws over it any more. */
    ASSERT_TRUE(wait_title("- 单项测试"));
    shot::Image menu = screen();
    EXPECT_EQ(shot::count(menu, 0, 0, menu.width, menu.height, shot::rgb(255, 0, 255)), 0);
}

TEST_F(Cameras, PreviewEndsWithTheProgramThatStartedIt) {
    /* A library without a close entry point never stops the preview itself:
     * the simulated camera stops it when the program's hold on it goes. */
    boot({"camera.library = no_close"});
    launch();
    open_item("- 前置摄像头");
    ASSERT_TRUE(logged("start preview with front camera")) << sim->log("FACTORY");
    ASSERT_NE(camera_state().find("preview on"), std::string::npos);
    prog->stop();
    bool off = false;
    for (int i = 0; i < 500 && !off; i++) {
        off = camera_state().find("preview off") != std::string::npos;
        if (!off) usleep(10000);
    }
    EXPECT_TRUE(off) << camera_state();
}
