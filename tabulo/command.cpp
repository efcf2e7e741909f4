/* command.cpp -- the command socket: the companion application (or
 * tabuloctl) sends one 4100-byte CtrlMessage per connection and gets one
 * back (two for a package installation).
 *
 * Every connection's peer is checked before its request is read: root,
 * system (1000) and shell (2000) may talk to the daemon, plus the uids the
 * property "tabulo.allowed_uids" lists (comma-separated); in simulation the
 * simulator's own user counts as root. Text that arrives in a request never
 * reaches a shell: the export archive is one argument of tar, the removals
 * of "clear" follow no link, and a target path must stay under a log root
 * and is created new there without following links. Refusals are logged at
 * a bounded rate; at most MAX_REQUEST_THREADS requests run at once and every
 * connection has a read and send time-out, so idle peers hold nothing.
 */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tabulo/capture.h"
#include "tabulo/command.h"
#include "tabulo/modem.h"
#include "tabulo/tabulo.h"

namespace {

/* ---- Peers ---------------------------------------------------------------- */

/* The highest uid a list may name: (uid_t)-1 means "no uid" to the kernel. */
constexpr unsigned long long kMaxUid = static_cast<unsigned long long>(static_cast<uid_t>(-1)) - 1;

/* One token of the list, blanks around it allowed: decimal digits only and a
 * uid in range, or false. */
bool parse_uid(const char* begin, const char* end, uid_t* uid) {
    while (begin < end && (*begin == ' ' || *begin == '\t')) begin++;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) end--;
    if (begin == end) return false;
    unsigned long long v = 0;
    for (const char* p = begin; p < end; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
        if (v > kMaxUid) return false;
    }
    *uid = static_cast<uid_t>(v);
    return true;
}

std::mutex& g_uids_lock = *new std::mutex;
std::string& g_uids_warned = *new std::string;   /* the last list whose bad tokens were logged */

}  // namespace

bool uid_listed(const char* list, uid_t uid) {
    bool found = false;
    std::string bad;
    for (const char* p = list; *p;) {
        const char* end = strchr(p, ',');
        if (!end) end = p + strlen(p);
        uid_t v;
        if (parse_uid(p, end, &v)) {
            if (v == uid) found = true;
        } else if (strspn(p, " \t") < static_cast<size_t>(end - p)) {
            if (!bad.empty()) bad += ", ";
            bad.append(p, end);
        }
        p = *end ? end + 1 : end;
    }
    if (!bad.empty()) {
        std::lock_guard<std::mutex> lock(g_uids_lock);
        if (g_uids_warned != list) {
            g_uids_warned = list;
            errno = EINVAL;
            TLOG_AS("command_peer_allowed", "tabulo.allowed_uids: \"%s\" is not a uid, admits nobody",
                    bad.c_str());
        }
    }
    return found;
}

bool command_peer_allowed(uid_t uid) {
    if (uid == 0 || uid == 1000 || uid == 2000) return true;
    if (hw::simulated() && uid == getuid()) return true;
    char list[hw::PROP_VALUE_MAX];
    hw::property_get("tabulo.allowed_uids", list, "");
    return uid_listed(list, uid);
}

/* ---- Refusals ----------------------------------------------------------------- */

RefusalLog::RefusalLog(const char* what) : what_(what) {}

void RefusalLog::note(uid_t uid, pid_t pid, int64_t now_ms) {
    for (Peer& p : peers_)
        if (p.uid == uid) {
            p.pending++;
            return;
        }
    if (peers_.size() >= kMaxPeers) {
        /* Too many uids at once: the rest are counted together. */
        for (Peer& p : peers_)
            if (p.uid == kOtherUids) {
                p.pending++;
                return;
            }
        peers_.push_back({kOtherUids, 1, now_ms});
        return;
    }
    errno = EACCES;
    TLOG_AS("command_handler", "%s with uid %d (pid %d)", what_, static_cast<int>(uid),
            static_cast<int>(pid));
    peers_.push_back({uid, 0, now_ms});
}

void RefusalLog::flush(int64_t now_ms) {
    for (size_t i = 0; i < peers_.size();) {
        Peer& p = peers_[i];
        if (now_ms - p.since_ms < kPeriodMs) {
            i++;
            continue;
        }
        if (p.pending == 0) {
            /* A quiet period: the next refusal from this uid is logged at once. */
            peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        errno = EACCES;
        if (p.uid == kOtherUids)
            TLOG_AS("command_handler", "%s: %u more from other uids in the last %d s",
                    what_, p.pending, static_cast<int>((now_ms - p.since_ms + 500) / 1000));
        else
            TLOG_AS("command_handler", "%s: %u more from uid %d in the last %d s", what_,
                    p.pending, static_cast<int>(p.uid),
                    static_cast<int>((now_ms - p.since_ms + 500) / 1000));
        p.pending = 0;
        p.since_ms = now_ms;
        i++;
    }
}

/* ---- Paths from requests ---------------------------------------------------- */

std::string normalize_path(const std::string& path) {
    // Cuts the path at each slash and keeps a stack of names: "/a/./b/../c//d" gives "/a/c/d". A
    // ".." with nothing left to remove is dropped, so the result can't climb above the root. A
    // relative path comes out with a leading slash. Links are not resolved, as the file system
    // isn't consulted.
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

bool path_under(const std::string& path, const char* dir) {
    // The leading slash must be tested here, because normalize_path would turn a relative path
    // into an absolute one. A null or empty dir admits nothing, so callers may pass a root that
    // isn't set.
    if (!dir || !*dir || path.empty() || path[0] != '/') return false;
    std::string base = normalize_path(dir);
    // A dir that reduces to the root would take in every path, so it is refused.
    if (base == "/") return false;
    std::string p = normalize_path(path);
    // The character after the common prefix must be a slash, otherwise "/logs/a2" would pass as
    // lying under "/logs/a". The length test excludes dir itself.
    return p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == '/';
}

FILE* create_capture_file(const char* path) {
    const DaemonState& d = g_daemon;
    const char* roots[] = {d.current_logpath, INTERNAL_LOGPATH, d.external_dir};
    for (const char* root : roots) {
        if (!path_under(path, root)) continue;
        const std::string rel = normalize_path(path).substr(normalize_path(root).size() + 1);
        int dirfd = hw::open_dir(root);
        if (dirfd < 0) return nullptr;
        int fd = hw::open_beneath(dirfd, rel.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        int err = errno;
        ::close(dirfd);
        if (fd < 0) {
            errno = err;
            return nullptr;
        }
        FILE* f = fdopen(fd, "wb");
        if (!f) ::close(fd);
        return f;
    }
    errno = EACCES;
    return nullptr;
}

/* ---- The state dump ------------------------------------------------------------ */

void state_dump(char* out, size_t size) {
    DaemonState& d = g_daemon;
    size_t used = 0;
    // snprintf returns the length it wanted to write, not what fitted, so used is held at size -
    // 1. With size 4096 and used 4090, a 20-byte line sets used to 4095, and each later call
    // returns at once. The text thus stays terminated, and nothing is added after a cut.
    auto add = [&](const char* fmt, auto... args) {
        if (used + 1 >= size) return;
        int n = snprintf(out + used, size - used, fmt, args...);
        if (n > 0) used = std::min(size - 1, used + size_t(n));
    };
    add("state: %d\nbackend threads(stream snapshot notify bt tcp modem): %d %d %d %d %d %d\n",
        d.state.load(), d.stream_running.load(), d.snapshot_running.load(), d.notify_running.load(),
        d.bt_running.load(), d.tcp_running.load(), d.modem_running.load());
    add("current logpath,%s,\n", d.current_logpath ? d.current_logpath : "");
    add("config logpath,%s,\n", d.config_logpath ? d.config_logpath : "");
    add("internal storage,%s,\n", INTERNAL_LOGPATH);
    add("external storage,%s,\n", d.external_dir);
    for (LogEntry* e = d.stream_list; e; e = e->next)
        add("stream\t%s\t%s\t%d\t%d\n", e->name.c_str(), e->off ? "off" : "on", e->size, e->level);
    if (LogEntry* m = d.misc)
        add("misc\t%s\t%s\t%d\t%d\n", m->name.c_str(), m->off ? "off" : "on", m->size, m->level);
    for (LogEntry* e = d.snap_list; e; e = e->next)
        add("snap\t%s\t%s\t%d\t%d\t%s\n", e->name.c_str(), e->opt.c_str(), e->level, e->interval,
            e->content.c_str());
    for (LogEntry* e = d.notify_list; e; e = e->next)
        add("notify\t%s\t%d\t%s\n", e->name.c_str(), e->level, e->content.c_str());
}

namespace {

/* ---- Commands ------------------------------------------------------------------ */

int exit_status(int wait_status) {
    // Follows the shell's convention: a command that exits with 2 gives 2, and one killed by
    // signal 9 gives 128 + 9 = 137. A negative status isn't a wait status and becomes -1.
    if (wait_status < 0) return -1;
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

/* The archive is a new file made by the daemon below external_root: no link
 * is followed on the way, nothing that exists is replaced, and nothing goes
 * into the live log folders (tar would read its own output). tar writes to
 * its standard output, so it never opens the name itself. */
int export_logs(CtrlMessage* msg) {
    DaemonState& d = g_daemon;
    if (is_internal(d.current_logpath)) return -1;
    std::string archive = std::string(d.external_root) + "/" + msg->content;
    auto refuse = [msg] {
        snprintf(msg->content, sizeof msg->content, "FAIL");
        return -1;
    };
    if (!path_under(archive, d.external_root)) {
        TLOG("export name %s leaves %s", msg->content, d.external_root);
        return refuse();
    }
    if (path_under(archive, d.external_dir) || path_under(archive, INTERNAL_LOGPATH) ||
        normalize_path(archive) == normalize_path(d.external_dir)) {
        TLOG("export name %s is inside the log folders", msg->content);
        return refuse();
    }

    const std::string base_dir = normalize_path(d.external_root);
    const std::string rel = normalize_path(archive).substr(base_dir.size() + 1);
    const size_t slash = rel.rfind('/');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    int root = hw::open_dir(d.external_root, /*follow_last=*/true);
    int parent = root;
    if (root >= 0 && slash != std::string::npos) {
        parent = hw::open_beneath(root, rel.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY);
        ::close(root);
    }
    int out = parent < 0 ? -1
                         : ::openat(parent, name.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) {
        TLOG("can not create %s.", archive.c_str());
        if (parent >= 0) ::close(parent);
        return refuse();
    }

    capture_all(d.snap_list);
    capture_by_name("getprop");
    /* tar -czf - -C EXTERNAL_ROOT tabulo -C / sdcard/tabulo: both directories
     * relative to their parents. Only those that exist: internal storage
     * never used is no failure of the export, which tar's status would say. */
    const std::string ext = hw::path(d.external_root);
    const std::string top = hw::simulated() ? hw::root() : "/";
    auto is_dir = [](const char* abs) {
        struct stat sd;
        return hw::stat(abs, &sd) == 0 && S_ISDIR(sd.st_mode);
    };
    std::vector<const char*> argv = {"tar", "-czf", "-"};
    if (is_dir(d.external_dir)) argv.insert(argv.end(), {"-C", ext.c_str(), "tabulo"});
    if (is_dir(INTERNAL_LOGPATH)) argv.insert(argv.end(), {"-C", top.c_str(), INTERNAL_LOGPATH + 1});
    argv.push_back(nullptr);
    int status = argv.size() > 4 ? exit_status(hw::spawn_to(argv.data(), out)) : -1;
    /* What tar wrote stays, whatever its status (a missing directory still
     * leaves the other in the archive); a tar that wrote nothing leaves no
     * empty file behind. */
    struct stat st;
    bool empty = ::fstat(out, &st) == 0 && st.st_size == 0;
    if (::close(out) != 0 && status == 0) status = -1;
    if (empty) {
        TLOG("tar wrote nothing to %s (status %d), removed.", archive.c_str(), status);
        ::unlinkat(parent, name.c_str(), 0);
    }
    ::close(parent);
    return status;
}

int take_screenshot(CtrlMessage* msg, int received) {
    DaemonState& d = g_daemon;
    if (d.state != STATE_ENABLED || !d.init_done) return received;
    char target[768];
    if (msg->content[0] == '\0') {
        char dir[512];
        log_dir_path(dir, sizeof dir, "misc");
        if (hw::mkdir(dir, 0777) != 0 && errno != EEXIST) {
            TLOG("mkdir %s failed.", dir);
            tabulo_exit();
        }
        struct tm t = local_now();
        snprintf(target, sizeof target, "%s/screenshot_%02d-%02d-%02d.jpg", dir, t.tm_hour, t.tm_min,
                 t.tm_sec);
    } else {
        bool allowed = path_under(msg->content, INTERNAL_LOGPATH) ||
                       path_under(msg->content, d.external_dir) ||
                       path_under(msg->content, d.current_logpath);
        if (!allowed) {
            TLOG("screenshot target %s is not under a log directory", msg->content);
            snprintf(msg->content, sizeof msg->content, "FAIL");
            return -1;
        }
        snprintf(target, sizeof target, "%s", normalize_path(msg->content).c_str());
    }
    return screen_shot(target);
}

/* The package installation's fixed commands; "@" stands for the resolved
 * root so that the same lines run on the handset and in simulation. */
const char* const kInstallCommands[] = {
    "mount -o remount @/system",
    "cp -r @/sdcard/gms/system/priv-app/*.apk @/system/priv-app/.",
    "chmod -R 0644 @/system/priv-app/",
    "chmod 0755 @/system/priv-app",
    "cp -r @/sdcard/gms/system/app/*.apk @/system/app/.",
    "chmod -R 0644 @/system/app/",
    "chmod 0755 @/system/app/",
    "cp -r @/sdcard/gms/system/framework/*.jar @/system/framework/.",
    "chmod -R 0644 @/system/framework/",
    "chmod 0755 @/system/framework/",
    "cp -r @/sdcard/gms/system/etc/permissions/*.xml @/system/etc/permissions/.",
    "chmod -R 0644 @/system/etc/permissions/",
    "chmod 0755 @/system/etc/permissions/",
    "cp -r @/sdcard/gms/system/lib/*.so @/system/lib/.",
    "chmod 0644 @/system/lib/*",
    "chmod 0755 @/system/lib/*",
    "cp -r @/sdcard/gms/system/tts/ @/system/",
    "chmod -R 0644 @/system/tts/",
    "chmod 0755 @/system/tts/",
};

void install_packages() {
    /* The root is ours; quoted, it may hold any character. */
    const std::string root = hw::simulated() ? hw::shell_quote(hw::root()) : "";
    for (const char* line : kInstallCommands) {
        std::string cmd;
        for (const char* p = line; *p; p++) {
            if (*p == '@') cmd += root;
            else cmd += *p;
        }
        hw::system(cmd.c_str());
    }
}

void clear_logs() {
    DaemonState& d = g_daemon;
    // The order matters. The snoop log is switched off while bt_running still tells that it is on.
    // The state is then disabled so that workers watching it leave their loops, and only after
    // that are the directories removed and the daemon reloaded.
    if (d.bt_running) operate_bt_status("false", nullptr);
    d.state = STATE_DISABLED;
    for (const char* dir : {INTERNAL_LOGPATH, (const char*)d.external_dir}) {
        // An unset directory or the root itself must never reach remove_tree.
        if (!dir || !*dir || strcmp(dir, "/") == 0) continue;
        // A directory that doesn't exist counts as already cleared.
        if (remove_tree(dir) != 0 && errno != ENOENT) TLOG("rm -r %s failed.", dir);
    }
    reload(0);
}

}  // namespace

bool send_message(int fd, const CtrlMessage* msg) {
    const char* p = reinterpret_cast<const char*>(msg);
    size_t left = sizeof *msg;
    while (left > 0) {
        // A stream socket may take only part of the message, so the loop goes on from where the
        // last send stopped. MSG_NOSIGNAL turns a peer that has gone away into an error return;
        // without it SIGPIPE would by default end the whole daemon.
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= size_t(n);
    }
    return true;
}

int recv_message(int fd, CtrlMessage* msg) {
    memset(msg, 0, sizeof *msg);
    char* p = reinterpret_cast<char*>(msg);
    size_t got = 0;
    while (got < sizeof *msg) {
        ssize_t n = ::recv(fd, p + got, sizeof *msg - got, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return int(got);   /* the peer closed early: handled with what arrived */
        got += size_t(n);
    }
    return int(got);
}

int handle_command(int fd, CtrlMessage* msg, int arrived) {
    /* Without a whole type there is no command: a connection that closes
     * at once is not a reload (type 0). */
    if (arrived < int(sizeof msg->type)) {
        TLOG_AS("handle_request", "request of %d bytes ends before its type, no command run.", arrived);
        return REQUEST_INCOMPLETE;
    }
    /* A request cut short counts 0 bytes received; its content is what arrived. */
    const int received = arrived >= int(sizeof *msg) ? arrived : 0;
    msg->content[sizeof msg->content - 1] = '\0';   /* whatever arrived */
    int result = received;
    /* Captures need the dated directory: a request that arrives while the
     * daemon is still starting fails instead of ending the process. */
    const bool captures = msg->type == CMD_SNAP || msg->type == CMD_CAPTURE_ALL ||
                          msg->type == CMD_EXPORT || msg->type == CMD_JAVACRASH;
    if (captures && !g_daemon.init_done) {
        TLOG_AS("handle_request", "cmd %d before the log directory is ready", msg->type);
        return finish_reply(fd, msg, -1);
    }
    switch (msg->type) {
    case CMD_RELOAD:
        msg->type = CTRL_REPLY;
        snprintf(msg->content, sizeof msg->content, "OK");
        send_message(fd, msg);
        ::close(fd);
        reload(1);
        return REPLY_NONE;
    case CMD_SNAP:
        result = capture_by_name(msg->content);   /* -1: no entry of that name */
        break;
    case CMD_CAPTURE_ALL:
        capture_all(g_daemon.snap_list);
        result = 0;
        break;
    case CMD_NOTHING:
        break;
    case CMD_FAIL:
        result = -1;
        break;
    case CMD_STOP:
        g_daemon.state = STATE_DISABLED;
        hw::sleep(3);
        break;
    case CMD_STATE:
        flush_streams();
        state_dump(msg->content, sizeof msg->content);
        result = 0;
        break;
    case CMD_CLEAR:
        clear_logs();
        return REPLY_NONE;
    case CMD_EXPORT:
        result = export_logs(msg);
        break;
    case CMD_SCREENSHOT:
        result = take_screenshot(msg, received);
        break;
    case CMD_FLUSH:
        flush_streams();
        result = 0;
        break;
    case CMD_MODEM_DUMP:
        if (hw::mkdir("/data/log", 0777) != 0 && errno != EEXIST) TLOG("mkdir /data/log failed.");
        modem_request_ring_dump();
        result = 0;
        break;
    case CMD_JAVACRASH:
        handle_javacrash_file();
        result = 0;
        break;
    case CMD_INSTALL:
        install_packages();
        snprintf(msg->content, sizeof msg->content, "All done. Successful.\n");
        send_message(fd, msg);   /* first reply: the request's own type */
        result = 0;
        break;
    default:
        TLOG_AS("handle_request", "wrong cmd cmd: %d %s.", msg->type, msg->content);
        break;
    }
    return finish_reply(fd, msg, result);
}

int finish_reply(int fd, CtrlMessage* msg, int result) {
    msg->type = CTRL_REPLY;
    /* A command that failed answers FAIL, whatever content the request had.
     * One that did its work answers with the content (the request's, or
     * the text the command wrote there, as the state dump does), or OK when
     * it is empty. */
    if (result != 0 || msg->content[0] == '\0')
        snprintf(msg->content, sizeof msg->content, "%s", result == 0 ? "OK" : "FAIL");
    send_message(fd, msg);
    return result;
}

namespace {

std::atomic<int> g_request_threads{0};

void* handle_request(void* arg) {
    int fd = int(reinterpret_cast<intptr_t>(arg));
    CtrlMessage msg;
    int received = recv_message(fd, &msg);
    if (received < 0) {
        TLOG("recv data failed!");
        ::close(fd);
    } else if (handle_command(fd, &msg, received) != REPLY_NONE) {
        ::close(fd);
    }
    g_request_threads--;
    return nullptr;
}

/* The read and send time-out of a connection, in real time. */
struct timeval request_timeout() {
    double real_ms = REQUEST_TIMEOUT_MS / hw::time_scale();
    if (real_ms < REQUEST_TIMEOUT_MIN_REAL_MS) real_ms = REQUEST_TIMEOUT_MIN_REAL_MS;
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(real_ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((real_ms - double(tv.tv_sec) * 1000) * 1000);
    return tv;
}

/* Hands a permitted connection to a request thread; false when none may
 * be started (the caller refuses it). */
bool start_request(int fd) {
    if (g_request_threads.fetch_add(1) >= MAX_REQUEST_THREADS) {
        g_request_threads--;
        return false;
    }
    /* An idle peer must not hold its thread: reads and sends time out. */
    struct timeval tv = request_timeout();
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &attr, handle_request, reinterpret_cast<void*>(intptr_t(fd))) != 0) {
        TLOG_AS("command_handler", "sock thread create error");
        g_request_threads--;
        ::close(fd);
    }
    pthread_attr_destroy(&attr);
    return true;
}

/* One listening socket; -1 (after the message) when it cannot be set up. */
int listen_socket() {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string path = hw::path(COMMAND_SOCKET);
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        TLOG("bind socket failed!");
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    /* The socket lives in the work folder, which must be tabulo's own. */
    int dirfd = open_work_dir();
    if (dirfd < 0) {
        TLOG("bind socket failed!");
        return -1;
    }
    ::close(dirfd);
    ::unlink(path.c_str());
    int fd = hw::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TLOG("create socket failed!");
        return -1;
    }
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        TLOG("bind socket failed!");
        ::close(fd);
        return -1;
    }
    if (::listen(fd, 5) != 0) {
        TLOG("listen socket failed!");
        ::close(fd);
        return -1;
    }
    return fd;
}

void* command_handler(void*) {
    RefusalLog refused("refused a peer");
    RefusalLog busy("too many requests, refused a peer");
    for (;;) {
        int lfd = listen_socket();
        if (lfd < 0) {
            hw::sleep(2);
            continue;
        }
        for (;;) {
            /* While refusals wait to be counted in the log, wakes at least
             * once a second for them; otherwise sleeps until a peer comes. */
            struct pollfd p = {lfd, POLLIN, 0};
            int ready = hw::poll(&p, 1, refused.idle() && busy.idle() ? -1 : 1000);
            int64_t now = hw::monotonic_ms();
            refused.flush(now);
            busy.flush(now);
            if (ready <= 0) continue;
            int fd = hw::accept(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                TLOG("accept failed!");
                hw::sleep(1);
                continue;
            }
            struct ucred cred = {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
            socklen_t len = sizeof cred;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                !command_peer_allowed(cred.uid)) {
                refused.note(cred.uid, cred.pid, now);
                ::close(fd);
                continue;
            }
            if (!start_request(fd)) {
                busy.note(cred.uid, cred.pid, now);
                ::close(fd);
            }
        }
    }
    return nullptr;
}

void start_command_socket() {
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &attr, command_handler, nullptr) != 0) TLOG("create command thread failed!");
    pthread_attr_destroy(&attr);
}

// The initializer runs during the program's static initialization, and its side effect on g_hooks
// is all that matters. The attribute is there because nothing reads the variable.
[[maybe_unused]] const bool registered = [] {
    g_hooks.start_command_socket = start_command_socket;
    return true;
}();

}  // namespace
