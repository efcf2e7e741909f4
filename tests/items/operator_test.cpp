/* operator_test.cpp -- the scripted operator (scripts/operator.sh) plays a
 * factory run of hwcheck on the default scenario: both automatic tests end
 * with every one of the 44 results "成功" and the verdict file holding "1". */
#include <string>

#include "tests/items/itemfix.h"

namespace itemtest {
namespace {

class Operator : public ItemTest {};

TEST_F(Operator, FactoryRunPassesAllFortyFour) {
    boot();
    launch();
    auto op = sim->run({HW_SOURCE_DIR "/scripts/operator.sh", "hwcheck", sim->root(), "--bin", HW_BIN_DIR,
                        "--timeout", "60"},
                       180000);
    EXPECT_EQ(op.status, 0) << op.out << op.err;
    EXPECT_NE(op.out.find("mmitest: 1"), std::string::npos) << op.out;
    for (int i = 0; i < 44; i++) EXPECT_EQ(row(i), 2) << "result " << i << "\n" << op.out;
    std::string flag = sim->read_file("/productinfo/mmitest.txt");
    ASSERT_EQ(flag.size(), 8u);
    EXPECT_EQ(flag, std::string("1") + std::string(7, '\0'));
}

}  // namespace
}  // namespace itemtest
