/* command.cpp -- the command socket: the companion application (or
 * tabuloctl) sends one 4100-byte CtrlMessage per connection and gets one
 * back (two for a package installation).
 *
 * Every connection's peer is checked before its request is read: root,
 * system (1000) and shell (2000) may talk to the daemon, plus the uids the
 * property "tabulo.allowed_uids" lists (comma-separated); in simulation the
 * simulator's own user counts as root. Text that arrives in a request never
 * reaches a shell: the export archive is one argument of tar, the removals
 * of "clear" follow no link, and a target path must stay under a log root.
 */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tabulo/capture.h"
#include "tabulo/command.h"
#include "tabulo/modem.h"
#include "tabulo/tabulo.h"

namespace {

/* ---- Peers ---------------------------------------------------------------- */

bool uid_listed(uid_t uid) {
    char list[hw::PROP_VALUE_MAX];
    hw::property_get("tabulo.allowed_uids", list, "");
    for (char* p = list; *p;) {
        char* end;
        long v = strtol(p, &end, 10);
        if (end == p) {
            p++;
            continue;
        }
        if (v >= 0 && (uid_t)v == uid) return true;
        p = end;
    }
    return false;
}

}  // namespace

bool command_peer_allowed(uid_t uid) {
    if (uid == 0 || uid == 1000 || uid == 2000) return true;
    if (hw::simulated() && uid == getuid()) return true;
    return uid_listed(uid);
}

/* ---- Paths from requests ---------------------------------------------------- */

std::string normalize_path(const std::string& path) {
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
    if (!dir || !*dir || path.empty() || path[0] != '/') return false;
    std::string base = normalize_path(dir);
    if (base == "/") return false;
    std::string p = normalize_path(path);
    return p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == '/';
}

/* ---- The state dump ------------------------------------------------------------ */

void state_dump(char* out, size_t size) {
    DaemonState& d = g_daemon;
    size_t used = 0;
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
    if (wait_status < 0) return -1;
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

int export_logs(CtrlMessage* msg) {
    DaemonState& d = g_daemon;
    if (is_internal(d.current_logpath)) return -1;
    std::string archive = std::string(d.external_root) + "/" + msg->content;
    if (!path_under(archive, d.external_root)) {
        TLOG("export name %s leaves %s", msg->content, d.external_root);
        snprintf(msg->content, sizeof msg->content, "FAIL");
        return -1;
    }
    capture_all(d.snap_list);
    capture_by_name("getprop");
    /* tar -czf ARCHIVE -C EXTERNAL_ROOT tabulo -C / sdcard/tabulo: both
     * directories relative to their parents; the name is one argument. */
    const std::string host_archive = hw::path(archive);
    const std::string ext = hw::path(d.external_root);
    const std::string top = hw::simulated() ? hw::root() : "/";
    const char* argv[] = {"tar", "-czf", host_archive.c_str(), "-C", ext.c_str(), "tabulo",
                          "-C", top.c_str(), INTERNAL_LOGPATH + 1, nullptr};
    return exit_status(hw::spawn(argv));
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
    if (d.bt_running) operate_bt_status("false", nullptr);
    d.state = STATE_DISABLED;
    for (const char* dir : {INTERNAL_LOGPATH, (const char*)d.external_dir}) {
        if (!dir || !*dir || strcmp(dir, "/") == 0) continue;
        if (remove_tree(dir) != 0 && errno != ENOENT) TLOG("rm -r %s failed.", dir);
    }
    reload(0);
}

}  // namespace

bool send_message(int fd, const CtrlMessage* msg) {
    const char* p = reinterpret_cast<const char*>(msg);
    size_t left = sizeof *msg;
    while (left > 0) {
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

void* handle_request(void* arg) {
    int fd = int(reinterpret_cast<intptr_t>(arg));
    CtrlMessage msg;
    int received = recv_message(fd, &msg);
    if (received < 0) {
        TLOG("recv data failed!");
        ::close(fd);
        return nullptr;
    }
    if (handle_command(fd, &msg, received) != REPLY_NONE) ::close(fd);
    return nullptr;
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
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    for (;;) {
        int lfd = listen_socket();
        if (lfd < 0) {
            hw::sleep(2);
            continue;
        }
        for (;;) {
            int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                TLOG("accept failed!");
                hw::sleep(1);
                continue;
            }
            struct ucred cred;
            socklen_t len = sizeof cred;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                !command_peer_allowed(cred.uid)) {
                errno = EACCES;
                TLOG("refused a peer with uid %d (pid %d)", len ? (int)cred.uid : -1,
                     len ? (int)cred.pid : -1);
                ::close(fd);
                continue;
            }
            pthread_t t;
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            if (pthread_create(&t, &attr, handle_request, reinterpret_cast<void*>(intptr_t(fd))) != 0) {
                TLOG("sock thread create error");
                ::close(fd);
            }
            pthread_attr_destroy(&attr);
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

[[maybe_unused]] const bool registered = [] {
    g_hooks.start_command_socket = start_command_socket;
    return true;
}();

}  // namespace
