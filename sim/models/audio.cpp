/* audio.cpp -- the handset's sound card, FM receiver and wired headset.
 *
 *   /proc/asound/vtrxphone   link to the card ("card1" by default; scenario
 *                            audio.card_link, "missing" for none)
 *   /dev/snd/pcmC<N>D4p      the FM downlink PCM of that card: checks the
 *                            hardware and software parameters (either
 *                            kernel layout: the request's size says which),
 *                            then prepare and start, in that order
 *   /dev/Kelvo_FM            FM receiver: enable, volume, tune, RSSI, seek
 *   /sys/class/switch/h2w/state   headset switch (headset.state 0/1/2)
 *   "headset-keyboard"       input device of the headset key (226, 107)
 *   /proc/pin_switch/iis0_sys_sel/{vbc_iis0,ap_iis0}   I2S port selection
 *   /system/media/benchtest_sample.wav   a 0.5 s 1 kHz tone
 *   tools tinymix, tinyplay  mixer changes and playback on the card; tinyplay
 *                            lasts the sample's duration (handset time),
 *                            unless audio.play_cut_ms breaks it off sooner,
 *                            and is heard only through a switched-on route
 *
 * Everything that happens to the sound path is appended, in order, to
 * DIR/.handsim/audio.log: "tinymix -D 1 63 1", "tinyplay FILE -D 1 played
 * 500ms" when a playback ended (" cut 120/500ms" instead when it stopped or
 * was killed before the file's end; " silent" last when no output route
 * was on),
 * "pcm C1D4p hw_params ...", "pcm C1D4p start", "fm tune 875" ...; the
 * verb `audio-log [--wait TEXT [--count N] [--timeout S]]` prints it.
 * `headset-key CODE [VALUE ...]` sends key records on the headset key
 * device (default: a press and a release).
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hw.h"
#include "sim/device.h"
#include "sim/models/display.h"

SIM_SETTING("audio.card_link", "text", "card1",
            "text of the link /proc/asound/vtrxphone (card1, card10 ...; missing: no link)");
SIM_SETTING("audio.pcm.fail", "enum none|open|hw_params|sw_params|prepare|start", "none",
            "the FM downlink PCM refuses this step (open: the device is busy)");
SIM_SETTING("headset.state", "int 0..2", "0",
            "headset switch: 0 none, 1 headset with microphone, 2 without microphone");
SIM_SETTING("audio.play_cut_ms", "int 0..3600000", "0",
            "tinyplay breaks off after this many ms of handset time when its file lasts longer, "
            "and fails (0: plays to the end)");
SIM_SETTING("fm.rssi", "int -200..0", "-60", "signal strength, dBm, the FM receiver reports");
SIM_SETTING("fm.fail", "enum none|open|enable|mute|tune|unmute|rssi|seek|disable", "none",
            "the FM receiver request that fails (open: no such device)");
SIM_SETTING("fm.seek_freq", "int 875..1080", "878",
            "frequency, 100 kHz units, a seek finds");

namespace {

constexpr const char* kLogFile = "/.handsim/audio.log";
constexpr const char* kSample = "/system/media/benchtest_sample.wav";

/* One line appended to the audio history (a single write, so lines of
 * tools and the server never interleave). */
void append_line(const std::string& root, const std::string& line) {
    // O_APPEND makes each write land at the current end of the file, whichever process wrote last.
    // The directory is not created here, and a log that cannot be opened loses the line silently,
    // so a caller gets no sign of it.
    int fd = ::open((root + kLogFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string l = line + "\n";
    ssize_t n = ::write(fd, l.data(), l.size());
    (void)n;
    ::close(fd);
}

/* The card number the link names: "cardN" -> N, else -1. */
int card_of_link(const std::string& link) {
    // At least one character must follow "card", so a bare "card" gives -1. The whole rest must be
    // a number from 0 to 31: "card10" gives 10, while "card1x", "card32" and "missing" give -1.
    if (link.size() < 5 || link.compare(0, 4, "card") != 0) return -1;
    char* end = nullptr;
    long n = strtol(link.c_str() + 4, &end, 10);
    if (*end || n < 0 || n > 31) return -1;
    return (int)n;
}

/* The card the scenario serves (its link text; 1 when there is none). */
int served_card(const std::string& link) {
    int n = card_of_link(link);
    // A PCM node is served even when the link is absent or names no card: "missing" still gives
    // card 1 and so pcmC1D4p. Callers that must tell the two cases apart look at the link text
    // themselves, as card_present() does.
    return n < 0 ? 1 : n;
}

// WAVE files are little-endian, so the bytes are written one by one, low byte first, whatever the
// host's order. 16000 (0x3E80) becomes 80 3E.
void little16(std::string& s, unsigned v) {
    s += (char)(v & 0xff);
    s += (char)((v >> 8) & 0xff);
}
void little32(std::string& s, unsigned v) {
    little16(s, v & 0xffff);
    little16(s, v >> 16);
}

/* A 16-bit mono RIFF/WAVE file: ms milliseconds of a 1 kHz tone. */
std::string make_tone(unsigned rate, unsigned ms) {
    // The product is taken in 32 bits, so rate * ms must stay below 2^32; at 16000 Hz that allows
    // about 268 seconds. For the installed sample, 16000 * 500 / 1000 gives 8000 frames, or 16000
    // bytes.
    unsigned frames = rate * ms / 1000;
    std::string pcm;
    pcm.reserve(frames * 2);
    // At 16000 Hz one period of the tone takes 16 samples, with the peak of 8000 at sample 4.
    // Going through int16_t and the mask keeps the two's complement form of negative samples:
    // -8000 is stored as 0xE0C0.
    for (unsigned i = 0; i < frames; i++)
        little16(pcm, (unsigned)(int16_t)lround(8000 * sin(2 * M_PI * 1000.0 * i / rate)) & 0xffff);
    std::string w = "RIFF";
    // The RIFF size counts everything after its own field: 36 bytes of remaining header plus the
    // samples. For 16000 bytes of samples it is 16036, in a file of 16044 bytes.
    little32(w, 36 + (unsigned)pcm.size());
    w += "WAVEfmt ";
    little32(w, 16);
    little16(w, 1);          /* PCM */
    little16(w, 1);          /* channels */
    little32(w, rate);
    little32(w, rate * 2);   /* bytes per second */
    little16(w, 2);          /* block align */
    little16(w, 16);         /* bits */
    w += "data";
    little32(w, (unsigned)pcm.size());
    return w + pcm;
}

/* Duration in ms of a RIFF/WAVE file's data, or -1 when it is not one. */
long wav_duration_ms(const std::string& w) {
    // An empty string, which is what read_all() returns for an unreadable file, also ends here
    // with -1, so tinyplay reports both cases alike.
    if (w.size() < 12 || w.compare(0, 4, "RIFF") != 0 || w.compare(8, 4, "WAVE") != 0) return -1;
    auto u32 = [&w](size_t at) {
        return (unsigned)(uint8_t)w[at] | (unsigned)(uint8_t)w[at + 1] << 8 |
               (unsigned)(uint8_t)w[at + 2] << 16 | (unsigned)(uint8_t)w[at + 3] << 24;
    };
    unsigned byte_rate = 0;
    // Walks the chunks, each a 4-byte name, a 4-byte length and the data, so chunks other than
    // "fmt " and "data" are passed over. The condition ensures that the 8 header bytes exist
    // before u32() indexes them.
    for (size_t at = 12; at + 8 <= w.size();) {
        unsigned len = u32(at + 4);
        // The byte rate sits 8 bytes into the format data, after format, channels and sample rate,
        // which is 16 bytes from the start of the chunk.
        if (w.compare(at, 4, "fmt ") == 0 && at + 20 <= w.size()) byte_rate = u32(at + 16);
        if (w.compare(at, 4, "data") == 0) {
            // The format chunk has to come before the data. Without a byte rate there is no
            // duration to work out, and the division below would be by zero.
            if (!byte_rate) return -1;
            // A length field larger than the file is cut to the bytes really present. For the
            // installed sample, 16000 bytes at 32000 bytes per second give 16000 * 1000 / 32000 =
            // 500 ms.
            size_t have = std::min<size_t>(len, w.size() - at - 8);
            return (long)((uint64_t)have * 1000 / byte_rate);
        }
        // Chunks start on even offsets, so an odd length is followed by one padding byte that the
        // length does not count.
        at += 8 + len + (len & 1);
    }
    return -1;
}

/* ---- PCM ------------------------------------------------------------------------ */

/* Offsets in snd_pcm_hw_params and snd_pcm_sw_params: the same in both
 * kernel layouts up to the first unsigned long; the request's size tells a
 * 32-bit client (hw 604, sw 104 bytes) from a 64-bit one (608, 136). */
constexpr size_t kMaskAt = 4, kMaskSize = 32, kIntervalAt = 260, kIntervalSize = 12;
// Hardware parameters are numbered in one sequence, and the intervals begin at number 8. Parameter
// 11 is therefore found at 260 + 3 * 12 = 296.
constexpr int kFirstInterval = 8;

struct Interval {
    uint32_t min, max, flags;   /* flags bit 2: integer */
};

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}
// Reads a field that is an unsigned long in the client's own layout, 4 or 8 bytes, and widens it
// so that the callers need only one type. The caller must have checked the buffer size, as there
// is no bounds check here.
uint64_t getlong(const std::vector<uint8_t>& b, size_t at, bool wide) {
    if (!wide) return get32(b, at);
    uint64_t v;
    memcpy(&v, b.data() + at, 8);
    return v;
}

/* The single value a mask holds, or -1. */
int mask_value(const std::vector<uint8_t>& b, int n) {
    // A mask is 256 bits in eight 32-bit words. The scan gives up at the second set bit, and an
    // empty mask also leaves -1, so only a parameter narrowed to one choice yields a number. A
    // first word of 4 has just bit 2 set and gives 2.
    int found = -1;
    for (int bit = 0; bit < 256; bit++) {
        uint32_t word = get32(b, kMaskAt + (size_t)n * kMaskSize + (size_t)(bit / 32) * 4);
        if (word & (1u << (bit % 32))) {
            if (found >= 0) return -1;
            found = bit;
        }
    }
    return found;
}

/* The single integer an interval holds, or -1. */
long interval_value(const std::vector<uint8_t>& b, int n) {
    size_t at = kIntervalAt + (size_t)(n - kFirstInterval) * kIntervalSize;
    Interval i{get32(b, at), get32(b, at + 4), get32(b, at + 8)};
    // Equal limits are not enough: the integer flag must be set as well. A range that is still
    // open, such as 2 to 8 periods, gives -1, which then fails the checks in hw_params().
    if (i.min != i.max || !(i.flags & 4)) return -1;
    return i.min;
}

// Each client moves through its own states: hw_params, sw_params, prepare, start. A call made too
// early gets EBADFD, and a refused call leaves the state as it was, so the client can try that
// step again.
class Pcm : public sim::Device {
  public:
    Pcm(sim::Server& s, std::string name) : server_(s), name_(std::move(name)) {}

    void opened(sim::Client& c) override {
        if (fails("open")) {
            record("open refused (busy)");
            return c.refuse(EBUSY);
        }
        // State is kept per client id, so two clients with the node open do not disturb each
        // other's sequence.
        state_[c.id()] = State::Open;
        record("open");
    }
    void closed(sim::Client& c) override {
        state_.erase(c.id());
        record("close");
    }

    sim::IoctlResult ioctl(sim::Client& c, unsigned long req, unsigned long, std::vector<uint8_t>& buf,
                           sim::Token) override {
        if (_IOC_TYPE(req) != 'A') return sim::IoctlResult::fail(ENOTTY);
        State& st = state_[c.id()];
        // Only the type and number of the request are compared, not the whole code, because the
        // size encoded in it differs between 32-bit and 64-bit clients. The size of the buffer
        // then picks the layout.
        switch (_IOC_NR(req)) {
        case 0x11: return hw_params(st, buf);
        case 0x13: return sw_params(st, buf);
        case 0x40:
            // Setup is reached only through sw_params, so a client that set just the hardware
            // parameters is refused. A prepared or running stream passes this test and goes back
            // to Prepared.
            if (st < State::Setup) return sim::IoctlResult::fail(EBADFD);
            if (fails("prepare")) return sim::IoctlResult::fail(EIO);
            st = State::Prepared;
            record("prepare");
            return sim::IoctlResult::ok();
        case 0x42:
            // Start needs Prepared exactly, so a second start without a new prepare fails with
            // EBADFD. A start refused by the scenario gets EPIPE and leaves no line in the
            // history.
            if (st != State::Prepared) return sim::IoctlResult::fail(EBADFD);
            if (fails("start")) return sim::IoctlResult::fail(EPIPE);
            st = State::Running;
            record("start");
            return sim::IoctlResult::ok();
        case 0x43:
            // Dropping keeps the parameters: the stream returns to Setup and needs only prepare
            // and start to run again. Before Prepared the request changes no state but still
            // succeeds and is recorded.
            if (st >= State::Prepared) st = State::Setup;
            record("drop");
            return sim::IoctlResult::ok();
        }
        return sim::IoctlResult::fail(ENOTTY);
    }

  private:
    // The order of the enumerators matters, since the states are compared with < and >=. Open must
    // stay first: looking up a client that has no entry in state_ creates one with the value zero.
    enum class State { Open, Params, Setup, Prepared, Running };

    bool fails(const char* step) { return server_.scenario().get("audio.pcm.fail", "none") == step; }
    void record(const std::string& what) { append_line(server_.root(), "pcm " + name_ + " " + what); }

    sim::IoctlResult hw_params(State& st, std::vector<uint8_t>& b) {
        // The size check also protects the reads at fixed offsets below, the last of which,
        // interval 15, ends at byte 356.
        if (b.size() != 604 && b.size() != 608) return sim::IoctlResult::fail(EINVAL);
        int access = mask_value(b, 0), format = mask_value(b, 1);
        long bits = interval_value(b, 8), frame = interval_value(b, 9), ch = interval_value(b, 10),
             rate = interval_value(b, 11), period = interval_value(b, 13), periods = interval_value(b, 15);
        char line[256];
        snprintf(line, sizeof line,
                 "hw_params abi=%d access=%d format=%d sample_bits=%ld frame_bits=%ld channels=%ld "
                 "rate=%ld period_size=%ld periods=%ld",
                 b.size() == 604 ? 32 : 64, access, format, bits, frame, ch, rate, period, periods);
        /* What the codec's FM downlink takes: interleaved S16_LE, one or
         * two channels at a usual rate, 2 to 8 periods. */
        bool ok = access == 3 /* RW_INTERLEAVED */ && format == 2 /* S16_LE */ && bits == 16 &&
                  (ch == 1 || ch == 2) && frame == bits * ch &&
                  (rate == 8000 || rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000) &&
                  period >= 32 && period <= 16384 && periods >= 2 && periods <= 8;
        // A parameter the client left open arrives here as -1 and fails the test, so each one
        // checked must be a single value. The frame size has to agree with the rest: 16-bit stereo
        // needs 32 bits per frame. The refused line is logged with the values, which shows which
        // one was wrong.
        if (!ok || fails("hw_params")) {
            record(std::string(line) + " refused");
            return sim::IoctlResult::fail(EINVAL);
        }
        record(line);
        st = State::Params;
        return sim::IoctlResult::ok();
    }

    sim::IoctlResult sw_params(State& st, std::vector<uint8_t>& b) {
        if (b.size() != 104 && b.size() != 136) return sim::IoctlResult::fail(EINVAL);
        if (st < State::Params) return sim::IoctlResult::fail(EBADFD);
        bool wide = b.size() == 136;
        // In the 64-bit layout the three ints (12 bytes) are padded to 16 so that the longs are
        // aligned. The boundary, six longs after avail_min, is then at 16 + 6 * 8 = 64, and at 12
        // + 6 * 4 = 36 for a 32-bit client.
        size_t w = wide ? 8 : 4, base = wide ? 16 : 12;   /* avail_min follows three ints */
        uint64_t avail = getlong(b, base, wide), start = getlong(b, base + 2 * w, wide),
                 stop = getlong(b, base + 3 * w, wide), silence = getlong(b, base + 4 * w, wide),
                 boundary = getlong(b, base + 6 * w, wide);
        char line[256];
        snprintf(line, sizeof line,
                 "sw_params avail_min=%llu start_threshold=%llu stop_threshold=%llu "
                 "silence_threshold=%llu boundary=%llu",
                 (unsigned long long)avail, (unsigned long long)start, (unsigned long long)stop,
                 (unsigned long long)silence, (unsigned long long)boundary);
        if (fails("sw_params") || boundary == 0) {
            record(std::string(line) + " refused");
            return sim::IoctlResult::fail(EINVAL);
        }
        record(line);
        // Setup is set whatever the state was before, so software parameters sent to a prepared or
        // running stream mean that it must be prepared again.
        st = State::Setup;
        return sim::IoctlResult::ok();
    }

    sim::Server& server_;
    std::string name_;
    std::map<uint64_t, State> state_;
};

/* ---- FM receiver ------------------------------------------------------------------ */

constexpr unsigned long FM_ENABLE = 0x40045200, FM_VOLUME = 0x40045207, FM_TUNE = 0x40045202,
                        FM_RSSI = 0x4004520A, FM_SEEK = 0x40105204;

class FmRadio : public sim::Device {
  public:
    explicit FmRadio(sim::Server& s) : server_(s) {}

    void opened(sim::Client& c) override {
        if (fails("open")) return c.refuse(ENODEV);
        record("fm open");
    }
    void closed(sim::Client&) override {
        enabled_ = false;
        freq_ = 0;
        record("fm close");
    }

    sim::IoctlResult ioctl(sim::Client&, unsigned long req, unsigned long, std::vector<uint8_t>& buf,
                           sim::Token) override {
        if (req == FM_SEEK) return seek(buf);
        if (buf.size() < 4) return sim::IoctlResult::fail(EFAULT);
        int32_t v;
        memcpy(&v, buf.data(), 4);
        switch (req) {
        case FM_ENABLE:
            if (fails(v ? "enable" : "disable")) return refuse("enable " + std::to_string(v));
            enabled_ = v != 0;
            if (!enabled_) freq_ = 0;
            record("fm enable " + std::to_string(v));
            return sim::IoctlResult::ok();
        case FM_VOLUME:
            if (!enabled_) return sim::IoctlResult::fail(EIO);
            if (fails(v == 0 ? "mute" : "unmute")) return refuse("volume " + std::to_string(v));
            record("fm volume " + std::to_string(v));
            return sim::IoctlResult::ok();
        case FM_TUNE:
            if (!enabled_) return sim::IoctlResult::fail(EIO);
            if (fails("tune") || v < 875 || v > 1080) return refuse("tune " + std::to_string(v));
            freq_ = v;
            record("fm tune " + std::to_string(v));
            return sim::IoctlResult::ok();
        case FM_RSSI: {
            /* Signal strength is measured on a station: an untuned receiver
             * has none to report. */
            if (!enabled_ || freq_ == 0 || fails("rssi")) return refuse("rssi");
            int32_t rssi = (int32_t)server_.scenario().get_int("fm.rssi", -60);
            memcpy(buf.data(), &rssi, 4);
            record("fm rssi " + std::to_string(rssi));
            return sim::IoctlResult::ok();
        }
        }
        return sim::IoctlResult::fail(ENOTTY);
    }

  private:
    bool fails(const char* what) { return server_.scenario().get("fm.fail", "none") == what; }
    void record(const std::string& line) { append_line(server_.root(), line); }
    sim::IoctlResult refuse(const std::string& what) {
        record("fm " + what + " failed");
        return sim::IoctlResult::fail(EIO);
    }

    /* {freq, direction, time-out, reserved}: the station found goes into
     * the reserved field. */
    sim::IoctlResult seek(std::vector<uint8_t>& buf) {
        if (buf.size() < 16) return sim::IoctlResult::fail(EFAULT);
        if (!enabled_ || fails("seek")) return refuse("seek");
        int32_t found = (int32_t)server_.scenario().get_int("fm.seek_freq", 878);
        // The first three fields are not looked at: the result comes from the scenario whatever
        // the start frequency or direction.
        memcpy(buf.data() + 12, &found, 4);
        record("fm seek " + std::to_string(found));
        return sim::IoctlResult::ok();
    }

    sim::Server& server_;
    bool enabled_ = false;
    int freq_ = 0;
};

/* ---- Tools -------------------------------------------------------------------------- */

/* -D CARD of a tool's arguments: the card, or -2 when absent or not a number. */
int card_arg(int argc, char** argv) {
    // The first -D that has a value after it decides. A -D as the last argument is ignored, which
    // gives -2 as if it were absent.
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "-D") == 0) {
            char* end = nullptr;
            long v = strtol(argv[i + 1], &end, 10);
            return *end ? -2 : (int)v;
        }
    return -2;
}

bool card_present(sim::ToolEnv& env, int card) {
    std::string link = env.setting("audio.card_link", "card1");
    // Only the one card named by the link exists. With the default "card1", card 1 is present and
    // card 0 is not.
    return link != "missing" && card == served_card(link);
}

std::string read_all(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

/* True when the mixer of card has an output route switched on: control 0
 * set to 2 (every route) and the loudspeaker (63, 64 and 87 on), the receiver
 * (90 on, or 89 as the engineering program switches it). The mixer's state
 * is the history's tinymix lines replayed. */
bool output_routed(const std::string& root, int card) {
    std::map<long, std::string> ctl;
    std::istringstream history(read_all(root + kLogFile));
    std::string prefix = "tinymix -D " + std::to_string(card) + " ";
    for (std::string line; std::getline(history, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        char* rest = nullptr;
        long n = strtol(line.c_str() + prefix.size(), &rest, 10);
        if (*rest == ' ') ctl[n] = rest + 1;
    }
    auto on = [&ctl](long n) { return ctl.count(n) && ctl[n] == "1"; };
    if (!ctl.count(0) || ctl[0] != "2") return false;
    return (on(63) && on(64) && on(87)) || on(90) || on(89);
}

/* The history line of a playback that ran ran_ms of a file of len_ms:
 * "tinyplay FILE -D N played LENms" when it reached the end, else
 * "... cut RAN/LENms"; " silent" last when nobody could hear it. */
std::string playback_line(const std::string& play, long ran_ms, long len_ms, bool heard) {
    std::string how = ran_ms >= len_ms
                          ? " played " + std::to_string(len_ms) + "ms"
                          : " cut " + std::to_string(std::max(0L, ran_ms)) + "/" + std::to_string(len_ms) + "ms";
    return play + how + (heard ? "" : " silent");
}

/* Records a playback that ends without saying so itself (killed, or
 * stopped by a signal): a watcher process outside the player's process
 * group (so a group kill spares it) waits on a pipe; when the player writes
 * its own line it tells the watcher, which then leaves quietly, else the
 * pipe's end means the player died and the watcher writes the line, cut
 * at the handset time it had run. */
class PlaybackWatch {
  public:
    PlaybackWatch(const std::string& root, const std::string& play, long len_ms, bool heard) {
        int p[2], ready[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            ::close(p[0]);
            ::close(p[1]);
            return;
        }
        int64_t t0 = hw::monotonic_ms();
        pid_t pid = ::fork();
        if (pid < 0) {
            for (int fd : {p[0], p[1], ready[0], ready[1]}) ::close(fd);
            return;
        }
        if (pid == 0) {
            ::close(p[1]);
            ::close(ready[0]);
            ::setsid();
            /* Out of the player's group: the player may go on. */
            ::close(ready[1]);
            int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            for (int fd = 0; fd < 3; fd++) ::dup2(null, fd);
            for (int fd = 3; fd < 1024; fd++)
                if (fd != p[0]) ::close(fd);
            char c;
            ssize_t n;
            while ((n = ::read(p[0], &c, 1)) < 0 && errno == EINTR) {}
            if (n != 1) {
                long ran = (long)std::min<int64_t>(hw::monotonic_ms() - t0, len_ms - 1);
                append_line(root, playback_line(play, ran, len_ms, heard));
            }
            ::_exit(0);
        }
        ::close(p[0]);
        ::close(ready[1]);
        char c;
        while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {}
        ::close(ready[0]);
        pipe_ = p[1];
        pid_ = pid;
    }
    /* The player wrote its line: the watcher leaves without one. */
    ~PlaybackWatch() {
        if (pid_ <= 0) return;
        ::signal(SIGPIPE, SIG_IGN);   /* a watcher someone killed costs no signal */
        ssize_t n = ::write(pipe_, "x", 1);
        (void)n;
        ::close(pipe_);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
    PlaybackWatch(const PlaybackWatch&) = delete;
    PlaybackWatch& operator=(const PlaybackWatch&) = delete;

  private:
    int pipe_ = -1;
    pid_t pid_ = -1;
};

}  // namespace

/* tinymix -D CARD CONTROL VALUE: one control change, kept in the history. */
SIM_TOOL(tinymix) {
    int card = card_arg(argc, argv);
    // Collects the arguments other than -D and its value, so the option may stand before or after
    // CONTROL and VALUE.
    std::vector<const char*> rest;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-D") == 0) {
            i++;
            continue;
        }
        rest.push_back(argv[i]);
    }
    // Without a usable -D the tool means card 0. On the default handset only card 1 exists, so
    // leaving the option out ends in "Failed to open mixer".
    if (card == -2) card = 0;
    if (!card_present(env, card)) {
        fprintf(stderr, "Failed to open mixer\n");
        return 1;
    }
    if (rest.size() != 2) {
        fprintf(stderr, "usage: tinymix [-D card] CONTROL VALUE\n");
        return 1;
    }
    char* end = nullptr;
    long ctl = strtol(rest[0], &end, 10);
    if (*end || ctl < 0 || ctl > 255) {
        fprintf(stderr, "Invalid mixer control: %s\n", rest[0]);
        return 1;
    }
    // The control is logged as the parsed number, so "063" appears as 63, while the value is
    // logged exactly as given and is not checked.
    append_line(env.root, "tinymix -D " + std::to_string(card) + " " + std::to_string(ctl) + " " + rest[1]);
    return 0;
}

/* tinyplay FILE -D CARD: plays for the file's duration (handset time). */
SIM_TOOL(tinyplay) {
    if (argc < 2) {
        fprintf(stderr, "Usage: tinyplay file.wav [-D card] [-d device]\n");
        return 1;
    }
    std::string file = argv[1];
    if (file.compare(0, env.root.size(), env.root) != 0 && file[0] == '/') file = env.path(file);
    std::string wav = read_all(file);
    long ms = wav_duration_ms(wav);
    if (ms < 0) {
        fprintf(stderr, "Unable to open file '%s'\n", argv[1]);
        return 1;
    }
    int card = card_arg(argc, argv);
    if (card == -2) card = 0;
    if (!card_present(env, card)) {
        fprintf(stderr, "Unable to open PCM device %d (cannot open device)\n", card);
        return 1;
    }
    std::string shown = file.compare(0, env.root.size(), env.root) == 0 ? file.substr(env.root.size()) : file;
    std::string play = "tinyplay " + shown + " -D " + std::to_string(card);
    /* Played either way; heard only through a switched-on output route. */
    bool heard = output_routed(env.root, card);
    long cut = strtol(env.setting("audio.play_cut_ms", "0").c_str(), nullptr, 10);
    long runs = cut > 0 && cut < ms ? cut : ms;
    {
        PlaybackWatch watch(env.root, play, ms, heard);
        hw::sleep_ms(runs);
        append_line(env.root, playback_line(play, runs, ms, heard));
    }
    if (runs < ms) {
        fprintf(stderr, "Error playing sample\n");
        return 1;
    }
    return 0;
}

namespace {

struct AudioState {
    sim::Server* server = nullptr;
    std::string headset_keys;   /* node of "headset-keyboard" */
    std::string pcm_node;
};

void write_link(sim::Server& server) {
    std::string link = server.scenario().get("audio.card_link", "card1");
    std::string path = server.path("/proc/asound/vtrxphone");
    // The old link has to go before the new one is made, because symlink() fails when the name
    // exists. The text is stored as given, and its target need not exist.
    std::filesystem::create_directories(server.path("/proc/asound"));
    ::unlink(path.c_str());
    if (link != "missing" && ::symlink(link.c_str(), path.c_str()) != 0)
        fprintf(stderr, "handsim: cannot link %s: %s\n", path.c_str(), strerror(errno));
}

/* The switch file is rewritten in place (one 2-byte write at offset 0) so
 * that a program holding it open reads the new state, never an empty file. */
void write_switch(sim::Server& server) {
    long long v = server.scenario().get_int("headset.state", 0);
    std::string path = server.path("/sys/class/switch/h2w/state");
    std::filesystem::create_directories(server.path("/sys/class/switch/h2w"));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One digit is enough because the setting is limited to 0..2. The content is therefore two
    // bytes each time, and a rewrite without truncation leaves nothing of the old text behind.
    char text[3] = {(char)('0' + (int)(v % 10)), '\n', 0};
    ssize_t n = ::pwrite(fd, text, 2, 0);
    (void)n;
    ::close(fd);
}

std::string check_headset_key(const std::vector<std::string>& a) {
    if (a.empty()) return "headset-key: wants CODE [VALUE ...]";
    for (size_t i = 0; i < a.size(); i++) {
        char* end = nullptr;
        long v = strtol(a[i].c_str(), &end, 10);
        // The first argument is the key code, up to KEY_MAX, and the rest are key values from 0 to
        // 2. The whole argument must be a number, so "12x" is refused.
        if (a[i].empty() || *end || (i == 0 && (v < 1 || v > KEY_MAX)) || (i > 0 && (v < 0 || v > 2)))
            return "headset-key: bad " + std::string(i ? "value" : "code") + " '" + a[i] +
                   "' (CODE 1-767, VALUE 0 release, 1 press, 2 repeat)";
    }
    return "";
}

std::string check_audio_log(const std::vector<std::string>& a) {
    for (size_t i = 0; i < a.size(); i++) {
        // Options come in pairs. An unknown name, or a last option without its value, is refused
        // here, which lets the verb step through the arguments two at a time.
        if (i + 1 >= a.size() || (a[i] != "--wait" && a[i] != "--count" && a[i] != "--timeout"))
            return "audio-log: usage: audio-log [--wait TEXT [--count N] [--timeout S]]";
        const std::string& v = a[++i];
        char* end = nullptr;
        if (a[i - 1] == "--count" && (v.empty() || strtol(v.c_str(), &end, 10) < 1 || *end))
            return "audio-log: --count wants N >= 1";
        if (a[i - 1] == "--timeout") {
            // Writing the test as !(secs >= 0) also refuses "nan", which a plain secs < 0 would
            // let through. The upper limit is one day.
            double secs = strtod(v.c_str(), &end);
            if (v.empty() || *end || !(secs >= 0) || secs > 86400) return "audio-log: --timeout wants SECONDS";
        }
    }
    return "";
}

size_t count_lines_with(const std::string& text, const std::string& what) {
    size_t n = 0, at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // A line counts once however often the text occurs in it, and a part of the line is
        // enough: "fm tune 87" also matches "fm tune 875".
        if (text.compare(at, end - at, what) == 0 || text.substr(at, end - at).find(what) != std::string::npos) n++;
        at = end + 1;
    }
    return n;
}

/* Answers call once count lines of the history contain text (polled every
 * 20 ms of real time), or fails after secs. */
void wait_history(sim::Server& server, std::shared_ptr<sim::VerbCall> call, std::string text, size_t count,
                  double secs) {
    // The time left is counted in polls of 20 ms and not read from a clock. The deadline, like the
    // timer id, is shared because it must survive from one run of the check to the next.
    auto deadline = std::make_shared<int64_t>((int64_t)(secs * 1000));
    // The check has to cancel its own timer, but the id is known only after add_timer() returns,
    // so it is passed through shared storage that is filled in afterwards.
    auto timer = std::make_shared<sim::TimerId>(0);
    auto check = [&server, call, text, count, deadline, timer] {
        // The whole history is read again at each poll, so lines written before the verb was
        // called count as well. To wait for a repeated event, raise --count above the number
        // already there.
        std::string log = server.read_file(kLogFile);
        if (count_lines_with(log, text) >= count) {
            if (*timer) server.cancel_timer(*timer);
            return call->reply(0, log);
        }
        *deadline -= 20;
        // This runs after the search, so a time-out of 0 still gets one look at the history. With
        // 30 seconds the count goes 30000, 29980 and so on, and the call fails on the first poll
        // that takes it below 0.
        if (*deadline < 0) {
            if (*timer) server.cancel_timer(*timer);
            call->reply(1, "audio-log: no line contains '" + text + "' often enough\n");
        }
    };
    *timer = server.add_timer((int64_t)(20 * hw::time_scale()) + 1, check);
}

}  // namespace

static ::sim::VerbCheckRegistrar headset_key_check("headset-key", check_headset_key);
static ::sim::VerbUsageRegistrar headset_key_usage(
    "headset-key", "headset-key --root DIR CODE [VALUE ...]  key records on the headset key device "
                   "(default: press and release)");
static ::sim::VerbCheckRegistrar audio_log_check("audio-log", check_audio_log);
static ::sim::VerbUsageRegistrar audio_log_usage(
    "audio-log", "audio-log --root DIR [--wait TEXT [--count N] [--timeout S]]  mixer changes, "
                 "playback, PCM and FM requests so far, in order");

SIM_MODEL(audio) {
    auto& st = server.make<AudioState>();
    st.server = &server;
    sim::Scenario& sc = server.scenario();

    // An existing sample is kept, so a tree may bring its own file; tinyplay then lasts as long as
    // that one.
    if (::access(server.path(kSample).c_str(), F_OK) != 0) server.write_file(kSample, make_tone(16000, 500));
    server.write_file("/proc/pin_switch/iis0_sys_sel/vbc_iis0", "0\n");
    server.write_file("/proc/pin_switch/iis0_sys_sel/ap_iis0", "0\n");

    write_link(server);
    auto serve_pcm = [&server, &st] {
        std::string node = "/dev/snd/pcmC" +
                           std::to_string(served_card(server.scenario().get("audio.card_link", "card1"))) + "D4p";
        // The setting may change without changing the card, for instance from "card1" to
        // "missing". The node is then the same and there is nothing to do.
        if (node == st.pcm_node) return;
        st.pcm_node = node;
        // Nodes of earlier cards are not removed, so going back to a former card finds its device
        // already there. Cutting 12 characters, the length of "/dev/snd/pcm", turns
        // "/dev/snd/pcmC10D4p" into the log name "C10D4p".
        if (!server.device(node)) server.add_device(node, std::make_unique<Pcm>(server, node.substr(12)));
    };
    serve_pcm();
    server.on_setting("audio.card_link", [&server, serve_pcm](const std::string&) {
        write_link(server);
        serve_pcm();
    });

    sc.declare("headset.state", "0");
    write_switch(server);
    server.on_setting("headset.state", [&server](const std::string&) { write_switch(server); });
    st.headset_keys = sim::add_input_device(server, {"headset-keyboard", {KEY_MEDIA, KEY_END}, {}, {}, 4});

    server.add_device("/dev/Kelvo_FM", std::make_unique<FmRadio>(server));

    server.add_verb("headset-key", [&server, &st](std::shared_ptr<sim::VerbCall> call) {
        std::string err = check_headset_key(call->args());
        if (!err.empty()) return call->reply(2, err + "\n");
        sim::InputNode* d = sim::input_device(server, st.headset_keys);
        if (!d || d->gone()) return call->reply(1, "headset-key: the headset key device is gone\n");
        const auto& a = call->args();
        int code = atoi(a[0].c_str());
        std::vector<int> values;
        for (size_t i = 1; i < a.size(); i++) values.push_back(atoi(a[i].c_str()));
        // With no values given, one full key stroke is sent: 1 (press), then 0 (release). Each
        // value is followed by its own sync, so a reader gets them as separate events.
        if (values.empty()) values = {1, 0};
        for (int v : values) {
            d->emit(EV_KEY, code, v);
            d->sync();
        }
        call->reply(0);
    });
    server.add_verb("audio-log", [&server](std::shared_ptr<sim::VerbCall> call) {
        std::string err = check_audio_log(call->args());
        if (!err.empty()) return call->reply(2, err + "\n");
        std::string text;
        long count = 1;
        double secs = 30;
        const auto& a = call->args();
        // check_audio_log() has made sure that the arguments are complete pairs. When an option is
        // repeated, the last one wins.
        for (size_t i = 0; i + 1 < a.size(); i += 2) {
            if (a[i] == "--wait") text = a[i + 1];
            if (a[i] == "--count") count = std::max(1L, atol(a[i + 1].c_str()));
            if (a[i] == "--timeout") secs = atof(a[i + 1].c_str());
        }
        // Without a text there is nothing to wait for, so the history so far is returned at once
        // and --count and --timeout have no effect.
        if (text.empty()) return call->reply(0, server.read_file(kLogFile));
        wait_history(server, call, text, (size_t)count, secs);
    });
}
