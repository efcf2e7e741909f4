/* magnetometer.cpp -- "/dev/vz3310_dev": a VZ3310 magnetometer with its
 * driver, on the physical field model of sim/field/.
 *
 * The driver answers magd's requests: identity registers, fuse ROM (ASA),
 * modes (power-down, single, self-test, fuse ROM), measurement readiness after
 * the conversion time (EAGAIN before it), ST1/ST2 (the overflow bit when a
 * count saturates or on request), the four delay slots the sensor framework
 * enables, the blocking open and close status requests, the layout byte,
 * accelerometer samples, and the YPR records magd hands back, which are kept:
 * `handsim mag --root DIR` prints the counts, the rate and the last record;
 * `handsim mag --root DIR wait N [SECONDS]` returns once N records arrived
 * (SECONDS real seconds, whatever the time scale).
 *
 * Scenario values (docs/magd.md, "Simulated magnetometer"):
 *   mag.enable          1: the framework enables the outputs that have a
 *                       period (0); the open status returns once one is
 *                       enabled, the close status once none is
 *   mag.delay0..3       sampling period per slot in ms, -1 off (slot 3: 20)
 *   mag.field_ut        earth field strength, uT (50)
 *   mag.inclination     degrees, positive downwards (60)
 *   mag.hard_iron       "x,y,z" uT, chip axes (0,0,0)
 *   mag.soft_iron       9 values, row-major (identity)
 *   mag.noise           raw-count noise, standard deviation (0)
 *   mag.seed            noise seed (1)
 *   mag.asa             "x,y,z" fuse ROM values (128,128,128)
 *   mag.layout          layout byte returned to the daemon, the compass
 *                       chip's mounting: the field comes in the chip's axes,
 *                       the accelerometer in the device's (1)
 *   mag.motion          fixed | figure8 | turn | tilt | slow, see field_model.h
 *   mag.acc_per_g       accelerometer counts per g (1024)
 *   mag.acc_noise       accelerometer noise, counts (0)
 *   mag.conv_ms         conversion time of one measurement (7)
 *   mag.overflow        1: every measurement reports ST2 bit 3
 *   mag.wia             "WIA1,WIA2" (72,5)
 *   mag.selftest        "x,y,z" self-test response after ASA revision (0,0,-200)
 */
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "magd/pdc.h"
#include "platform/hw.h"
#include "sim/device.h"
#include "sim/field/field_model.h"
#include "sim/models/orientation.h"

SIM_SETTING("mag.enable", "bool", "0", "the sensor framework enables the magnetometer");
SIM_SETTING("mag.delay*", "real -1..100000", "", "period, ms, of the driver's output slot * (0-7; -1 off; slot 3 defaults to 20)");
SIM_SETTING("mag.pdc", "enum identity|none", "identity", "ship an identity pdc.txt, or none (read at start)");
SIM_SETTING("mag.field_ut", "real 0..1000", "50", "earth field strength, uT");
SIM_SETTING("mag.inclination", "real -90..90", "60", "field inclination, degrees");
SIM_SETTING("mag.hard_iron", "reals 3", "0,0,0", "hard-iron offset x,y,z, uT");
SIM_SETTING("mag.soft_iron", "reals 9", "1,0,0,0,1,0,0,0,1", "soft-iron matrix, row by row");
SIM_SETTING("mag.noise", "real 0..1000", "0", "measurement noise, counts");
SIM_SETTING("mag.seed", "int 0..9223372036854775807", "1", "noise seed");
SIM_SETTING("mag.asa", "ints 3 0..255", "128,128,128", "fuse-ROM sensitivity adjustment values");
SIM_SETTING("mag.layout", "int 1..8", "1", "mounting layout byte the driver reports: the field comes in the chip's axes, the accelerometer in the device's");
SIM_SETTING("mag.acc_per_g", "real 1..100000", "1024", "accelerometer counts per g");
SIM_SETTING("mag.acc_noise", "real 0..100000", "0", "accelerometer noise, counts");
SIM_SETTING("mag.motion", "text", "fixed", "orientation over time: fixed[:h,p,r], figure8[:period,amplitude], turn, tilt, slow (docs/magd.md)",
            [](const std::string& v) -> std::string {
                simfield::Motion m;
                return simfield::ParseMotion(v, &m) ? "" : "wants a motion such as fixed:30,0,0 or figure8";
            });
SIM_SETTING("mag.conv_ms", "real 0..1000", "7", "conversion time, ms");
SIM_SETTING("mag.overflow", "bool", "0", "every measurement reports overflow");
SIM_SETTING("mag.wia", "ints 2 0..255", "72,5", "identity registers WIA1,WIA2");
SIM_SETTING("mag.selftest", "reals 3", "0,0,-200", "self-test field x,y,z, counts");

namespace {

constexpr unsigned long kRxData = 0xC001A101UL;
constexpr unsigned long kReset = 0x0000A103UL;
constexpr unsigned long kSetMode = 0x4001A110UL;
constexpr unsigned long kSetYpr = 0x405CA111UL;
constexpr unsigned long kGetInfo = 0x8002A120UL;
constexpr unsigned long kGetConf = 0x8003A121UL;
constexpr unsigned long kGetData = 0x8009A122UL;
constexpr unsigned long kOpenStatus = 0x8004A123UL;
constexpr unsigned long kCloseStatus = 0x8004A124UL;
constexpr unsigned long kGetDelay = 0x8008A125UL;
constexpr unsigned long kGetLayout = 0x8001A126UL;
constexpr unsigned long kGetAcc = 0x8006A130UL;
constexpr int kYprWords = 23;

std::vector<double> numbers(const std::string& s)
{
    std::vector<double> v;
    const char* p = s.c_str();
    while (*p) {
        char* end;
        double d = strtod(p, &end);
        if (end == p)
            break;
        v.push_back(d);
        p = end;
        while (*p == ',' || *p == ' ')
            p++;
    }
    return v;
}

class Magnetometer : public sim::Device {
  public:
    explicit Magnetometer(sim::Server& server) : server_(server), start_ns_(hw::monotonic_ns())
    {
        configure();
    }

    void configure()
    {
        sim::Scenario& sc = server_.scenario();
        simfield::FieldParams p;
        p.earth_ut = sc.get_double("mag.field_ut", 50);
        p.inclination_deg = sc.get_double("mag.inclination", 60);
        auto hi = numbers(sc.get("mag.hard_iron", "0,0,0"));
        for (size_t i = 0; i < 3 && i < hi.size(); i++)
            p.hard_iron_ut[i] = hi[i];
        auto si = numbers(sc.get("mag.soft_iron", "1,0,0,0,1,0,0,0,1"));
        if (si.size() == 9)
            for (int i = 0; i < 9; i++)
                p.soft_iron[i] = si[i];
        p.noise_counts = sc.get_double("mag.noise", 0);
        p.seed = (uint64_t)sc.get_int("mag.seed", 1);
        auto asa = numbers(sc.get("mag.asa", "128,128,128"));
        for (size_t i = 0; i < 3 && i < asa.size(); i++)
            p.asa[i] = (uint8_t)asa[i];
        layout_ = (uint8_t)sc.get_int("mag.layout", 1);
        p.layout = layout_;
        p.acc_counts_per_g = sc.get_double("mag.acc_per_g", 1024);
        p.acc_noise_counts = sc.get_double("mag.acc_noise", 0);
        if (!simfield::ParseMotion(sc.get("mag.motion", "fixed"), &p.motion))
            fprintf(stderr, "handsim: mag.motion \"%s\" not understood, device kept still\n",
                    sc.get("mag.motion").c_str());
        model_ = std::make_unique<simfield::FieldModel>(p);
        conv_ns_ = (int64_t)(sc.get_double("mag.conv_ms", 7) * 1e6);
        force_overflow_ = sc.get_bool("mag.overflow", false);
        auto wia = numbers(sc.get("mag.wia", "72,5"));
        wia_[0] = wia.size() > 0 ? (uint8_t)wia[0] : 72;
        wia_[1] = wia.size() > 1 ? (uint8_t)wia[1] : 5;
        auto st = numbers(sc.get("mag.selftest", "0,0,-200"));
        for (size_t i = 0; i < 3; i++)
            selftest_[i] = i < st.size() ? st[i] : 0;
        bool any_output = false;
        for (int i = 0; i < 4; i++) {
            std::string key = "mag.delay" + std::to_string(i);
            delay_ms_[i] = sc.get_double(key, i == 3 ? 20 : -1);
            any_output = any_output || delay_ms_[i] >= 0;
        }
        /* An output is enabled when the framework switch is on and its slot
         * has a period; with every slot off nothing is enabled, whatever the
         * switch says. */
        set_enabled(sc.get_bool("mag.enable", false) && any_output);
    }

    /* on: at least one output is enabled. */
    void set_enabled(bool on)
    {
        if (on == enabled_)
            return;
        enabled_ = on;
        /* The blocking status requests return once the state they wait for
         * holds. */
        auto& waiters = on ? open_waiters_ : close_waiters_;
        int32_t status = on ? 1 : 0;
        for (auto& w : waiters)
        {
            auto it = clients_.find(w.first);
            if (it != clients_.end())
                it->second.reply_ioctl(w.second, 0, 0, &status, sizeof(status));
        }
        waiters.clear();
        server_.log(hw::LOG_ID_MAIN, hw::LOG_INFO, "MAGSIM",
                    on ? "sensor outputs enabled" : "sensor outputs disabled");
    }

    /* Client is a handle: a copy stays usable until closed(). */
    void opened(sim::Client& c) override { clients_.insert_or_assign(c.id(), c); }

    void closed(sim::Client& c) override
    {
        auto drop = [&](std::vector<std::pair<uint64_t, sim::Token>>& v) {
            std::vector<std::pair<uint64_t, sim::Token>> keep;
            for (auto& w : v)
                if (w.first != c.id())
                    keep.push_back(w);
            v.swap(keep);
        };
        drop(open_waiters_);
        drop(close_waiters_);
        clients_.erase(c.id());
    }

    sim::IoctlResult ioctl(sim::Client& c, unsigned long req, unsigned long,
                           std::vector<uint8_t>& buf, sim::Token token) override
    {
        int64_t now = hw::monotonic_ns();
        /* A request more than a millisecond after the one before starts a
         * run: one wake-up of the daemon's loop. */
        if (requests_ == 0 || now - last_request_ns_ > kRunGapNs)
            request_runs_++;
        requests_++;
        last_request_ns_ = now;
        switch (req) {
        case kRxData: {
            if (buf.size() < 16 || buf[0] < 1 || buf[0] > 15)
                return sim::IoctlResult::fail(EINVAL);
            int n = buf[0], reg = buf[1];
            for (int i = 0; i < n; i++)
                buf[1 + i] = read_register(reg + i);
            return sim::IoctlResult::ok();
        }
        case kReset:
            mode_ = 0;
            pending_ = false;
            have_data_ = false;
            resets_++;
            return sim::IoctlResult::ok();
        case kSetMode:
            if (buf.size() < 1)
                return sim::IoctlResult::fail(EINVAL);
            set_mode(buf[0], now);
            return sim::IoctlResult::ok();
        case kSetYpr: {
            if (buf.size() < kYprWords * 4)
                return sim::IoctlResult::fail(EINVAL);
            int32_t rec[kYprWords];
            memcpy(rec, buf.data(), sizeof(rec));
            record_ypr(rec, now);
            return sim::IoctlResult::ok();
        }
        case kGetInfo:
            if (buf.size() < 2)
                return sim::IoctlResult::fail(EINVAL);
            buf[0] = wia_[0];
            buf[1] = wia_[1];
            return sim::IoctlResult::ok();
        case kGetConf:
            if (buf.size() < 3)
                return sim::IoctlResult::fail(EINVAL);
            for (int i = 0; i < 3; i++)
                buf[i] = model_->params().asa[i];
            return sim::IoctlResult::ok();
        case kGetData:
            if (buf.size() < 9)
                return sim::IoctlResult::fail(EINVAL);
            return get_data(buf, now);
        case kOpenStatus:
        case kCloseStatus: {
            if (buf.size() < 4)
                return sim::IoctlResult::fail(EINVAL);
            bool open = req == kOpenStatus;
            if (open == enabled_) {
                int32_t status = enabled_ ? 1 : 0;
                memcpy(buf.data(), &status, 4);
                return sim::IoctlResult::ok();
            }
            (open ? open_waiters_ : close_waiters_).push_back({c.id(), token});
            if (open) {
                /* Tests wait on this line to know the daemon is idle again. */
                char text[64];
                snprintf(text, sizeof(text), "open status request %llu waiting",
                         (unsigned long long)++open_waits_);
                server_.log(hw::LOG_ID_MAIN, hw::LOG_INFO, "MAGSIM", text);
            }
            return sim::IoctlResult::later();
        }
        case kGetDelay: {
            int64_t d[4];
            for (int i = 0; i < 4; i++)
                d[i] = (enabled_ && delay_ms_[i] >= 0) ? (int64_t)llround(delay_ms_[i] * 1e6) : -1;
            memcpy(buf.data(), d, buf.size() < sizeof(d) ? buf.size() : sizeof(d));
            return sim::IoctlResult::ok();
        }
        case kGetLayout:
            if (buf.size() < 1)
                return sim::IoctlResult::fail(EINVAL);
            buf[0] = layout_;
            return sim::IoctlResult::ok();
        case kGetAcc: {
            if (buf.size() < 6)
                return sim::IoctlResult::fail(EINVAL);
            simfield::Sample s = model_->at(t_ms(now));
            memcpy(buf.data(), s.acc, 6);
            return sim::IoctlResult::ok();
        }
        default:
            return sim::IoctlResult::fail(ENOTTY);
        }
    }

    std::string report() const
    {
        char line[256];
        std::string out;
        snprintf(line, sizeof(line), "enabled %d\nmode %d\nmeasurements %llu\nresets %llu\n",
                 enabled_ ? 1 : 0, mode_, (unsigned long long)measurements_,
                 (unsigned long long)resets_);
        out += line;
        snprintf(line, sizeof(line), "ypr %llu\nrequests %llu\nrequest_runs %llu\n",
                 (unsigned long long)ypr_count_, (unsigned long long)requests_,
                 (unsigned long long)request_runs_);
        out += line;
        for (int i = 0; i < 4; i++) {
            snprintf(line, sizeof(line), "ypr_slot%d %llu\n", i, (unsigned long long)slot_count_[i]);
            out += line;
        }
        double rate = 0;
        if (ypr_count_ > 1 && ypr_last_ns_ > ypr_first_ns_)
            rate = (double)(ypr_count_ - 1) * 1e9 / (double)(ypr_last_ns_ - ypr_first_ns_);
        snprintf(line, sizeof(line), "ypr_rate_hz %.2f\n", rate);
        out += line;
        out += "last_ypr";
        for (int i = 0; i < kYprWords; i++) {
            snprintf(line, sizeof(line), " %d", last_ypr_[i]);
            out += line;
        }
        out += "\n";
        simfield::Sample s = model_->at(t_ms(hw::monotonic_ns()));
        snprintf(line, sizeof(line), "true_heading %.2f\ntrue_pitch %.2f\ntrue_roll %.2f\n",
                 s.heading, s.pitch, s.roll);
        out += line;
        return out;
    }

    /* Answers call once n YPR records have arrived (status 0), or after
     * timeout_s real seconds (status 1), as the other wait verbs. */
    void wait_ypr(uint64_t n, double timeout_s, std::shared_ptr<sim::VerbCall> call)
    {
        if (ypr_count_ >= n) {
            call->reply(0, "");
            return;
        }
        ypr_waiters_.push_back({n, call});
        server_.add_real_timeout(timeout_s * 1000, [call] {
            if (!call->answered())
                call->reply(1, "handsim: mag wait: timed out\n");
        });
    }

    void reset_stats()
    {
        ypr_count_ = 0;
        requests_ = request_runs_ = 0;
        measurements_ = 0;
        resets_ = 0;
        for (auto& n : slot_count_)
            n = 0;
        ypr_first_ns_ = ypr_last_ns_ = 0;
    }

    /* The last record and the true attitude for the viewer. */
    void readout(sim::MagReadout* out) const
    {
        int64_t now = hw::monotonic_ns();
        out->enabled = enabled_;
        out->records = ypr_count_;
        out->rate_hz = ypr_count_ > 1 && ypr_last_ns_ > ypr_first_ns_
                           ? (double)(ypr_count_ - 1) * 1e9 / (double)(ypr_last_ns_ - ypr_first_ns_)
                           : 0;
        out->age_ms = ypr_count_ ? (now - ypr_last_ns_) / 1000000 : -1;
        out->accuracy = last_ypr_[8];
        out->yaw = last_ypr_[9];
        out->pitch = last_ypr_[10];
        out->roll = last_ypr_[11];
        simfield::Sample s = model_->at(t_ms(now));
        out->true_heading = s.heading;
        out->true_pitch = s.pitch;
        out->true_roll = s.roll;
    }

  private:
    int64_t t_ms(int64_t now_ns) const { return (now_ns - start_ns_) / 1000000; }

    uint8_t read_register(int reg)
    {
        switch (reg) {
        case 0x00: return wia_[0];
        case 0x01: return wia_[1];
        case 0x60: case 0x61: case 0x62:
            /* The fuse ROM reads only in fuse-access mode. */
            return mode_ == 0x1F ? model_->params().asa[reg - 0x60] : 0;
        default: return 0;
        }
    }

    void set_mode(uint8_t mode, int64_t now)
    {
        mode_ = mode;
        if (mode == 0x01 || mode == 0x10) {
            pending_ = true;
            have_data_ = false;
            ready_ns_ = now + conv_ns_;
            take_sample(mode == 0x10, now);
        } else {
            pending_ = false;
        }
    }

    void take_sample(bool self_test, int64_t now)
    {
        memset(data_, 0, sizeof(data_));
        int16_t h[3];
        bool over = false;
        if (self_test) {
            for (int i = 0; i < 3; i++)
                h[i] = (int16_t)lround(selftest_[i] /
                                       (1.0 + model_->params().asa[i] / 128.0));
        } else {
            simfield::Sample s = model_->at(t_ms(now));
            memcpy(h, s.raw, sizeof(h));
            over = s.overflow;
        }
        data_[0] = 0x01;  /* DRDY */
        for (int i = 0; i < 3; i++) {
            uint16_t u = (uint16_t)h[i];
            data_[1 + 2 * i] = (uint8_t)(u & 0xFF);
            data_[2 + 2 * i] = (uint8_t)(u >> 8);
        }
        data_[8] = (over || force_overflow_) ? 0x08 : 0x00;
    }

    sim::IoctlResult get_data(std::vector<uint8_t>& buf, int64_t now)
    {
        if (pending_ && now >= ready_ns_) {
            pending_ = false;
            have_data_ = true;
            mode_ = 0;  /* the chip powers down after a single measurement */
        }
        if (!have_data_)
            return sim::IoctlResult::fail(EAGAIN);
        memcpy(buf.data(), data_, 9);
        have_data_ = false;
        measurements_++;
        return sim::IoctlResult::ok();
    }

    void record_ypr(const int32_t rec[kYprWords], int64_t now)
    {
        memcpy(last_ypr_, rec, sizeof(last_ypr_));
        if (ypr_count_ == 0)
            ypr_first_ns_ = now;
        ypr_last_ns_ = now;
        ypr_count_++;
        for (int i = 0; i < 4; i++)
            if (rec[0] & (1 << i))
                slot_count_[i]++;
        std::vector<std::pair<uint64_t, std::shared_ptr<sim::VerbCall>>> keep;
        for (auto& w : ypr_waiters_) {
            if (w.second->answered())
                continue;
            if (ypr_count_ >= w.first)
                w.second->reply(0, "");
            else
                keep.push_back(w);
        }
        ypr_waiters_.swap(keep);
    }

    sim::Server& server_;
    int64_t start_ns_;
    std::unique_ptr<simfield::FieldModel> model_;
    std::map<uint64_t, sim::Client> clients_;
    std::vector<std::pair<uint64_t, sim::Token>> open_waiters_, close_waiters_;
    bool enabled_ = false;
    double delay_ms_[4] = {-1, -1, -1, 20};
    uint8_t layout_ = 1;
    uint8_t wia_[2] = {72, 5};
    double selftest_[3] = {0, 0, -200};
    int64_t conv_ns_ = 7000000;
    bool force_overflow_ = false;
    int mode_ = 0;
    bool pending_ = false, have_data_ = false;
    int64_t ready_ns_ = 0;
    uint8_t data_[9] = {};
    uint64_t measurements_ = 0, resets_ = 0, ypr_count_ = 0, open_waits_ = 0;
    uint64_t slot_count_[4] = {};
    int64_t ypr_first_ns_ = 0, ypr_last_ns_ = 0;
    static constexpr int64_t kRunGapNs = 1000000;
    uint64_t requests_ = 0, request_runs_ = 0;
    int64_t last_request_ns_ = 0;
    int32_t last_ypr_[kYprWords] = {};
    std::vector<std::pair<uint64_t, std::shared_ptr<sim::VerbCall>>> ypr_waiters_;
};

/* mag's arguments: none (the report), "reset", or "wait N [SECONDS]" with
 * N a count of YPR records and SECONDS > 0 (default 20). */
struct MagArgs {
    bool reset = false, wait = false;
    uint64_t n = 0;
    double timeout_s = 20.0;
};

/* "" or the usage message. The command line checks the arguments before
 * asking a server, and the verb parses them the same way. */
std::string parse_mag_args(const std::vector<std::string>& a, MagArgs* out) {
    *out = MagArgs();
    const std::string usage = "wants reset, or wait N [SECONDS] (N a count, SECONDS above 0)";
    if (a.empty()) return "";
    if (a.size() == 1 && a[0] == "reset") {
        out->reset = true;
        return "";
    }
    if ((a.size() != 2 && a.size() != 3) || a[0] != "wait") return usage;
    const std::string& n = a[1];
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return usage;
    char* end = nullptr;
    errno = 0;
    out->n = strtoull(n.c_str(), &end, 10);
    if (errno) return usage;
    if (a.size() == 3) {
        const std::string& t = a[2];
        out->timeout_s = strtod(t.c_str(), &end);
        if (t.empty() || *end || !(out->timeout_s > 0) || out->timeout_s > 86400) return usage;
    }
    out->wait = true;
    return "";
}

std::string check_mag_args(const std::vector<std::string>& a) {
    MagArgs args;
    return parse_mag_args(a, &args);
}

/* The factory distortion matrix a healthy handset ships, as the daemon
 * reads it: the identity, in pdc.txt's stored form. */
const char* const kPdcPath = "/system/vendor/etc/pdc.txt";

std::string identity_pdc_text() {
    const int16_t identity[9] = {16384, 0, 0, 0, 16384, 0, 0, 0, 16384};
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    if (!f) return "";
    bool ok = magd::PdcWriteFile(f, identity) == 1;
    if (fclose(f) != 0) ok = false;   /* fclose sets data and size */
    std::string text = ok && data ? std::string(data, size) : "";
    free(data);
    return text;
}

/* mag.pdc: "identity" (default) writes the identity pdc.txt when the tree
 * has none; a pdc.txt already there (a test's own matrix) is kept. "none"
 * leaves it out, as on a handset that was never calibrated: the identity
 * file an earlier run wrote is removed, any other file is kept. False for
 * any other value. */
bool provide_pdc(sim::Server& server, const std::string& mode) {
    if (mode != "identity" && mode != "none") return false;
    std::string host = server.root() + kPdcPath;
    bool present = ::access(host.c_str(), F_OK) == 0;
    std::string identity = identity_pdc_text();
    if (mode == "identity") {
        if (!present && !identity.empty()) server.write_file(kPdcPath, identity);
    } else if (present && server.read_file(kPdcPath) == identity) {
        ::unlink(host.c_str());
    }
    return true;
}

}  // namespace

bool sim::mag_readout(sim::Server& server, sim::MagReadout* out)
{
    auto* m = dynamic_cast<Magnetometer*>(server.device("/dev/vz3310_dev"));
    if (!m)
        return false;
    m->readout(out);
    return true;
}

SIM_VERB_CHECK(mag, check_mag_args);
SIM_VERB_USAGE(mag, "mag   --root DIR [reset | wait N [SECONDS]]   magnetometer: measurements, YPR records and rate, last record; wait until N records arrived");

SIM_MODEL(magnetometer)
{
    sim::Scenario& sc = server.scenario();
    sc.declare("mag.enable", "0");
    sc.declare("mag.delay3", "20");
    sc.declare("mag.pdc", "identity");
    if (!provide_pdc(server, sc.get("mag.pdc", "identity"))) {
        fprintf(stderr, "handsim: mag.pdc wants identity or none, not '%s'\n",
                sc.get("mag.pdc").c_str());
        server.stop(2);
    }
    auto dev = std::make_unique<Magnetometer>(server);
    Magnetometer* m = dev.get();
    server.add_device("/dev/vz3310_dev", std::move(dev));
    server.on_setting("mag.", [m](const std::string&) { m->configure(); });
    server.add_verb("mag", [m](std::shared_ptr<sim::VerbCall> call) {
        MagArgs args;
        std::string err = parse_mag_args(call->args(), &args);
        if (!err.empty()) return call->reply(2, err + "\n");
        if (args.reset) {
            m->reset_stats();
            call->reply(0, "");
            return;
        }
        if (args.wait) {
            m->wait_ypr(args.n, args.timeout_s, call);
            return;
        }
        call->reply(0, m->report());
    });
}
