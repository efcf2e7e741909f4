/* wcn.cpp -- the connectivity chip's side of the handset: the wcnd notice
 * server (verb wcn-notice) and the Bluetooth stack's configuration file
 * /data/misc/bluedroid/bt_stack.conf (written when absent). */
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
    server.add_verb("wcn-notice", [&st](std::shared_ptr<sim::VerbCall> call) { st.wcnd->verb(call); });
}
