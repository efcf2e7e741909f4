/* The audio items end to end: receiver, phone loopback, headset and FM
 * radio against the simulated sound card, modem, headset and FM receiver. */
#include <algorithm>
#include <chrono>
#include <sstream>

#include <unistd.h>

#include "tests/items/itemfix.h"

using namespace itemtest;

namespace {

/* Lines of text that contain what (in order). */
std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.find(what) != std::string::npos) out.push_back(l);
    return out;
}

class AudioTest : public ItemTest {
  protected:
    /* The sound history (mixer, playback, PCM, FM), once count lines hold text. */
    std::string audio_log(const std::string& text = "", int count = 1) {
        if (text.empty()) return sim->handsim({"audio-log"}).out;
        auto r = sim->handsim({"audio-log", "--wait", text, "--count", std::to_string(count), "--timeout", "20"});
        EXPECT_EQ(r.status, 0) << "no '" << text << "' in the sound history:\n" << sim->handsim({"audio-log"}).out;
        return r.out;
    }
    /* AT+SPVLOOP commands the modem got, in order ("AT+SPVLOOP=1,0,8,2,3,0"). */
    std::vector<std::string> loops() {
        std::vector<std::string> out;
        for (const std::string& l : lines_with(sim->handsim({"modem-log"}).out, "> AT+SPVLOOP="))
            out.push_back(l.substr(l.find("AT+")));
        return out;
    }
    bool modem_got(const std::string& cmd, int count = 1) {
        return sim->handsim({"modem-log", "--wait", cmd, "--count", std::to_string(count), "--timeout", "20"}).status == 0;
    }
    /* The first text row (from row 2) showing text in fg, or -1. Long rows
     * wrap, so tests find a row rather than assume it. */
    int row_of(const shot::Image& img, const std::string& text, uint32_t fg) {
        for (int r = 2; r < 23; r++)
            if (shows(img, r, 0, text, fg)) return r;
        return -1;
    }
    /* Until some row shows text; that row, or -1. */
    int wait_row(const std::string& text, uint32_t fg) {
        int found = -1;
        wait_screen([&](const shot::Image& img) { return (found = row_of(img, text, fg)) >= 0; });
        return found;
    }
    /* The softkey bar offers "成功" (left slot). */
    bool offers_pass(const shot::Image& img) { return shows_at(img, 0, img.height - 8, "成功", TITLE_TEXT); }
    void headset(int state) { ASSERT_TRUE(sim->set("headset.state", std::to_string(state))); }
    void headset_key(int code, int value) {
        auto r = sim->handsim({"headset-key", std::to_string(code), std::to_string(value)});
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

const std::string kPlay = "tinyplay /system/media/benchtest_sample.wav -D 1";

/* ---- Receiver ----------------------------------------------------------------------- */

TEST_F(AudioTest, ReceiverPlaysTheSampleUntilTheOperatorJudges) {
    boot();
    launch();
    open_item("- 听筒");
    ASSERT_TRUE(wait_shows(3, 0, "听筒中正在播放...", WHITE));
    audio_log(kPlay, 2);   /* the sample plays again and again */
    softkey(SOFT_PASS);
    EXPECT_EQ(row(item_index("- 听筒")), 2);

    /* Every pass routes the receiver path, plays, and the path is switched
     * off once when the item ends. */
    std::vector<std::string> h = lines_with(audio_log(), "");
    ASSERT_GE(h.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(h.begin(), h.begin() + 6),
              (std::vector<std::string>{"tinymix -D 1 0 2", "tinymix -D 1 90 1", kPlay + " played 500ms",
                                        "tinymix -D 1 0 2", "tinymix -D 1 90 1", kPlay + " played 500ms"}));
    EXPECT_EQ(h.back(), "tinymix -D 1 90 0");
    EXPECT_EQ(std::count(h.begin(), h.end(), "tinymix -D 1 90 0"), 1);
}

TEST_F(AudioTest, ReceiverWhosePlaybackNeverEndsIsStoppedAndFails) {
    /* tinyplay hangs and ignores SIGTERM: the playback is stopped at the
     * tools' bound, and the operator's "成功" cannot stand for it. */
    boot({"tool.tinyplay.hang = *"});
    launch();
    open_item("- 听筒");
    ASSERT_TRUE(wait_shows(3, 0, "听筒中正在播放...", WHITE));
    audio_log("tinymix -D 1 90 1");   /* the command with the hanging tinyplay has begun */
    softkey(SOFT_PASS);
    EXPECT_EQ(row(item_index("- 听筒")), 1);
    EXPECT_TRUE(logged("playback_thread: Error: still running after 30 s, stopped")) << sim->log("FACTORY");
    EXPECT_TRUE(logged("[test_receiver_start]: the playback was killed, the item fails"));
    /* The path is still switched off once the playback is gone. */
    EXPECT_EQ(lines_with(audio_log(), "").back(), "tinymix -D 1 90 0");
}

/* The card number comes from the link's text: exactly "cardN". */
struct CardCase {
    const char* link;
    const char* logged;   /* "get_card_num_by_name: open %s len %d" */
    int card;
};

void PrintTo(const CardCase& c, std::ostream* os) { *os << c.link; }

class CardLink : public AudioTest, public ::testing::WithParamInterface<CardCase> {};

TEST_P(CardLink, GivesTheCardOfTheLink) {
    const CardCase& c = GetParam();
    /* Handset time at real speed, so that a try costs less than the pause
     * between two tries. */
    boot({std::string("audio.card_link = ") + c.link}, 1);
    launch();
    open_item("- 听筒");
    ASSERT_TRUE(logged(c.logged)) << sim->log("FACTORY");
    std::string tinymix = "tinymix -D " + std::to_string(c.card) + " 0 2";
    ASSERT_TRUE(wait_shows(3, 0, "听筒中正在播放...", WHITE));
    if (c.card >= 0) {
        audio_log(kPlay);
    } else {
        /* No card: the tools refuse (nothing reaches the mixer) and the
         * worker keeps trying, a second apart rather than back to back. */
        ASSERT_TRUE(logged("playback_thread: OK", 2));
        EXPECT_NE(sim->read_file("/.handsim/tools.log").find(tinymix), std::string::npos);
        EXPECT_EQ(audio_log(), "");
        /* At most one try per second, not the dozens of a loop without a
         * pause. */
        int before = count("playback_thread: OK");
        auto t0 = std::chrono::steady_clock::now();
        usleep(500 * 1000);
        int tries = count("playback_thread: OK") - before;
        double handset_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LE(tries, handset_s + 2) << tries << " tries in " << handset_s << " s";
    }
    softkey(SOFT_FAIL);
    EXPECT_EQ(row(item_index("- 听筒")), 1);
}

INSTANTIATE_TEST_SUITE_P(Items, CardLink,
                         ::testing::Values(CardCase{"card1", "get_card_num_by_name: open card1 len 5", 1},
                                           CardCase{"card10", "get_card_num_by_name: open card10 len 6", -1},
                                           CardCase{"sound1", "get_card_num_by_name: open sound1 len 6", -1},
                                           CardCase{"missing", "get_card_num_by_name: open  len 0", -1}),
                         [](const ::testing::TestParamInfo<CardCase>& i) { return std::string(i.param.link); });

/* ---- Phone loopback ------------------------------------------------------------------ */

TEST_F(AudioTest, LoopbackAdvancesOnlyOnThePowerKey) {
    boot();
    launch();
    open_item("- 手机回路");
    ASSERT_TRUE(wait_shows(3, 0, "麦克风与听筒回路测试中...", WHITE));
    /* The first line wraps: the hint is on the row after it. */
    EXPECT_EQ(row_of(screen(), "按电源键进行下一项测试！", WHITE), 5);
    ASSERT_TRUE(modem_got("AT+SPVLOOP=1,0,8,2,3,0"));
    for (int k : {K_DOWN, K_UP, K_MENU, K_BACK}) {
        key(k);
        ASSERT_TRUE(logged("[ui_wait_key]: key=" + std::to_string(k))) << sim->log("FACTORY");
    }
    EXPECT_TRUE(shows(3, 0, "麦克风与听筒回路测试中...", WHITE));
    EXPECT_EQ(loops(), (std::vector<std::string>{"AT+SPVLOOP=0,0,0,0,0,0", "AT+SPVLOOP=1,0,8,2,3,0"}));

    key(K_POWER);
    ASSERT_TRUE(wait_shows(3, 0, "麦克风与扬声器回路测试中...", WHITE));
    ASSERT_TRUE(modem_got("AT+SPVLOOP=1,1,8,2,3,0"));
    softkey(SOFT_PASS);
    EXPECT_EQ(row(item_index("- 手机回路")), 2);
    ASSERT_TRUE(modem_got("AT+SPVLOOP=0,0,0,0,0,0", 3));
    EXPECT_EQ(loops(), (std::vector<std::string>{"AT+SPVLOOP=0,0,0,0,0,0", "AT+SPVLOOP=1,0,8,2,3,0",
                                                 "AT+SPVLOOP=0,0,0,0,0,0", "AT+SPVLOOP=1,1,8,2,3,0",
                                                 "AT+SPVLOOP=0,0,0,0,0,0"}));
}

/* ---- Headset -------------------------------------------------------------------------- */

struct HeadsetCase {
    const char* name;
    int state;
    const char* kind;   /* second row */
    const char* loop;   /* loop command on insertion */
    bool pass_offered;
    int softkey, result;
};

void PrintTo(const HeadsetCase& c, std::ostream* os) { *os << c.name; }

class HeadsetInsert : public AudioTest, public ::testing::WithParamInterface<HeadsetCase> {};

TEST_P(HeadsetInsert, LoopsTheHeadsetAndOffersPassOnlyWithAMicrophone) {
    const HeadsetCase& c = GetParam();
    boot();
    launch();
    open_item("- 耳机");
    ASSERT_TRUE(wait_shows(3, 0, "请插入耳机!", WHITE));
    ASSERT_TRUE(wait_softkeys());
    EXPECT_FALSE(offers_pass(screen()));

    headset(c.state);
    int key_row = wait_row("耳机按键状态:释放", WHITE);
    ASSERT_GT(key_row, 5);
    shot::Image img = screen();
    EXPECT_TRUE(shows(img, 3, 0, "耳机已插入!", WHITE));
    EXPECT_TRUE(shows(img, 4, 0, c.kind, WHITE));
    EXPECT_TRUE(shows(img, 5, 0, "麦克风与耳机回路测试中....", WHITE));
    ASSERT_TRUE(modem_got(c.loop));
    EXPECT_EQ(offers_pass(img), c.pass_offered);

    /* Without a slot for "成功" its key does nothing: the softkey below
     * decides. */
    if (!c.pass_offered) key(SOFT_PASS);
    softkey(c.softkey);
    EXPECT_EQ(row(item_index("- 耳机")), c.result);
    EXPECT_EQ(loops(), (std::vector<std::string>{"AT+SPVLOOP=0,0,0,0,0,0", c.loop, "AT+SPVLOOP=0,0,0,0,0,0"}));
}

INSTANTIATE_TEST_SUITE_P(
    Items, HeadsetInsert,
    ::testing::Values(HeadsetCase{"with_microphone", 1, "耳机带有麦克风", "AT+SPVLOOP=1,2,8,2,3,0", true, SOFT_PASS, 2},
                      HeadsetCase{"without_microphone", 2, "耳机不带麦克风", "AT+SPVLOOP=1,4,8,2,3,0", false,
                                  SOFT_FAIL, 1}),
    [](const ::testing::TestParamInfo<HeadsetCase>& i) { return std::string(i.param.name); });

class PassOffer : public AudioTest, public ::testing::WithParamInterface<const char*> {};

/* The headset is in from the start and the item's softkey wait is held
 * back, so the worker offers "成功" before the wait draws its own bar: the
 * offer must still be there, and taken. */
TEST_P(PassOffer, SurvivesTheWaitsOwnBar) {
    boot({"headset.state = 1"});
    launch({"HANDSET_WAIT_DELAY_MS=4000"});
    open_item(GetParam());
    ASSERT_TRUE(wait_shows(3, 0, "耳机已插入!", WHITE));
    ASSERT_TRUE(logged("[ui_wait_softkey]: |失败|返回")) << sim->log("FACTORY");
    ASSERT_TRUE(wait_screen([&](const shot::Image& i) { return offers_pass(i); })) << sim->log("FACTORY");
    softkey(SOFT_PASS);
    EXPECT_EQ(row(item_index(GetParam())), 2);
}

INSTANTIATE_TEST_SUITE_P(Items, PassOffer, ::testing::Values("- 耳机", "- 收音机"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.index == 0 ? "headset" : "fm");
                         });

TEST_F(AudioTest, HeadsetLabelsFollowInsertAndRemove) {
    boot();
    launch();
    open_item("- 耳机");
    ASSERT_TRUE(wait_shows(3, 0, "请插入耳机!", WHITE));
    headset(1);
    ASSERT_TRUE(wait_shows(4, 0, "耳机带有麦克风", WHITE));
    ASSERT_TRUE(wait_screen([&](const shot::Image& i) { return offers_pass(i); }));
    /* Swapped for one without microphone: the labels stay as they were. */
    headset(2);
    ASSERT_TRUE(wait_shows(4, 0, "耳机不带麦克风", WHITE));
    EXPECT_TRUE(offers_pass(screen()));
    ASSERT_TRUE(modem_got("AT+SPVLOOP=1,4,8,2,3,0"));
    /* Removed: "成功" goes, the loop is switched off. */
    headset(0);
    ASSERT_TRUE(wait_shows(3, 0, "请插入耳机!", WHITE));
    ASSERT_TRUE(wait_screen([&](const shot::Image& i) { return !offers_pass(i); }));
    EXPECT_FALSE(shows(4, 0, "耳机不带麦克风", WHITE));
    EXPECT_EQ(loops(), (std::vector<std::string>{"AT+SPVLOOP=0,0,0,0,0,0", "AT+SPVLOOP=1,2,8,2,3,0",
                                                 "AT+SPVLOOP=1,4,8,2,3,0", "AT+SPVLOOP=0,0,0,0,0,0"}));
    softkey(SOFT_BACK);
    EXPECT_EQ(row(item_index("- 耳机")), 0);
}

TEST_F(AudioTest, HeadsetKeyShowsTransitionsOnly) {
    boot();
    launch();
    open_item("- 耳机");
    ASSERT_TRUE(wait_shows(3, 0, "请插入耳机!", WHITE));
    headset(1);
    const int kr = wait_row("耳机按键状态:释放", WHITE);
    ASSERT_GT(kr, 5);
    headset_key(226, 1);
    ASSERT_TRUE(wait_shows(kr, 0, "耳机按键状态:按下", WHITE));

    /* A repeated press value and keys other than 226 and 107 draw nothing. */
    long before = pans();
    int accepted = count("[headset_keypressed]: ret=1");
    headset_key(226, 1);
    headset_key(115, 0);
    headset_key(114, 1);
    ASSERT_TRUE(logged("[headset_keypressed]: ret=1", accepted + 1));
    ASSERT_TRUE(logged("code=114"));
    EXPECT_EQ(pans(), before);
    EXPECT_TRUE(shows(kr, 0, "耳机按键状态:按下", WHITE));

    /* The second key code releases as well. */
    headset_key(107, 0);
    ASSERT_TRUE(wait_shows(kr, 0, "耳机按键状态:释放", WHITE));
    softkey(SOFT_PASS);
    EXPECT_EQ(row(item_index("- 耳机")), 2);
}

TEST_F(AudioTest, HeadsetWithoutItsKeyDeviceSwitchesTheLoopOffAndWaitsForTheOperator) {
    boot({"input.headset-keyboard.gone = 1", "headset.state = 1"});
    launch();
    open_item("- 耳机");
    ASSERT_TRUE(logged("[headset_check_thread]: open headset-keyboard fail")) << sim->log("FACTORY");
    ASSERT_TRUE(modem_got("AT+SPVLOOP=0,0,0,0,0,0"));
    EXPECT_FALSE(shows(3, 0, "耳机已插入!", WHITE));
    softkey(SOFT_FAIL);
    EXPECT_EQ(row(item_index("- 耳机")), 1);
    EXPECT_EQ(loops(), std::vector<std::string>{"AT+SPVLOOP=0,0,0,0,0,0"});
}

/* ---- FM radio ---------------------------------------------------------------------------- */

struct RssiCase {
    int rssi;
    const char* verdict_line;
    const char* last_line;   /* row 9 */
};

void PrintTo(const RssiCase& c, std::ostream* os) { *os << c.rssi; }

class FmRssi : public AudioTest, public ::testing::WithParamInterface<RssiCase> {};

TEST_P(FmRssi, ShowsTheSignalAgainstTheLimitAndLeavesTheVerdictToTheOperator) {
    const RssiCase& c = GetParam();
    boot({"fm.rssi = " + std::to_string(c.rssi)});
    launch();
    open_item("- 收音机");
    ASSERT_TRUE(wait_shows(3, 0, "请插入耳机!", WHITE));
    EXPECT_FALSE(offers_pass(screen()));
    headset(1);
    /* Frequency, strength, the strength against the limit, then one row
     * left empty before the last line. */
    const int last = wait_row(c.last_line, WHITE);
    ASSERT_GT(last, 0) << sim->log("FACTORY");
    shot::Image img = screen();
    EXPECT_TRUE(shows(img, 3, 0, "耳机已插入!", WHITE));
    EXPECT_EQ(row_of(img, "设置接收频率:87.5MHz", WHITE), 5);
    const int strength = row_of(img, "当前信号强度:" + std::to_string(c.rssi) + "(dBm)", WHITE);
    const int verdict = row_of(img, c.verdict_line, WHITE);
    EXPECT_GT(strength, 5);
    EXPECT_GT(verdict, strength);
    EXPECT_EQ(last, verdict + 2);
    EXPECT_TRUE(offers_pass(img));
    audio_log("tinymix -D 1 98 1");
    EXPECT_EQ(sim->read_file("/proc/pin_switch/iis0_sys_sel/vbc_iis0").substr(0, 1), "1");

    softkey(SOFT_PASS);
    EXPECT_EQ(row(item_index("- 收音机")), 2);

    /* Tuned in this order, routed while the item ran, all undone at its end. */
    /* (The PCM's close reaches the card when the server sees its socket
     * go, which may come after the receiver's last request.) */
    std::vector<std::string> h = lines_with(audio_log("fm close"), "");
    auto closed = std::find(h.begin(), h.end(), "pcm C1D4p close");
    ASSERT_NE(closed, h.end());
    h.erase(closed);
    std::vector<std::string> want = {
        "fm open", "fm enable 1", "fm volume 0", "fm tune 875", "fm volume 9", "fm rssi " + std::to_string(c.rssi),
        "pcm C1D4p open",
        "pcm C1D4p hw_params abi=64 access=3 format=2 sample_bits=16 frame_bits=32 channels=2 rate=32000 "
        "period_size=7680 periods=2",
        "pcm C1D4p sw_params avail_min=1 start_threshold=7680 stop_threshold=15360 silence_threshold=0 "
        "boundary=2013265920",
        "pcm C1D4p prepare", "pcm C1D4p start",
        "tinymix -D 1 0 2", "tinymix -D 1 88 0", "tinymix -D 1 90 0", "tinymix -D 1 69 1", "tinymix -D 1 72 1",
        "tinymix -D 1 79 1", "tinymix -D 1 91 1", "tinymix -D 1 98 1",
        "tinymix -D 1 69 0", "tinymix -D 1 72 0", "tinymix -D 1 79 0", "tinymix -D 1 91 0", "tinymix -D 1 98 0",
        "pcm C1D4p drop", "fm enable 0", "fm close"};
    if (sizeof(long) == 4) {
        want[7].replace(want[7].find("abi=64"), 6, "abi=32");
    }
    EXPECT_EQ(h, want);
    EXPECT_EQ(sim->read_file("/proc/pin_switch/iis0_sys_sel/ap_iis0").substr(0, 1), "1");
}

INSTANTIATE_TEST_SUITE_P(Items, FmRssi,
                         ::testing::Values(RssiCase{-105, "当前信号强度>=-105(dBm)", "是否能听到电台节目?"},
                                           RssiCase{-106, "当前信号强度<-105(dBm)", "收音机测试失败"}),
                         [](const ::testing::TestParamInfo<RssiCase>& i) {
                             return "rssi_minus_" + std::to_string(-i.param.rssi);
                         });

/* A receiver request that fails: what the screen says and how the
 * receiver is left. */
struct FmFault {
    const char* fail;
    bool weak_signal;          /* "弱信号，搜台超时" */
    std::vector<std::string> history;
};

void PrintTo(const FmFault& c, std::ostream* os) { *os << c.fail; }

class FmFailure : public AudioTest, public ::testing::WithParamInterface<FmFault> {};

TEST_P(FmFailure, ShowsTheFailureAndReleasesTheReceiver) {
    const FmFault& c = GetParam();
    boot({std::string("fm.fail = ") + c.fail, "headset.state = 1"});
    launch();
    open_item("- 收音机");
    ASSERT_TRUE(wait_shows(4, 0, "测试失败!", RED)) << sim->log("FACTORY");
    shot::Image img = screen();
    EXPECT_TRUE(shows(img, 3, 0, "耳机已插入!", WHITE));
    EXPECT_EQ(shows(img, 6, 0, "弱信号，搜台超时", RED), c.weak_signal);
    EXPECT_EQ(row_of(img, "收音机测试失败", RED) > 6, c.weak_signal);
    if (!c.history.empty()) audio_log(c.history.back());
    EXPECT_EQ(lines_with(audio_log(), "fm "), c.history);
    softkey(SOFT_FAIL);
    EXPECT_EQ(row(item_index("- 收音机")), 1);
    EXPECT_EQ(lines_with(audio_log(), "pcm "), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Items, FmFailure,
    ::testing::Values(FmFault{"open", false, {}},
                      FmFault{"enable", false, {"fm open", "fm enable 1 failed", "fm close"}},
                      FmFault{"tune", true, {"fm open", "fm enable 1", "fm volume 0", "fm tune 875 failed", "fm enable 0", "fm close"}},
                      FmFault{"rssi", true,
                              {"fm open", "fm enable 1", "fm volume 0", "fm tune 875", "fm volume 9", "fm rssi failed",
                               "fm enable 0", "fm close"}}),
    [](const ::testing::TestParamInfo<FmFault>& i) { return std::string(i.param.fail); });

TEST_F(AudioTest, FmReceiverThatWillNotSwitchOffIsStillClosed) {
    boot({"fm.fail = disable", "headset.state = 1"});
    launch();
    open_item("- 收音机");
    ASSERT_GT(wait_row("是否能听到电台节目?", WHITE), 0) << sim->log("FACTORY");
    softkey(SOFT_PASS);
    std::vector<std::string> fm = lines_with(audio_log("fm close"), "fm ");
    ASSERT_GE(fm.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(fm.end() - 2, fm.end()),
              (std::vector<std::string>{"fm enable 0 failed", "fm close"}));
    EXPECT_TRUE(logged("FM disable faile!"));
}

TEST_F(AudioTest, FmWithoutThePcmGivesTheI2sPortBack) {
    boot({"audio.pcm.fail = open", "headset.state = 1"});
    launch();
    open_item("- 收音机");
    ASSERT_TRUE(logged("playback_thread:cannot open pcm_fm_dl : cannot open device '/dev/snd/pcmC1D4p'"))
        << sim->log("FACTORY");
    EXPECT_EQ(sim->read_file("/proc/pin_switch/iis0_sys_sel/vbc_iis0").substr(0, 1), "1");
    EXPECT_EQ(sim->read_file("/proc/pin_switch/iis0_sys_sel/ap_iis0").substr(0, 1), "1");
    EXPECT_EQ(lines_with(audio_log(), "tinymix"), std::vector<std::string>{});
    softkey(SOFT_FAIL);
    EXPECT_EQ(lines_with(audio_log("fm close"), "fm enable 0").size(), 1u);
}

}  // namespace
