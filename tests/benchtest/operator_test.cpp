/* operator_test.cpp -- hwoperator plays benchtest's full phone test: it
 * passes at the handset's own speed and faster, again on the verdict page a
 * first run left; a broken part fails exactly its items; a program that
 * stops answering ends the run with a time-out. */
#include <signal.h>

#include <fstream>

#include <map>
#include <string>

#include "tests/benchtest/benchfix.h"

namespace benchfix {
namespace {

class BenchOperator : public BenchTest {
  protected:
    simtest::RunResult play(const std::vector<std::string>& more = {}, const std::string& timeout = "60") {
        std::vector<std::string> argv = {HW_BIN_DIR "/hwoperator", "benchtest", sim->root(), "--timeout", timeout};
        argv.insert(argv.end(), more.begin(), more.end());
        return sim->run(argv, 600000);
    }
};

/* Time scale 1 is what `make run` gives: the sensors show their axes and
 * readings only after a while, and a pass pressed earlier records a fail. */
class OperatorAtScale : public BenchOperator, public ::testing::WithParamInterface<double> {};

TEST_P(OperatorAtScale, FullTestPassesTwiceInOneSession) {
    boot({}, GetParam());
    launch();
    for (int run = 0; run < 2; run++) {
        auto op = play();
        EXPECT_EQ(op.status, 0) << "run " << run << "\n" << op.out << op.err;
        EXPECT_NE(op.out.find("MMI full Phone test PASS"), std::string::npos) << op.out;
        for (const char* n : kNames) EXPECT_EQ(row(n), 1) << "run " << run << " " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, OperatorAtScale, ::testing::Values(1.0, 20.0));

/* Started on the item page, its selection on the item last run, the
 * operator leaves through the page's way back and plays the full test. */
TEST_F(BenchOperator, StartsFromTheItemPage) {
    boot();
    launch();
    open_item_page();
    choose_line(0, 18);   /* SIM卡 */
    ASSERT_TRUE(wait_verdict(18));
    key(K_CAMERA);
    ASSERT_TRUE(wait_item_page());
    auto op = play();
    EXPECT_EQ(op.status, 0) << op.out << op.err;
    EXPECT_NE(op.out.find("item page: back to the start page"), std::string::npos) << op.out;
    EXPECT_NE(op.out.find("MMI full Phone test PASS"), std::string::npos) << op.out;
    for (const char* n : kNames) EXPECT_EQ(row(n), 1) << n;
}

/* Hardware a person would see not working: the operator fails exactly the
 * items that show it, printing why, and passes every other one. */
TEST_F(BenchOperator, BrokenHardwareFailsExactlyItsItems) {
    struct Case {
        const char* setting;
        std::vector<const char*> failed;
        const char* reason;
    } cases[] = {
        {"vibrator.missing 1", {"震动"}, "the vibrator never ran"},
        {"backlight.lcd_missing 1", {"背光"}, "the screen's backlight never changed"},
        {"backlight.key_missing 1", {"背光"}, "the key light never changed"},
        {"audio.card_link missing", {"扬声器", "听筒"}, "the sound route was never switched on"},
        {"audio.play_cut_ms 200", {"扬声器", "听筒"}, "the tone was cut short (it played 200 of its 500 ms)"},
        {"camera.flash_result -1", {"后置摄像头"}, "the flash was never switched on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        std::string s = c.setting;
        boot({s.substr(0, s.find(' ')) + " = " + s.substr(s.find(' ') + 1)});
        launch();
        auto op = play();
        EXPECT_EQ(op.status, 1) << op.out << op.err;
        EXPECT_NE(op.out.find("MMI full Phone test FAIL"), std::string::npos) << op.out;
        EXPECT_NE(op.out.find(c.reason), std::string::npos) << op.out;
        for (const char* n : kNames) {
            bool broken = false;
            for (const char* f : c.failed) broken = broken || std::string(f) == n;
            EXPECT_EQ(row(n), broken ? 0 : 1) << n << "\n" << op.out;
        }
        TearDown();
    }
}

/* pid and every process under it (the program may run under a sandbox). */
std::vector<pid_t> tree_of(pid_t pid) {
    std::vector<pid_t> out = {pid};
    for (size_t i = 0; i < out.size(); i++) {
        std::ifstream kids("/proc/" + std::to_string(out[i]) + "/task/" + std::to_string(out[i]) + "/children");
        for (pid_t k; kids >> k;) out.push_back(k);
    }
    return out;
}

/* A program that stops answering: no progress, so the operator gives up
 * after its time-out instead of waiting for ever. */
TEST_F(BenchOperator, TimeOutWhenTheProgramStopsAnswering) {
    boot();
    launch();
    ASSERT_TRUE(logged("go to chosen_item"));
    auto tree = tree_of(prog->pid());
    for (pid_t p : tree) ASSERT_EQ(::kill(p, SIGSTOP), 0);
    auto op = play({}, "2");
    for (pid_t p : tree) ::kill(p, SIGCONT);
    EXPECT_EQ(op.status, 1) << op.out << op.err;
    EXPECT_NE(op.err.find("no progress for 2 s"), std::string::npos) << op.err;
    EXPECT_EQ(op.out.find("MMI full Phone test"), std::string::npos) << op.out;
}

}  // namespace
}  // namespace benchfix
