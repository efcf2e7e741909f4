/* The PCM calls against the simulated sound card: the parameters they
 * encode as the card decodes them, the order of the requests, and the
 * errors a refusing card gives. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hw.h"
#include "platform/pcm.h"
#include "tests/support/simfixture.h"

namespace {

const pcm_config kFmDownlink = {2, 32000, 7680, 2, PCM_FORMAT_S16_LE, 0, 0, 0};

class PcmTest : public ::testing::Test {
  protected:
    std::unique_ptr<simtest::SimFixture> sim;

    void boot(std::vector<std::string> scenario = {}) {
        simtest::SimOptions o;
        o.scenario = std::move(scenario);
        sim = std::make_unique<simtest::SimFixture>(o);
        ASSERT_TRUE(sim->ok()) << sim->error();
        setenv("HANDSET_ROOT", sim->root().c_str(), 1);
    }
    void TearDown() override { unsetenv("HANDSET_ROOT"); }
    /* The card's history once a line holds text (the close of a descriptor
     * reaches the card after the call returned). */
    std::string history(const std::string& text = "close") {
        return sim->handsim({"audio-log", "--wait", text, "--timeout", "10"}).out;
    }
};

TEST_F(PcmTest, EncodesTheConfigurationTheCardDecodes) {
    boot();
    pcm_config c = kFmDownlink;
    struct pcm* p = pcm_open(1, 4, PCM_OUT, &c);
    ASSERT_TRUE(pcm_is_ready(p)) << pcm_get_error(p);
    EXPECT_EQ(pcm_start(p), 0) << pcm_get_error(p);
    pcm_close(p);

    /* Interleaved S16_LE, 16-bit samples in 32-bit frames; thresholds left
     * at 0 become half the buffer (start) and the whole buffer (stop); the
     * boundary is the buffer doubled as far as it stays below INT_MAX. */
    const std::string abi = sizeof(long) == 4 ? "32" : "64";
    EXPECT_EQ(history(),
              "pcm C1D4p open\n"
              "pcm C1D4p hw_params abi=" + abi + " access=3 format=2 sample_bits=16 frame_bits=32 "
              "channels=2 rate=32000 period_size=7680 periods=2\n"
              "pcm C1D4p sw_params avail_min=1 start_threshold=7680 stop_threshold=15360 "
              "silence_threshold=0 boundary=2013265920\n"
              "pcm C1D4p prepare\n"
              "pcm C1D4p start\n"
              "pcm C1D4p drop\n"
              "pcm C1D4p close\n");
}

TEST_F(PcmTest, ExplicitThresholdsAreKept) {
    boot();
    pcm_config c = {1, 16000, 256, 4, PCM_FORMAT_S16_LE, 100, 900, 0};
    struct pcm* p = pcm_open(1, 4, PCM_OUT, &c);
    ASSERT_TRUE(pcm_is_ready(p)) << pcm_get_error(p);
    pcm_close(p);
    std::string h = history();
    EXPECT_NE(h.find("frame_bits=16 channels=1 rate=16000 period_size=256 periods=4"), std::string::npos) << h;
    EXPECT_NE(h.find("start_threshold=100 stop_threshold=900"), std::string::npos) << h;
}

/* The handset's 32-bit kernel layout (hw_params 604 bytes, sw_params 104:
 * snd_pcm_uframes_t is 4 bytes there), built by hand as a 32-bit program
 * would send it: the card must decode it from the request's size. */
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }

TEST_F(PcmTest, CardDecodesTheHandsetsThirtyTwoBitLayout) {
    boot();
    int fd = hw::open("/dev/snd/pcmC1D4p", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> hwp(604, 0);
    put32(hwp, 4 + 0 * 32, 1u << 3);    /* access: RW_INTERLEAVED */
    put32(hwp, 4 + 1 * 32, 1u << 2);    /* format: S16_LE */
    put32(hwp, 4 + 2 * 32, 1u << 0);    /* subformat: STD */
    auto interval = [&](int n, uint32_t v) {
        size_t at = 260 + (size_t)(n - 8) * 12;
        put32(hwp, at, v);
        put32(hwp, at + 4, v);
        put32(hwp, at + 8, 4);          /* integer */
    };
    interval(8, 16);
    interval(9, 32);
    interval(10, 2);
    interval(11, 32000);
    interval(13, 7680);
    interval(15, 2);
    const unsigned long hw_params32 = (3ul << 30) | (604ul << 16) | ('A' << 8) | 0x11;
    ASSERT_EQ(hw::dev_ioctl(fd, hw_params32, hwp.data(), hwp.size()), 0);

    std::vector<uint8_t> swp(104, 0);
    put32(swp, 12, 1);                  /* avail_min */
    put32(swp, 20, 7680);               /* start_threshold */
    put32(swp, 24, 15360);              /* stop_threshold */
    put32(swp, 36, 2013265920);         /* boundary */
    const unsigned long sw_params32 = (3ul << 30) | (104ul << 16) | ('A' << 8) | 0x13;
    ASSERT_EQ(hw::dev_ioctl(fd, sw_params32, swp.data(), swp.size()), 0);
    hw::close(fd);

    std::string h = history();
    EXPECT_NE(h.find("hw_params abi=32 access=3 format=2 sample_bits=16 frame_bits=32 channels=2 "
                     "rate=32000 period_size=7680 periods=2\n"),
              std::string::npos) << h;
    EXPECT_NE(h.find("sw_params avail_min=1 start_threshold=7680 stop_threshold=15360 "
                     "silence_threshold=0 boundary=2013265920\n"),
              std::string::npos) << h;
}

struct Refusal {
    const char* name;
    std::vector<std::string> scenario;
    unsigned card;
    pcm_config config;
    bool ready;           /* pcm_open gives a ready PCM (the failure is in pcm_start) */
    const char* error;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class PcmRefusal : public PcmTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PcmRefusal, ReportsTheStepThatFailed) {
    const Refusal& r = GetParam();
    boot(r.scenario);
    pcm_config c = r.config;
    struct pcm* p = pcm_open(r.card, 4, PCM_OUT, &c);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pcm_is_ready(p), r.ready ? 1 : 0);
    if (r.ready) {
        EXPECT_EQ(pcm_start(p), -1);
    }
    EXPECT_STREQ(pcm_get_error(p), r.error);
    pcm_close(p);
    /* A PCM that failed to open holds no descriptor: the card saw it close. */
    if (!r.ready && std::string(r.error).find("open") == std::string::npos) {
        EXPECT_NE(history("close").find("pcm C1D4p close\n"), std::string::npos);
    }
}

const pcm_config kSixChannels = {6, 32000, 7680, 2, PCM_FORMAT_S16_LE, 0, 0, 0};
const pcm_config kOddRate = {2, 22050, 7680, 2, PCM_FORMAT_S16_LE, 0, 0, 0};
const pcm_config k32Bit = {2, 32000, 7680, 2, PCM_FORMAT_S32_LE, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Card, PcmRefusal,
    ::testing::Values(
        Refusal{"busy", {"audio.pcm.fail = open"}, 1, kFmDownlink, false,
                "cannot open device '/dev/snd/pcmC1D4p': Device or resource busy"},
        Refusal{"no_such_card", {}, 2, kFmDownlink, false,
                "cannot open device '/dev/snd/pcmC2D4p': No such file or directory"},
        Refusal{"channels", {}, 1, kSixChannels, false, "cannot set hw params: Invalid argument"},
        Refusal{"rate", {}, 1, kOddRate, false, "cannot set hw params: Invalid argument"},
        Refusal{"format", {}, 1, k32Bit, false, "cannot set hw params: Invalid argument"},
        Refusal{"sw_params", {"audio.pcm.fail = sw_params"}, 1, kFmDownlink, false,
                "cannot set sw params: Invalid argument"},
        Refusal{"prepare", {"audio.pcm.fail = prepare"}, 1, kFmDownlink, true,
                "cannot prepare channel: Input/output error"},
        Refusal{"start", {"audio.pcm.fail = start"}, 1, kFmDownlink, true,
                "cannot start channel: Broken pipe"}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

}  // namespace
