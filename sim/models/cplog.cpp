/* cplog.cpp -- the modem processors' log and diag channels, their time-sync
 * fifos, memory images under /proc, the SIPC debug files and the modemd
 * notice server.
 *
 * Processors by key: w (W modem), td (TD modem), wcn (connectivity chip),
 * lte (LTE modem). td and lte have a log channel and a diag channel; w and
 * wcn stream their log on the diag channel. Log channels stream the lines of
 * cplog_pattern.h, each reader its own stream from byte 0, at
 * cplog.KEY.rate_kb, or as fast as each reader takes them after `handsim
 * cplog-push`; each read gets at most one 32 KiB record. A
 * diag channel answers the dump request "3\n" with the memory image in
 * chunks (cplog.dump.*: all at once, with one stall, or spaced out), unless
 * it is dead (cplog.KEY.diag_dead). Events go to DIR/.handsim/cplog.log.
 */
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/hw.h"
#include "sim/device.h"
#include "sim/models/cplog_pattern.h"
#include "sim/models/notice_server.h"

SIM_SETTING("cplog.*.rate_kb", "int 0..1048576", "1",
            "log output of processor * (w, td, wcn, lte), KiB per handset second (0: silent)");
SIM_SETTING("cplog.dump.chunks", "int 0..1000000", "16",
            "chunks of the memory image a diag channel sends after the request \"3\\n\"");
SIM_SETTING("cplog.dump.chunk_size", "int 1..32768", "32768", "bytes per chunk of the image");
SIM_SETTING("cplog.dump.stall_after", "int 0..1000000", "0",
            "after this many chunks the channel pauses cplog.dump.stall_ms (0: no pause)");
SIM_SETTING("cplog.dump.stall_ms", "int 0..3600000", "5000", "the pause, handset ms");
SIM_SETTING("cplog.dump.interval_ms", "int 0..3600000", "0",
            "handset ms between two chunks of the image (0: all at once, or as stall_after says)");
SIM_SETTING("cplog.*.diag_dead", "bool", "0",
            "the diag channel of processor * hangs up on every reader as it opens: nothing "
            "written to it arrives (a dead channel)");
SIM_SETTING("cplog.dump.end", "enum silent|eof|fail", "silent",
            "after the image: stay silent, or hang up (readers see end of file); fail: hang up "
            "at the request before any chunk");
SIM_SETTING("cplog.timesync", "bool", "1",
            "the time-sync fifos answer each open with one 12-byte record (0: the open fails)");
SIM_SETTING("cplog.proc_mem_kb", "int 0..65536", "64", "size of each /proc/cp*/mem image, KiB");

namespace {

constexpr size_t kRecordMax = 32768;
constexpr size_t kPushQueue = 16;   /* records queued per reader before the push waits */

struct Processor {
    const char* key;
    const char* log_node;    /* null: the log comes on the diag channel */
    const char* diag_node;
    const char* timesync;    /* null: none */
    const char* proc_mem;
};
const Processor kProcessors[] = {
    {"w", nullptr, "/dev/sdiag_w", "/data/w_timesyncfifo", "/proc/cpw/mem"},
    {"td", "/dev/slog_td", "/dev/sdiag_td", "/data/td_timesyncfifo", "/proc/cpt/mem"},
    {"wcn", nullptr, "/dev/sdiag_wcn", nullptr, "/proc/cpwcn/mem"},
    {"lte", "/dev/slog_lte", "/dev/sdiag_lte", "/data/l_timesyncfifo", "/proc/cpl/mem"},
};

void note(sim::Server& server, const std::string& line) {
    std::ofstream(server.path("/.handsim/cplog.log"), std::ios::app) << line << '\n';
}

class CpChannel : public sim::Device {
  public:
    /* halted is shared by the channels of one processor. */
    CpChannel(sim::Server& s, std::string key, std::string node, bool log_source, bool diag,
              std::shared_ptr<bool> halted)
        : server_(s), key_(std::move(key)), node_(std::move(node)), log_source_(log_source),
          diag_(diag), halted_(std::move(halted)) {}

    void opened(sim::Client& c) override {
        if (diag_ && server_.scenario().get_bool("cplog." + key_ + ".diag_dead", false)) {
            note(server_, "dead " + node_);
            c.close();
            return;
        }
        *halted_ = false;   /* opened again: the processor runs again */
        readers_.insert_or_assign(c.id(), Reader{c, 0, 0});
        note(server_, "open " + node_);
    }
    void closed(sim::Client& c) override {
        readers_.erase(c.id());
        note(server_, "close " + node_);
    }
    void written(sim::Client& c, const uint8_t* data, size_t size) override {
        std::string text(reinterpret_cast<const char*>(data), size);
        if (!diag_ || text.find("3\n") == std::string::npos) return;
        note(server_, "dump request " + node_);
        /* An asserted processor logs no more until its channels are opened
         * again, so the dump ends in silence. */
        *halted_ = true;
        start_dump(c.id());
    }

    /* cplog.KEY.rate_kb, called every 100 handset ms: the same amount to
     * every reader, each reader's stream continuing where it left off. */
    void tick() {
        long long rate = server_.scenario().get_int("cplog." + key_ + ".rate_kb", 1);
        budget_ += static_cast<double>(rate) * 1024 / 10;
        size_t n = static_cast<size_t>(budget_);
        budget_ -= static_cast<double>(n);
        if (!log_source_ || n == 0 || *halted_) return;
        for (auto& [id, r] : readers_)
            for (size_t left = n; left > 0;) left -= send_log(r, std::min(left, kRecordMax));
    }
    /* The push: BYTES more to every reader, each as fast as it takes them.
     * The call is answered once every reader has taken all of it from the
     * server. */
    void push(uint64_t bytes, std::shared_ptr<sim::VerbCall> call) {
        if (log_source_)
            for (auto& [id, r] : readers_) r.push_left += bytes;
        calls_.push_back(std::move(call));
        if (!pumping_) pump();
    }

  private:
    /* One reader of the channel and where its stream stands. */
    struct Reader {
        sim::Client client;
        uint64_t offset;      /* bytes of log sent so far */
        uint64_t push_left;   /* pushed bytes still to send */
    };

    size_t send_log(Reader& r, size_t n) {
        std::string rec;
        sim::cplog_pattern(key_, r.offset, n, &rec);
        r.client.send(rec.data(), rec.size());
        r.offset += n;
        return n;
    }

    void pump() {
        pumping_ = false;
        bool busy = false;
        /* One record per reader per round, so that no reader is favoured. */
        for (bool progress = true; progress;) {
            progress = false;
            for (auto& [id, r] : readers_)
                if (r.push_left > 0 && r.client.queued() < kPushQueue) {
                    r.push_left -= send_log(r, static_cast<size_t>(std::min<uint64_t>(r.push_left, kRecordMax)));
                    progress = true;
                }
        }
        for (auto& [id, r] : readers_) busy = busy || r.push_left > 0 || r.client.queued() > 0;
        if (busy) {
            /* About a millisecond of real time, whatever the time scale. */
            int64_t delay = std::max<int64_t>(1, static_cast<int64_t>(hw::time_scale()));
            pumping_ = true;
            server_.add_timeout(delay, [this] { pump(); });
            return;
        }
        for (auto& call : calls_) call->reply(0, "ok\n");
        calls_.clear();
    }

    void start_dump(uint64_t id) {
        sim::Scenario& sc = server_.scenario();
        std::string end = sc.get("cplog.dump.end", "silent");
        if (end == "fail") {
            hang_up(id);
            return;
        }
        long long chunks = sc.get_int("cplog.dump.chunks", 16);
        long long interval = sc.get_int("cplog.dump.interval_ms", 0);
        if (interval > 0) return send_spaced(id, 0, chunks, interval, end);
        long long stall_after = sc.get_int("cplog.dump.stall_after", 0);
        long long first = stall_after > 0 && stall_after < chunks ? stall_after : chunks;
        send_chunks(id, 0, first);
        if (first < chunks) {
            long long stall = sc.get_int("cplog.dump.stall_ms", 5000);
            server_.add_timeout(stall, [this, id, first, chunks, end] {
                send_chunks(id, first, chunks);
                finish(id, end);
            });
        } else {
            finish(id, end);
        }
    }
    /* Chunk i now, the next one interval handset ms later, as long as the
     * reader is there. */
    void send_spaced(uint64_t id, long long i, long long chunks, long long interval, std::string end) {
        if (readers_.find(id) == readers_.end()) return;
        if (i >= chunks) return finish(id, end);
        send_chunks(id, i, i + 1);
        server_.add_timeout(interval, [this, id, i, chunks, interval, end] {
            send_spaced(id, i + 1, chunks, interval, end);
        });
    }
    void send_chunks(uint64_t id, long long from, long long to) {
        auto it = readers_.find(id);
        if (it == readers_.end()) return;
        size_t size = static_cast<size_t>(server_.scenario().get_int("cplog.dump.chunk_size", 32768));
        for (long long i = from; i < to; i++) {
            std::string chunk;
            sim::cplog_pattern("MEM-" + key_, static_cast<uint64_t>(i) * size, size, &chunk);
            it->second.client.send(chunk.data(), chunk.size());
        }
        note(server_, "dump sent " + std::to_string(to - from) + " chunks " + node_);
    }
    void finish(uint64_t id, const std::string& end) {
        if (end == "eof") hang_up(id);
    }
    void hang_up(uint64_t id) {
        auto it = readers_.find(id);
        if (it == readers_.end()) return;
        note(server_, "hang up " + node_);
        it->second.client.close();
    }

    sim::Server& server_;
    std::string key_, node_;
    bool log_source_, diag_;
    std::shared_ptr<bool> halted_;
    std::map<uint64_t, Reader> readers_;
    double budget_ = 0;
    bool pumping_ = false;
    std::vector<std::shared_ptr<sim::VerbCall>> calls_;
};

/* A time-sync fifo: each open reads one 12-byte record, three little-endian
 * words: handset seconds, milliseconds since the server started, and the
 * number of opens so far. */
class TimeSync : public sim::Device {
  public:
    TimeSync(sim::Server& s, std::string node) : server_(s), node_(std::move(node)) {}
    void opened(sim::Client& c) override {
        if (!server_.scenario().get_bool("cplog.timesync", true)) return c.refuse(ENXIO);
        uint32_t words[3] = {static_cast<uint32_t>(hw::time(nullptr)),
                             static_cast<uint32_t>(hw::monotonic_ms() - start_ms_), ++opens_};
        unsigned char rec[12];
        for (int w = 0; w < 3; w++)
            for (int b = 0; b < 4; b++) rec[w * 4 + b] = static_cast<unsigned char>(words[w] >> (8 * b));
        c.send(rec, sizeof rec);
        note(server_, "timesync " + node_);
    }

  private:
    sim::Server& server_;
    std::string node_;
    int64_t start_ms_ = hw::monotonic_ms();
    uint32_t opens_ = 0;
};

struct CpLog {
    std::map<std::string, CpChannel*> log_channels;   /* by key */
    std::unique_ptr<sim::NoticeServer> modemd;
};

std::string check_push(const std::vector<std::string>& a) {
    const char* usage = "cplog-push: wants KEY (w, td, wcn, lte) and BYTES";
    if (a.size() != 2) return usage;
    bool known = false;
    for (const Processor& p : kProcessors) known = known || a[0] == p.key;
    char* end = nullptr;
    unsigned long long n = strtoull(a[1].c_str(), &end, 10);
    if (!known || a[1].empty() || *end || n == 0) return usage;
    return "";
}

std::string check_notice(const std::vector<std::string>& a) {
    return a.size() == 1 && !a[0].empty() ? "" : "modem-notice: wants TEXT (or --hangup)";
}

}  // namespace

static ::sim::VerbCheckRegistrar cplog_push_check("cplog-push", check_push);
static ::sim::VerbUsageRegistrar cplog_push_usage(
    "cplog-push", "cplog-push --root DIR KEY BYTES  stream BYTES of log on processor KEY's "
                  "channel (w, td, wcn, lte) as fast as its readers take them; answers when "
                  "they have taken all");
static ::sim::VerbCheckRegistrar modem_notice_check("modem-notice", check_notice);
static ::sim::VerbUsageRegistrar modem_notice_usage(
    "modem-notice", "modem-notice --root DIR TEXT|--hangup  send TEXT to modemd's clients "
                    "(1 when none is connected), or hang up on them");

SIM_MODEL(cplog) {
    auto& st = server.make<CpLog>();
    for (const Processor& p : kProcessors) {
        bool own_log = p.log_node != nullptr;
        auto halted = std::make_shared<bool>(false);
        auto diag = std::make_unique<CpChannel>(server, p.key, p.diag_node, !own_log, true, halted);
        st.log_channels[p.key] = diag.get();
        server.add_device(p.diag_node, std::move(diag));
        if (own_log) {
            auto log = std::make_unique<CpChannel>(server, p.key, p.log_node, true, false, halted);
            st.log_channels[p.key] = log.get();
            server.add_device(p.log_node, std::move(log));
        }
        if (p.timesync) server.add_device(p.timesync, std::make_unique<TimeSync>(server, p.timesync));
        std::string image;
        long long kb = server.scenario().get_int("cplog.proc_mem_kb", 64);
        sim::cplog_pattern(std::string("PROC-") + p.key, 0, static_cast<size_t>(kb) * 1024, &image);
        server.write_file(p.proc_mem, image);
    }
    server.add_timer(100, [&st] {
        for (auto& [key, ch] : st.log_channels) ch->tick();
    });

    /* Where the daemon finds the channels, and the processors switched on. */
    for (const auto& [name, value] :
         {std::pair<const char*, const char*>{"ro.modem.w.diag", "/dev/sdiag_w"},
          {"ro.modem.t.log", "/dev/slog_td"}, {"ro.modem.t.diag", "/dev/sdiag_td"},
          {"ro.modem.wcn.diag", "/dev/sdiag_wcn"}, {"ro.modem.l.log", "/dev/slog_lte"},
          {"ro.modem.l.diag", "/dev/sdiag_lte"}, {"persist.modem.w.enable", "1"},
          {"persist.modem.t.enable", "1"}, {"ro.modem.wcn.enable", "1"},
          {"persist.modem.l.enable", "1"}, {"gsm.version.baseband", "VTX_W1_MODEM_V1.0.3"}})
        server.property_default(name, value);

    for (const char* name : {"smsg", "sbuf", "sblock"})
        server.write_file(std::string("/d/sipc/") + name,
                          std::string("sipc ") + name + ": channel 0 state 1 rx 0 tx 0\n");
    ::mkdir(server.path("/data/log").c_str(), 0777);

    st.modemd = std::make_unique<sim::NoticeServer>(server, "modemd");
    st.modemd->listen();
    server.add_verb("modem-notice", [&st](std::shared_ptr<sim::VerbCall> call) {
        st.modemd->verb(call);
    });
    server.add_verb("cplog-push", [&st](std::shared_ptr<sim::VerbCall> call) {
        std::string err = check_push(call->args());
        if (!err.empty()) return call->reply(2, err + "\n");
        st.log_channels[call->args()[0]]->push(strtoull(call->args()[1].c_str(), nullptr, 10),
                                               call);
    });
}
