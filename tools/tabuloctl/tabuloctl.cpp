/* tabuloctl.cpp -- a client of tabulo's command socket, for engineers and
 * tests: one command by name or number, with optional content, and the
 * reply (or replies) printed.
 *
 *   tabuloctl [--root DIR] COMMAND [CONTENT]
 *
 * Exit status: 0 when the reply is not "FAIL", 1 on "FAIL" or when the
 * daemon does not answer, 2 on bad usage.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "platform/hw.h"
#include "platform/program.h"
#include "tabulo/command.h"

namespace {

struct Command {
    const char* name;
    int type;
    const char* help;
};
const Command kCommands[] = {
    {"reload", CMD_RELOAD, "restart the daemon (the streams flushed first)"},
    {"snap", CMD_SNAP, "NAME: run the snap entry whose name begins with NAME into its own file"},
    {"capture", CMD_CAPTURE_ALL, "every snap entry into one snapshot file"},
    {"nothing", CMD_NOTHING, "does nothing (answers FAIL)"},
    {"fail", CMD_FAIL, "does nothing and fails"},
    {"stop", CMD_STOP, "stop logging until the next restart"},
    {"state", CMD_STATE, "print the daemon's state and configuration"},
    {"clear", CMD_CLEAR, "remove the logs and restart (no reply)"},
    {"export", CMD_EXPORT, "NAME: gzip tar of the logs on the card, written to the card as NAME"},
    {"screenshot", CMD_SCREENSHOT, "[PATH]: JPEG of the screen into misc/ (or PATH under a log root)"},
    {"flush", CMD_FLUSH, "flush the stream files"},
    {"modem-dump", CMD_MODEM_DUMP, "ask for the modem's low-power log buffer"},
    {"javacrash", CMD_JAVACRASH, "capture for an application crash"},
    {"install", CMD_INSTALL, "install packages from the card (two replies)"},
};

// The caller picks the stream: a help request goes to stdout and exits 0, while bad() sends the
// same text to stderr.
void usage(FILE* to) {
    fprintf(to,
            "usage: tabuloctl [--root DIR] COMMAND [CONTENT]\n"
            "Sends one command to tabulo's command socket (%s) and prints the reply.\n"
            "COMMAND is a name below or a number (any type, for testing):\n",
            COMMAND_SOCKET);
    for (const Command& c : kCommands) fprintf(to, "  %-11s %2d  %s\n", c.name, c.type, c.help);
    fprintf(to,
            "--root DIR   the simulated handset served at DIR (otherwise HANDSET_ROOT, or the handset)\n"
            "Exit status: 0 reply not FAIL, 1 FAIL or no answer, 2 bad usage.\n");
}

// Returns the bad-usage exit status, so that main can report and leave in one statement.
int bad(const char* msg) {
    fprintf(stderr, "tabuloctl: %s\n", msg);
    usage(stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    for (; i < argc; i++) {
        if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
            usage(stdout);
            return 0;
        }
        if (!strcmp(argv[i], "--root")) {
            if (i + 1 >= argc) return bad("--root needs a DIR");
            setenv("HANDSET_ROOT", argv[++i], 1);
        } else {
            break;
        }
    }
    if (i >= argc) return bad("missing COMMAND");
    const char* name = argv[i++];
    int type = -1;
    for (const Command& c : kCommands)
        if (!strcmp(c.name, name)) type = c.type;
    if (type < 0) {
        char* end;
        long v = strtol(name, &end, 10);
        if (!*name || *end || v < INT32_MIN || v > INT32_MAX) return bad("unknown COMMAND");
        type = int(v);
    }
    CtrlMessage msg;
    memset(&msg, 0, sizeof msg);
    msg.type = type;
    if (i < argc) {
        if (strlen(argv[i]) >= sizeof msg.content) return bad("CONTENT is longer than 4095 bytes");
        strcpy(msg.content, argv[i++]);
    }
    if (i < argc) return bad("too many arguments");

    /* A PC build talks only to a simulated handset, never to the PC's own
     * folders. */
    if (!hw::handset_build() && !hw::simulated()) {
        fprintf(stderr,
                "tabuloctl: this build is for a PC and needs a simulated handset: give --root DIR or "
                "set HANDSET_ROOT=DIR, with `handsim serve --root DIR` serving it\n");
        return 1;
    }
    hw::require_handset("tabuloctl");

    std::string path = hw::path(COMMAND_SOCKET);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "tabuloctl: socket path %s is too long\n", path.c_str());
        return 1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "tabuloctl: tabulo is not listening on %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    if (!send_message(fd, &msg)) {
        fprintf(stderr, "tabuloctl: cannot send: %s\n", strerror(errno));
        return 1;
    }
    /* Every message until the daemon closes (one, or two for install). */
    int replies = 0;
    bool failed = false;
    CtrlMessage reply;
    while (recv_message(fd, &reply) == int(sizeof reply)) {
        reply.content[sizeof reply.content - 1] = '\0';
        replies++;
        fputs(reply.content, stdout);
        size_t n = strlen(reply.content);
        if (n == 0 || reply.content[n - 1] != '\n') fputc('\n', stdout);
        failed = failed || strcmp(reply.content, "FAIL") == 0;
    }
    close(fd);
    if (replies == 0) {
        if (type == CMD_CLEAR) return 0;   /* the daemon restarts without answering */
        fprintf(stderr, "tabuloctl: no reply from tabulo\n");
        return 1;
    }
    if (failed) fprintf(stderr, "tabuloctl: %s failed (tabulo answered FAIL)\n", name);
    return failed ? 1 : 0;
}
