/* The item fixture on an item that is still a placeholder: the walk to it,
 * its screen and a recorded result. (Drop this file once no item is a
 * placeholder; every item group has its own test program here.) */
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
