/* The items that run shell commands pass on a healthy handset whose root
 * has a name a shell would split or expand (a space, quotes, `$`, `;`), and
 * nothing beside the root is touched: a decoy named like the root's first
 * word keeps its mode and text. */
#include <sys/stat.h>

#include "tests/items/itemfix.h"

using namespace itemtest;

namespace {

/* An unquoted "chmod 0777 BASE/a b;'$x'/data/misc/wifi" changes BASE/a and
 * runs "'$x'/data/misc/wifi" as a command. */
const char* const kRootName = "a b;'$x'";
const char* const kDecoyName = "a";
const char* const kDecoyText = "not the handset's\n";

struct CommandItem {
    const char* name;
    const char* label;
    std::vector<std::string> scenario;
    bool operator_judges;   /* false: the item decides by itself */
    const char* played;     /* a sound the item must have played, or "" */
};

void PrintTo(const CommandItem& c, std::ostream* os) { *os << c.name; }

class RootName : public ItemTest, public ::testing::WithParamInterface<CommandItem> {
  protected:
    std::string decoy() const { return sim->base() + "/" + kDecoyName; }
};

TEST_P(RootName, ItemPassesAndNothingBesideTheRootChanges) {
    const CommandItem& c = GetParam();
    root_name = kRootName;
    boot(c.scenario, 3);
    ASSERT_EQ(sim->root(), sim->base() + "/" + kRootName);
    {
        FILE* f = fopen(decoy().c_str(), "we");
        ASSERT_TRUE(f);
        fputs(kDecoyText, f);
        fclose(f);
        ASSERT_EQ(chmod(decoy().c_str(), 0600), 0);
    }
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

    struct stat st;
    ASSERT_EQ(lstat(decoy().c_str(), &st), 0) << "the decoy beside the root was removed";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(simtest::slurp(decoy()), kDecoyText);
    /* Nothing else appeared beside the root either. */
    for (const char* stray : {"b", "x", "$x"}) {
        EXPECT_NE(::access((sim->base() + "/" + stray).c_str(), F_OK), 0) << stray;
    }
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
