/* The touch screen edge item end to end, driven with handsim's strokes. */
#include "tests/items/itemfix.h"

using namespace itemtest;

namespace {

constexpr int kTouch = 5;

class TouchItem : public ItemTest {
  protected:
    /* Opens the item and waits until its worker reads the panel. */
    void open_touch() {
        open_item("- 触摸屏");
        ASSERT_TRUE(logged("[tp_thread]tp width=")) << sim->log("FACTORY");
    }
    void strokes(const std::vector<std::string>& args) {
        std::vector<std::string> v = {"strokes"};
        v.insert(v.end(), args.begin(), args.end());
        auto r = sim->handsim(v);
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

/* The panel's own range is scaled to the screen: a panel that reports
 * screen pixels and one with 0..4095 axes pass the same way. */
class TouchRange : public TouchItem, public ::testing::WithParamInterface<const char*> {};

TEST_P(TouchRange, TracingTheFourEdgesPasses) {
    std::vector<std::string> sc;
    if (*GetParam()) sc = {std::string("touch.x_max = ") + GetParam(), std::string("touch.y_max = ") + GetParam()};
    /* The verdict is up for one handset second before the menu comes back:
     * it is read from the display's history once the item has ended. */
    sc.push_back("fb.history = 4");
    boot(sc, 2);
    launch();
    open_touch();
    /* The frame: red lines along the border, no softkey bar. */
    shot::Image img = screen();
    EXPECT_TRUE(shot::near(img.at(48, 400), RED)) << std::hex << img.at(48, 400);
    int m = menu_mark();
    strokes({"edges"});
    ASSERT_TRUE(logged("rect_cnt=66")) << sim->log("FACTORY");
    ASSERT_TRUE(wait_back_in_menu(m)) << sim->log("FACTORY");
    EXPECT_EQ(row(kTouch), 2);
    long end = item_end_pan();
    ASSERT_GE(end, 1) << "the item's pages were not kept";
    EXPECT_TRUE(shows(screen_of_pan(end), 3, 1, "测试成功!", GREEN));
}

INSTANTIATE_TEST_SUITE_P(Items, TouchRange, ::testing::Values("", "4095"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(*i.param ? "Axes0To4095" : "ScreenPixels");
                         });

TEST_F(TouchItem, ColumnsAloneLeaveTheInnerRowRectanglesToDo) {
    boot({}, 2);
    launch();
    open_touch();
    strokes({"left", "right"});
    ASSERT_TRUE(logged("rect_cnt=50")) << sim->log("FACTORY");
    /* Left column rectangle 5 (480 x 854: 48 x 37 pixels) is outlined in
     * green; the top row's middle rectangles are still red. */
    ASSERT_TRUE(wait_screen([](const shot::Image& img) { return shot::near(img.at(48, 37 * 5 + 18), GREEN); }));
    shot::Image img = screen();
    EXPECT_TRUE(shot::near(img.at(48 * 4, 18), RED)) << std::hex << img.at(48 * 4, 18);
    EXPECT_EQ(count("rect_cnt=51"), 0);

    int m = menu_mark();
    strokes({"top", "bottom"});
    ASSERT_TRUE(wait_back_in_menu(m)) << sim->log("FACTORY");
    EXPECT_EQ(row(kTouch), 2);
}

TEST_F(TouchItem, AStrokeThatNeverMovesMarksNothing) {
    boot({}, 2);
    launch();
    open_touch();
    /* Down and up on one point of the left column, then a tap that moves
     * within a rectangle the first stroke did not count. */
    strokes({"10,200", "10,300 10,300"});
    strokes({"10,400 10,410"});
    ASSERT_TRUE(logged("rect_cnt=5")) << sim->log("FACTORY");
    EXPECT_EQ(count("rect_cnt="), 1);
}

class TouchGone : public TouchItem, public ::testing::WithParamInterface<const char*> {};

/* The worker fails at once; with the item's wait held back (the delay) its
 * result lands before the wait begins and must still end the item. */
TEST_P(TouchGone, APanelThatIsGoneFailsByItself) {
    boot({"input.input_tp.gone = 1", "fb.history = 4"}, 2);
    launch({std::string("HANDSET_WAIT_DELAY_MS=") + GetParam()});
    open_item("- 触摸屏");
    ASSERT_TRUE(wait_item_ended()) << sim->log("FACTORY");
    EXPECT_EQ(row(kTouch), 1);
    long end = item_end_pan();
    ASSERT_GE(end, 1) << "the item's pages were not kept";
    EXPECT_TRUE(shows(screen_of_pan(end), 3, 1, "测试失败!", RED));
}

INSTANTIATE_TEST_SUITE_P(Items, TouchGone, ::testing::Values("0", "1000"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string("wait_delay_") + i.param;
                         });

}  // namespace
