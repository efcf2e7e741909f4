/* tabulo_request_fuzz.cpp -- one command-socket request, as the request
 * thread handles it: whatever bytes arrived (short, unterminated, any type)
 * against a daemon with a configuration, and the reply read back (none for a
 * request that ends before its 4-byte type). Commands
 * that end or restart the process (reload, clear), wait (stop) or run host
 * tools (the package installation, the crash capture's logs) are taken as
 * "nothing". */
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzzroot.h"
#include "tabulo/command.h"
#include "tabulo/tabulo.h"

namespace {

void set_up() {
    static bool done = false;
    if (done) return;
    done = true;
    fuzz::root();
    const char* lines[] = {"stream\tkernel\ton\t0\t3", "stream\tmain\toff\t0\t3", "misc\tmisc\ton\t0\t5",
                           "snap\tversion\tfile\t6\t0\t/proc/version", "notify\tanr\t5\t/data/anr"};
    const uint8_t version[] = "Linux version 3.10\n";
    fuzz::put("/proc/version", version, sizeof version - 1);
    for (const char* l : lines) {
        char buf[256];
        snprintf(buf, sizeof buf, "%s", l);
        if (!strncmp(buf, "snap", 4)) parse_6_entries(buf);
        else if (!strncmp(buf, "notify", 6)) parse_4_entries(buf);
        else parse_5_entries(buf);
    }
    g_daemon.current_logpath = INTERNAL_LOGPATH;
    snprintf(g_daemon.log_dir_name, sizeof g_daemon.log_dir_name, "2026-01-01-00-00-00");
    const uint8_t none[] = "";
    fuzz::put("/sdcard/tabulo/2026-01-01-00-00-00/.keep", none, 0);
    g_daemon.init_done = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up();
    CtrlMessage msg;
    memset(&msg, 0, sizeof msg);
    memcpy(&msg, data, size < sizeof msg ? size : sizeof msg);
    if (msg.type == CMD_RELOAD || msg.type == CMD_CLEAR || msg.type == CMD_INSTALL || msg.type == CMD_STOP ||
        msg.type == CMD_JAVACRASH)
        msg.type = CMD_NOTHING;
    const int arrived = size >= sizeof msg ? (int)sizeof msg : (int)size;   /* short: the peer closed early */
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    if (handle_command(fds[1], &msg, arrived) == REQUEST_INCOMPLETE) {
        if (arrived >= 4) __builtin_trap();   /* only a request without its whole type runs nothing */
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    CtrlMessage reply;
    int got = recv_message(fds[0], &reply);
    if (got != (int)sizeof reply || reply.type != CTRL_REPLY || memchr(reply.content, 0, sizeof reply.content) == nullptr)
        __builtin_trap();   /* every request gets one whole, terminated reply */
    close(fds[0]);
    close(fds[1]);
    g_daemon.state = STATE_ENABLED;
    return 0;
}
