/* command.h -- the command socket's message and commands, shared by the
 * daemon (command.cpp) and its client tabuloctl. */
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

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

/* True when a peer with this uid may use the socket: root, system (1000),
 * shell (2000), in simulation the simulator's own user, and the uids of the
 * property "tabulo.allowed_uids". */
bool command_peer_allowed(uid_t uid);
/* Whether list (comma-separated uids, blanks around them allowed) names uid.
 * A token that is not a decimal uid in range (a sign, a suffix, a value
 * beyond uid_t) admits nobody; such tokens are logged once per list. */
bool uid_listed(const char* list, uid_t uid);

/* Refused connections at a bounded rate: the first from a uid is logged at
 * once ("WHAT with uid U (pid P)"), the ones after it are counted and logged
 * as one line per uid every kPeriodMs ("WHAT: N more from uid U in the last
 * S s"); a uid quiet for a whole period starts again with a line of its own.
 * Used by the listening thread alone. Times are handset milliseconds. */
class RefusalLog {
  public:
    static constexpr int64_t kPeriodMs = 5000;
    static constexpr size_t kMaxPeers = 64;      /* uids tracked one by one */
    explicit RefusalLog(const char* what);
    void note(uid_t uid, pid_t pid, int64_t now_ms);
    /* Logs the counts of periods that have ended; call it regularly while
     * idle() is false. */
    void flush(int64_t now_ms);
    /* Nothing is counted or remembered. */
    bool idle() const { return peers_.empty(); }

  private:
    static constexpr uid_t kOtherUids = static_cast<uid_t>(-1);
    struct Peer {
        uid_t uid;
        unsigned pending;    /* refusals not yet logged */
        int64_t since_ms;    /* start of the current period */
    };
    const char* what_;
    std::vector<Peer> peers_;
};

/* Request threads run at most this many at once; a connection beyond them is
 * refused at once (closed unanswered). */
constexpr int MAX_REQUEST_THREADS = 8;
/* A connection that sends nothing for this long (handset ms; never less than
 * REQUEST_TIMEOUT_MIN_REAL_MS of real time) is closed. */
constexpr int REQUEST_TIMEOUT_MS = 10000;
constexpr int REQUEST_TIMEOUT_MIN_REAL_MS = 2000;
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
