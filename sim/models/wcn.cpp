/* wcn.cpp -- the connectivity chip's side of the handset: the wcnd notice
 * server (verb wcn-notice), the Bluetooth stack's configuration file
 * /data/misc/bluedroid/bt_stack.conf (written when absent), and the stack's
 * HCI snoop log: while the file says BtSnoopLogOutput=true, one HCI event a
 * handset second is appended in btsnoop format to BtSnoopFileName (a name
 * ending in "/" is a directory: btsnoop_hci.log in it). */
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/models/notice_server.h"

namespace {

const char kBtStackConf[] =
    "# Bluetooth stack configuration\n"
    "TraceConf=true\n"
    "TRC_BTM=2\n"
    "TRC_HCI=2\n"
    "TRC_L2CAP=2\n"
    "BtSnoopLogOutput=false\n"
    "BtSnoopFileName=/sdcard/btsnoop_hci.log\n"
    "BtSnoopSaveLog=false\n";

void put32be(std::string* out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<char>(v >> s));
}

/* The value of KEY= in the configuration text, "" when absent. */
std::string conf_value(const std::string& text, const std::string& key) {
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos) e = text.size();
        if (text.compare(p, key.size(), key) == 0) return text.substr(p + key.size(), e - p - key.size());
        p = e + 1;
    }
    return "";
}

/* One snoop record: an HCI Command Complete event for HCI_Reset. */
void snoop_tick(sim::Server& server) {
    std::string conf = server.read_file("/data/misc/bluedroid/bt_stack.conf");
    if (conf_value(conf, "BtSnoopLogOutput=") != "true") return;
    std::string name = conf_value(conf, "BtSnoopFileName=");
    if (name.empty() || name[0] != '/') return;
    if (name.back() == '/') name += "btsnoop_hci.log";
    std::string host = server.path(name);
    std::string dir = host.substr(0, host.rfind('/'));
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;   /* the stack makes no directories */
    std::string out;
    if (::stat(host.c_str(), &st) != 0) {
        out.append("btsnoop\0", 8);
        put32be(&out, 1);      /* version */
        put32be(&out, 1002);   /* HCI UART (H4) */
    }
    const std::string packet("\x04\x0e\x04\x01\x03\x0c\x00", 7);
    struct timeval tv;
    hw::gettimeofday(&tv);
    /* Microseconds since 0000-01-01, as btsnoop counts them. */
    uint64_t us = (static_cast<uint64_t>(tv.tv_sec) + 62168256000ull) * 1000000ull +
                  static_cast<uint64_t>(tv.tv_usec);
    put32be(&out, static_cast<uint32_t>(packet.size()));
    put32be(&out, static_cast<uint32_t>(packet.size()));
    put32be(&out, 3);          /* received event */
    put32be(&out, 0);
    put32be(&out, static_cast<uint32_t>(us >> 32));
    put32be(&out, static_cast<uint32_t>(us));
    out += packet;
    std::ofstream(host, std::ios::binary | std::ios::app) << out;
}

struct Wcn {
    std::unique_ptr<sim::NoticeServer> wcnd;
};

std::string check_notice(const std::vector<std::string>& a) {
    return a.size() == 1 && !a[0].empty() ? "" : "wcn-notice: wants TEXT (or --hangup)";
}

}  // namespace

static ::sim::VerbCheckRegistrar wcn_notice_check("wcn-notice", check_notice);
static ::sim::VerbUsageRegistrar wcn_notice_usage(
    "wcn-notice", "wcn-notice --root DIR TEXT|--hangup  send TEXT to wcnd's clients (1 when "
                  "none is connected), or hang up on them");

SIM_MODEL(wcn) {
    if (server.read_file("/data/misc/bluedroid/bt_stack.conf").empty())
        server.write_file("/data/misc/bluedroid/bt_stack.conf", kBtStackConf);
    auto& st = server.make<Wcn>();
    st.wcnd = std::make_unique<sim::NoticeServer>(server, "wcnd");
    st.wcnd->listen();
    server.add_timer(1000, [&server] { snoop_tick(server); });
    server.add_verb("wcn-notice", [&st](std::shared_ptr<sim::VerbCall> call) { st.wcnd->verb(call); });
}
