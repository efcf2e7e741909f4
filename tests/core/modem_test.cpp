/* modem_send_at and the tokenizers against a scripted peer on a socket pair. */
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/modem.h"
#include "tests/core/tmproot.h"

namespace {

/* The far end of a channel: answers each command ("...\r") with the text the
 * script holds for it, as one write or in the given pieces. Unknown commands
 * get no answer. Records every command it got. */
class FakeModem {
public:
    FakeModem() {
        test_root();
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd = sv[0];
        peer_ = sv[1];
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeModem() {
        shutdown(fd, SHUT_RDWR);
        thread_.join();
        close(fd);
        close(peer_);
    }
    void answer(const std::string& cmd, std::vector<std::string> pieces) {
        std::lock_guard<std::mutex> l(m_);
        script_[cmd] = std::move(pieces);
    }
    /* Writes text to the channel now, unasked. */
    void push(const std::string& text) {
        ASSERT_EQ(send(peer_, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
    }
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> l(m_);
        return got_;
    }
    int fd;

private:
    void serve() {
        std::string pending;
        char buf[512];
        for (;;) {
            ssize_t n = read(peer_, buf, sizeof buf);
            if (n <= 0) return;
            pending.append(buf, n);
            size_t cr;
            while ((cr = pending.find('\r')) != std::string::npos) {
                std::string cmd = pending.substr(0, cr);
                pending.erase(0, cr + 1);
                std::vector<std::string> pieces;
                {
                    /* Recorded before the answer, so a caller that has its
                     * reply also sees the command in received(). */
                    std::lock_guard<std::mutex> l(m_);
                    if (script_.count(cmd)) pieces = script_[cmd];
                    got_.push_back(cmd);
                }
                /* MSG_NOSIGNAL: a test that gave up on its answer may have
                 * shut its end already. */
                for (auto& p : pieces)
                    if (send(peer_, p.data(), p.size(), MSG_NOSIGNAL) < 0) return;
            }
        }
    }
    int peer_;
    std::thread thread_;
    std::mutex m_;
    std::map<std::string, std::vector<std::string>> script_;
    std::vector<std::string> got_;
};

/* HANDSET_TIME_SCALE for a stretch of one test. Exchanges that must succeed
 * run on the real clock, so the fake modem's thread has the full 5 s to answer
 * however loaded the machine is; only waits that are meant to expire run on a
 * fast clock. */
class TimeScale {
public:
    explicit TimeScale(const char* scale) {
        const char* old = getenv("HANDSET_TIME_SCALE");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("HANDSET_TIME_SCALE", scale, 1);
    }
    ~TimeScale() {
        if (had_) setenv("HANDSET_TIME_SCALE", old_.c_str(), 1);
        else unsetenv("HANDSET_TIME_SCALE");
    }

private:
    bool had_ = false;
    std::string old_;
};

class Modem : public ::testing::Test {
protected:
    void SetUp() override { modem_reset_state(); }
    void TearDown() override { modem_reset_state(); }
    FakeModem modem;
    TimeScale real_clock{"1"};
    char reply[64] = {};
};

TEST_F(Modem, RepliesEndAtOkOrError) {
    struct {
        const char* what;
        std::vector<std::string> answer;
        int ret;
        const char* text;
    } cases[] = {
        {"ten-byte version", {"\r\nV1.2.3-abc\r\n\r\nOK\r\n"}, 10, "V1.2.3-abc"},
        {"lines joined without separators", {"\r\n+X: 1\r\n+X: 2\r\nOK\r\n"}, 10, "+X: 1+X: 2"},
        {"lone OK", {"\r\nOK\r\n"}, 0, ""},
        {"split across writes", {"\r\nV1.2", ".3-abc\r", "\n\r\nO", "K\r\n"}, 10, "V1.2.3-abc"},
        {"error with a code prefix", {"\r\n+CME ERROR: 10\r\n"}, -1, ""},
        {"plain error", {"\r\nVERSION\r\nERROR\r\n"}, -1, nullptr},
        {"reply larger than the buffer", {"\r\n" + std::string(80, 'x') + "\r\nOK\r\n"}, -1, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        modem.answer("AT+CGMR", c.answer);
        EXPECT_EQ(modem_send_at(modem.fd, "AT+CGMR", reply, sizeof reply, 0), c.ret);
        if (c.text) {
            EXPECT_STREQ(reply, c.text);
        }
    }
    EXPECT_EQ(modem.received().size(), std::size(cases));
}

TEST_F(Modem, ReplyBufferIsOptionalAndAlwaysTerminated) {
    modem.answer("AT", {"\r\nnoise\r\nOK\r\n"});
    EXPECT_EQ(modem_send_at(modem.fd, "AT", nullptr, 0, 0), 0);
    EXPECT_EQ(modem_send_at(modem.fd, "AT", reply, 0, 0), 0);
    /* Exactly the buffer size leaves no room for the terminator: too long. */
    char small[5];
    EXPECT_EQ(modem_send_at(modem.fd, "AT", small, sizeof small, 0), -1);
    char six[6];
    EXPECT_EQ(modem_send_at(modem.fd, "AT", six, sizeof six, 0), 5);
    EXPECT_STREQ(six, "noise");
}

TEST_F(Modem, DefaultChannelAndBadArguments) {
    modem.answer("AT+SGMR=0,0,4", {"+SGMR: 0x200\r\nOK\r\n"});
    /* No channel open yet: the default channel cannot be written. */
    EXPECT_EQ(modem_send_at(-1, "AT+SGMR=0,0,4", reply, sizeof reply, 0), -1);
    at_channel_fds[0] = modem.fd;
    EXPECT_EQ(modem_send_at(-1, "AT+SGMR=0,0,4", reply, sizeof reply, 0), 12);
    EXPECT_STREQ(reply, "+SGMR: 0x200");
    EXPECT_EQ(modem_send_at(-1, nullptr, reply, sizeof reply, 0), -1);
    EXPECT_EQ(modem.received(), std::vector<std::string>{"AT+SGMR=0,0,4"});
}

TEST_F(Modem, SilenceTimesOutAfterTheDefaultFiveSeconds) {
    {
        /* A fast clock, so 5 s of handset time pass in 50 ms. The upper bound
         * only tells the default from the 30 s of the radio switch-on and
         * leaves a loaded machine half a second of real time. */
        TimeScale fast("100");
        int64_t t0 = hw::monotonic_ms();
        EXPECT_EQ(modem_send_at(modem.fd, "AT+SILENT", reply, sizeof reply, 0), -1);
        int64_t waited = hw::monotonic_ms() - t0;
        EXPECT_GE(waited, 5000);
        EXPECT_LT(waited, 60000);
    }
    /* A reply that starts and then stops also times out instead of hanging.
     * The 2 s are 100 ms here: time for the fake modem to send its half. */
    TimeScale fast("20");
    modem.answer("AT+HALF", {"\r\n+HALF: 1"});
    int64_t t0 = hw::monotonic_ms();
    EXPECT_EQ(modem_send_at(modem.fd, "AT+HALF", reply, sizeof reply, 2), -1);
    EXPECT_GE(hw::monotonic_ms() - t0, 2000);
}

TEST_F(Modem, StaleLinesAreNotTakenForTheNextReply) {
    /* Trailing and late lines that nobody asked for are dropped when the
     * next command is sent. */
    modem.answer("AT+A", {"\r\nA-REPLY\r\nOK\r\n+CREG: 1\r\nOK\r\n"});
    modem.answer("AT+B", {"\r\nB-REPLY\r\nOK\r\n"});
    EXPECT_EQ(modem_send_at(modem.fd, "AT+A", reply, sizeof reply, 0), 7);
    modem.push("\r\nLATE\r\nOK\r\n");
    EXPECT_EQ(modem_send_at(modem.fd, "AT+B", reply, sizeof reply, 0), 7);
    EXPECT_STREQ(reply, "B-REPLY");
}

TEST_F(Modem, PromptAndLongLines) {
    /* "> " alone is a complete line; a line longer than the 2048-byte reader
     * buffer is dropped in pieces and the exchange still finds its OK. */
    modem.answer("AT+CMGS=1", {"\r\n> "});
    modem.answer("AT+LONG", {"\r\n" + std::string(5000, 'z') + "\r\nOK\r\n"});
    {
        TimeScale fast("1000");  /* the prompt is not a final result: it times out */
        EXPECT_EQ(modem_send_at(modem.fd, "AT+CMGS=1", reply, sizeof reply, 1), -1);
    }
    EXPECT_EQ(modem_send_at(modem.fd, "AT+LONG", nullptr, 0, 0), 0);
}

TEST_F(Modem, ExchangesFromSeveralThreadsKeepTheirOwnReplies) {
    /* Item workers share the one reply reader; each exchange must still get
     * its own answer. */
    const char* cmds[] = {"AT+ONE", "AT+TWO", "AT+THREE"};
    for (const char* c : cmds) modem.answer(c, {std::string("\r\n") + c + "-REPLY\r\n", "OK\r\n"});
    std::vector<std::thread> threads;
    int wrong[3] = {};
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; i++) {
                char mine[64];
                int n = modem_send_at(modem.fd, cmds[t], mine, sizeof mine, 0);
                if (n < 0 || std::string(mine) != std::string(cmds[t]) + "-REPLY") wrong[t]++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ((std::vector<int>(wrong, wrong + 3)), (std::vector<int>{0, 0, 0}));
}

TEST(AtTokens, SkipPrefixAndNumbers) {
    char line[] = "+EUICC: 1, 0,255";
    char* cur = line;
    int a = -1, b = -1, c = -1, d = -1;
    ASSERT_EQ(at_skip_prefix(&cur), 0);
    EXPECT_EQ(at_next_int(&cur, &a), 0);
    EXPECT_EQ(at_next_int(&cur, &b), 0);
    EXPECT_EQ(at_next_int(&cur, &c), 0);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(at_next_int(&cur, &d), -1);
    EXPECT_EQ((std::vector<int>{a, b, c, d}), (std::vector<int>{1, 0, 255, -1}));

    struct { const char* text; int skip; int first; int value; } cases[] = {
        {"no colon here", -1, -1, 0},
        {"+X: abc,1", 0, -1, 0},
        {"+X:", 0, -1, 0},
        {"+X: 0x200", 0, 0, 0},
        {"+X: -7,3", 0, 0, -7},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.text);
        std::string s = t.text;
        char* p = s.data();
        EXPECT_EQ(at_skip_prefix(&p), t.skip);
        if (t.skip < 0) continue;
        int v = 0;
        EXPECT_EQ(at_next_int(&p, &v), t.first);
        if (t.first == 0) {
            EXPECT_EQ(v, t.value);
        }
    }
    char* null_cur = nullptr;
    EXPECT_EQ(at_skip_prefix(nullptr), -1);
    EXPECT_EQ(at_skip_prefix(&null_cur), -1);
    EXPECT_EQ(at_next_token(&null_cur), nullptr);
}

TEST(AtTokens, TokensSplitAtTheVariantSeparator) {
    char line[] = "a, b ,c";
    char* cur = line;
    EXPECT_STREQ(at_next_token(&cur), "a");
    EXPECT_STREQ(at_next_token(&cur), "b ");
    EXPECT_STREQ(at_next_token(&cur), "c");
    EXPECT_EQ(cur, nullptr);

    modem_set_variant(5, ' ');  /* benchtest splits at spaces */
    char words[] = "+X: 1 2";
    cur = words;
    EXPECT_STREQ(at_next_token(&cur), "+X:");
    EXPECT_STREQ(at_next_token(&cur), "1");
    EXPECT_STREQ(at_next_token(&cur), "2");
    modem_set_variant(30, ',');
}

}  // namespace
