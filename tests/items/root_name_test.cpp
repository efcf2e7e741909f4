/* The items that run shell commands pass on a healthy handset whose root
 * has a name a shell would split or expand (a space, quotes, `$`, `;`), and
 * nothing beside the root is touched. */
#include "tests/items/itemfix.h"

using namespace itemtest;

namespace {

struct CommandItem {
    const char* name;
    const char* label;
    std::vector<std::string> scenario;
    bool operator_judges;   /* false: the item decides by itself */
    const char* played;     /* a sound the item must have played, or "" */
};

void PrintTo(const CommandItem& c, std::ostream* os) { *os << c.name; }

class RootName : public ItemTest, public ::testing::WithParamInterface<CommandItem> {};

TEST_P(RootName, ItemPassesAndNothingBesideTheRootChanges) {
    const CommandItem& c = GetParam();
    root_name = simtest::kShellHostileRootName;
    boot(c.scenario, 3);
    ASSERT_EQ(sim->root(), sim->base() + "/" + simtest::kShellHostileRootName);
    simtest::Decoy decoy;
    ASSERT_TRUE(decoy.plant(*sim));
    launch();
    open_item(c.label);
    if (c.operator_judges) {
        if (*c.played) {
            auto r = sim->handsim({"audio-log", "--wait", c.played, "--timeout", "20"});
            EXPECT_EQ(r.status, 0) << sim->handsim({"audio-log"}).out << sim->log("FACTORY");
        }
        softkey(SOFT_PASS);
    } else {
        ASSERT_TRUE(wait_item_ended(60)) << sim->log("FACTORY");
    }
    EXPECT_EQ(row(item_index(c.label)), 2) << sim->log("FACTORY");
    EXPECT_EQ(decoy.harm(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Items, RootName,
    ::testing::Values(CommandItem{"Wifi", "- WIFI无线网络", {}, false, ""},
                      CommandItem{"Gps", "- GPS定位", {"gps.satellites = 5"}, false, ""},
                      CommandItem{"Bluetooth", "- 蓝牙", {}, false, ""},
                      CommandItem{"Receiver", "- 听筒", {}, true,
                                  "tinyplay /system/media/benchtest_sample.wav -D 1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
