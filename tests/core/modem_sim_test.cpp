/* The modem channel against handsim's modem: start-up, the command set and
 * the scenario's faults, with this process as the program. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/modem.h"
#include "platform/hw.h"
#include "tests/support/simfixture.h"

namespace {

constexpr double kScale = 20;

class ModemSim : public ::testing::Test {
protected:
    std::unique_ptr<simtest::SimFixture> sim;
    char reply[1024] = {};

    /* A handset with this scenario; this process then talks to its modem
     * and the channel thread has prepared it. */
    void boot(std::vector<std::string> scenario) {
        simtest::SimOptions o;
        o.scenario = std::move(scenario);
        o.time_scale = kScale;
        sim = std::make_unique<simtest::SimFixture>(o);
        ASSERT_TRUE(sim->ok()) << sim->error();
        setenv("HANDSET_ROOT", sim->root().c_str(), 1);
        setenv("HANDSET_TIME_SCALE", std::to_string(kScale).c_str(), 1);
        modem_reset_state();
        modem_channel_thread(nullptr);
    }
    void TearDown() override {
        for (int fd : at_channel_fds)
            if (fd >= 0) hw::close(fd);
        modem_reset_state();
        unsetenv("HANDSET_ROOT");
    }
    std::string modem_log() { return sim->read_file("/.handsim/modem.log"); }
    int send(const char* cmd, int channel = 0, int timeout = 0) {
        return modem_send_at(at_channel_fds[channel], cmd, reply, sizeof reply, timeout);
    }
};

TEST_F(ModemSim, HealthyModemAnswersTheCommandSet) {
    boot({"modem.count = 2", "modem.sim2.state = 2", "modem.sim2.type = 255",
          "modem.bands = 1,5"});
    EXPECT_EQ(modem_count, 2);
    EXPECT_STREQ(modem_version, "VTX_W1_MODEM_V1.0.3");

    struct { int channel; const char* cmd; int ret; const char* text; } cases[] = {
        {0, "AT+EUICC?", 13, "+EUICC: 0,0,1"},
        {1, "AT+EUICC?", 15, "+EUICC: 2,0,255"},
        {0, "AT+SGMR=0,0,4", 12, "+SGMR: 0x20b"},
        {0, "AT+SPFDDBAND=0,1", 17, "+SPFDDBAND: 0,1,1"},
        {0, "AT+SPFDDBAND=0,2", 17, "+SPFDDBAND: 0,2,0"},
        {0, "AT+SPVLOOP=1,1,0,0,0,0", 0, ""},
        {0, "AT+SGMR=0,0,3,1", -2, "BAND1:PassBAND5:PassFinal Test:Pass"},
        {0, "AT+NOSUCH", -1, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        int ret = send(c.cmd, c.channel);
        if (c.ret == -2) {
            EXPECT_GT(ret, 0);
        } else {
            EXPECT_EQ(ret, c.ret);
        }
        if (c.text) {
            EXPECT_STREQ(reply, c.text);
        }
    }
    EXPECT_EQ(sim->read_file("/.handsim/modem-loopback"), "on 1,1,0,0,0,0\n");
    EXPECT_EQ(send("AT+SPVLOOP=0,0,0,0,0,0"), 0);
    EXPECT_EQ(sim->read_file("/.handsim/modem-loopback"), "off\n");
    /* The band reply carries its flag at offset 16, where items look. */
    send("AT+SPFDDBAND=0,5");
    EXPECT_EQ(reply[16], '1');
    /* GSM records: every name, one character, then the word. */
    ASSERT_GT(send("AT+SGMR=0,0,3,0"), 0);
    EXPECT_NE(std::string(reply).find("GSM AFC calibrated:Pass"), std::string::npos);
    EXPECT_NE(std::string(reply).find("850 Final Test:Pass"), std::string::npos);
    EXPECT_NE(modem_log().find("ch2 > AT+EUICC?\nch2 < +EUICC: 2,0,255\nch2 < OK\n"),
              std::string::npos);
}

TEST_F(ModemSim, LoneOkModemPassesStartUpWithEmptyAnswers) {
    boot({"modem.count = 2", "modem.fault = ok"});
    EXPECT_NE(modem_log().find("ch1 > AT+CGMR"), std::string::npos);
    EXPECT_STREQ(modem_version, "");
    EXPECT_EQ(send("AT+SGMR=0,0,4"), 0);
    EXPECT_STREQ(reply, "");
    EXPECT_EQ(send("AT+EUICC?", 1), 0);
}

TEST_F(ModemSim, FaultsPerCommandAndChannel) {
    boot({"modem.count = 2", "modem.fault.euicc = error", "modem.fault.ch2.sgmr = silent",
          "modem.delay.cgmr = 2000"});
    struct { int channel; const char* cmd; int ret; } cases[] = {
        {0, "AT+EUICC?", -1},         /* ERROR */
        {1, "AT+EUICC?", -1},
        {0, "AT+SGMR=0,0,4", 12},     /* only channel 2 is silent */
        {1, "AT+SGMR=0,0,4", -1},     /* time-out after the default 5 s */
        {0, "AT+CGMR", 19},           /* late, but within 5 s */
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(send(c.cmd, c.channel), c.ret);
    }
}

TEST_F(ModemSim, AnswerAfterTheTimeOutIsNotTakenForTheNextReply) {
    boot({"modem.count = 1", "modem.delay.cgmr = 8000"});
    EXPECT_STREQ(modem_version, "") << "the start-up read of the version timed out";
    EXPECT_EQ(send("AT+CGMR", 0, 1), -1);
    /* Until both late answers have gone out to this process. */
    auto r = sim->handsim({"modem-log", "--wait", "ch1 < VTX", "--count", "2", "--timeout", "20"});
    ASSERT_EQ(r.status, 0) << r.err << modem_log();
    EXPECT_EQ(send("AT+SGMR=0,0,4"), 12);
    EXPECT_STREQ(reply, "+SGMR: 0x20b");
}

}  // namespace

/* A wait for the start-up thread is bounded: a modem slow to answer (or a
 * device missing, retried every 1000 s) does not hold the caller for good. */
TEST(ModemChannelThread, WaitIsBoundedAndSeesTheEnd) {
    simtest::SimOptions o;
    o.scenario = {"modem.count = 1", "modem.delay.sfun = 60000"};   /* past the 30 s time-out */
    o.time_scale = kScale;
    simtest::SimFixture sim(o);
    ASSERT_TRUE(sim.ok()) << sim.error();
    setenv("HANDSET_ROOT", sim.root().c_str(), 1);
    setenv("HANDSET_TIME_SCALE", std::to_string(kScale).c_str(), 1);
    modem_reset_state();
    modem_set_variant(/*sfun_timeout_s=*/30, ',');
    ASSERT_EQ(modem_start_channel_thread(), 0);
    EXPECT_FALSE(modem_wait_channel_thread(2000));    /* still in AT+SFUN=2 */
    EXPECT_TRUE(modem_wait_channel_thread(120000));   /* ends after the SFUN time-out */
    EXPECT_TRUE(modem_wait_channel_thread(0));        /* ended: at once */
    for (int fd : at_channel_fds)
        if (fd >= 0) hw::close(fd);
    modem_reset_state();
    unsetenv("HANDSET_ROOT");
}

