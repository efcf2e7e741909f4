/* The item fixture itself on an operator-judged item: the walk to it, its
 * title, the softkey bar and the recorded result. */
#include "tests/items/itemfix.h"

using namespace itemtest;

TEST_F(ItemTest, FixtureOpensAnItemAndRecordsItsResult) {
    boot();
    launch();
    open_item("- 听筒");
    ASSERT_TRUE(wait_title("- 听筒")) << sim->log("FACTORY");
    softkey(SOFT_PASS);
    ASSERT_TRUE(logged("save_result"));
    EXPECT_EQ(row(item_index("- 听筒")), 2);
}
