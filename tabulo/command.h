/* command.h -- the command socket's message and commands, shared by the
 * daemon (command.cpp) and its client tabuloctl. */
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

/* The socket, a handset path (filesystem namespace). */
constexpr const char* COMMAND_SOCKET = "/data/local/tmp/tabulo/tabulo_sock";

/* The one message, requests and replies alike: 4100 bytes, little-endian
 * type as the handset writes it. */
struct CtrlMessage {
    int32_t type;          /* command code; CTRL_REPLY in a reply */
    char content[4096];    /* NUL-terminated argument or answer */
};
static_assert(sizeof(CtrlMessage) == 4100, "the message is 4100 bytes on every platform");

enum CtrlCommand {
    CMD_RELOAD = 0,        /* reply, then restart (flushing the streams) */
    CMD_SNAP = 1,          /* the snap entry whose name begins with the content */
    CMD_CAPTURE_ALL = 2,   /* every snap entry into one snapshot file */
    CMD_NOTHING = 3,
    CMD_FAIL = 4,
    CMD_STOP = 5,          /* every worker stops */
    CMD_STATE = 6,         /* the state dump */
    CMD_CLEAR = 7,         /* removes the logs and restarts; no reply */
    CMD_EXPORT = 8,        /* gzip tar of the logs on the card, named by the content */
    CMD_SCREENSHOT = 9,    /* JPEG of the screen (the content: target path) */
    CMD_FLUSH = 10,
    CMD_MODEM_DUMP = 11,   /* asks the modem worker for its low-power buffer */
    CMD_JAVACRASH = 12,
    CMD_INSTALL = 13,      /* packages from the card; two replies */
    CTRL_REPLY = 14,
};

/* handle_command's value when it answered (or closed) the connection itself. */
constexpr int REPLY_NONE = -1000;
/* handle_command's value for a request that ended before its type: no
 * command ran and nothing was sent; the caller closes the connection. */
constexpr int REQUEST_INCOMPLETE = -1001;

/* True when a peer with this uid may use the socket. */
bool command_peer_allowed(uid_t uid);
/* Acts on one received request (arrived: the bytes that came, sizeof
 * CtrlMessage when it is whole) and sends the reply; returns the result
 * value, REPLY_NONE or REQUEST_INCOMPLETE. A request cut short after its
 * type is handled with a received count of 0. */
int handle_command(int fd, CtrlMessage* msg, int arrived);
/* The common reply: type CTRL_REPLY; "FAIL" when the result is not 0, else
 * the content as it stands, or "OK" when it is empty. */
int finish_reply(int fd, CtrlMessage* msg, int result);
/* Whole-message receive (the bytes that arrived, fewer when the peer closed
 * early; -1 on an error) and send. */
int recv_message(int fd, CtrlMessage* msg);
bool send_message(int fd, const CtrlMessage* msg);
/* The state dump into out (size bytes, NUL-terminated, cut when too long). */
void state_dump(char* out, size_t size);
/* Lexical clean-up of an absolute path ("." and ".." resolved, no repeated
 * slashes) and whether it lies strictly below dir. */
std::string normalize_path(const std::string& path);
bool path_under(const std::string& path, const char* dir);
