/* server.cpp -- handsim's poll loop: device nodes, clients, ioctl side
 * channels, timers, the control socket and the scenario store. */
#include "sim/server_impl.h"

#include "platform/hw.h"
#include "platform/hw_internal.h"
#include "platform/proto.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace sim {

/* ---- Client ------------------------------------------------------------------- */

int Client::pid() const { return impl_->pid; }
int Client::tid() const { return impl_->tid; }
int Client::flags() const { return impl_->flags; }
int Client::long_size() const { return impl_->long_size; }
int Client::time_size() const { return impl_->time_size; }
// The access mode is a field of O_ACCMODE, not two separate bits: O_RDWR passes both this test and
// the one in writable().
bool Client::readable() const { return (impl_->flags & O_ACCMODE) != O_WRONLY; }
bool Client::writable() const { return (impl_->flags & O_ACCMODE) != O_RDONLY; }
uint64_t Client::id() const { return impl_->id; }
const std::string& Client::node() const { return impl_->node; }
// Counts whole records still waiting in the server, not bytes, and not what the socket already
// holds.
size_t Client::queued() const { return impl_->out.size(); }
int Client::data_socket() const { return impl_->data_fd; }

// True means the record was sent or queued, not that the program has read it. False means the
// client is dead; the caller need not clean up, since reap_clients() does that at the end of the
// pass.
bool Client::send(const void* data, size_t size) {
    ClientImpl* c = impl_;
    if (c->dead) return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The socket is tried directly only when nothing is queued; otherwise this record would
    // overtake older ones.
    if (c->out.empty()) {
        ssize_t n = ::send(c->data_fd, p, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return true;
        // A full socket falls through to the queue, which flush_client() empties once poll reports
        // room. Any other error marks the client dead.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
            c->dead = true;
            return false;
        }
    }
    c->out.emplace_back(p, p + size);
    c->out_bytes += size;
    /* A reader that never reads loses its oldest records, as a lapped
     * reader of the kernel logger does, instead of growing the server. */
    while (c->out_bytes > kMaxQueuedBytes && c->out.size() > 1) {
        // The loop stops at one record, so the record just added survives even if it alone is over
        // the limit.
        c->out_bytes -= c->out.front().size();
        c->out.pop_front();
    }
    return true;
}

// Only marks the client and shuts the data socket down. The descriptors stay open until
// reap_clients(), because the current pass may still hold entries for them.
void Client::close() {
    if (!impl_->dead) {
        impl_->dead = true;
        ::shutdown(impl_->data_fd, SHUT_RDWR);
    }
}

// Zero is turned into EACCES because finish_open() reads a zero as acceptance. It does so right
// after Device::opened(), which is therefore the place to call this.
void Client::refuse(int err) { impl_->refused = err ? err : EACCES; }

// Answers one request, either within Device::ioctl() or later for a deferred one. The token is
// used up by the first answer, so a second reply with it, or one with an unknown token, does
// nothing.
void Client::reply_ioctl(Token token, long ret, int err, const void* buf, size_t size) {
    ClientImpl* c = impl_;
    auto it = c->pending.find(token);
    if (it == c->pending.end()) return;
    // The fields are copied out first because erasing the entry invalidates the iterator.
    const size_t want = it->second.size;
    const uint32_t seq = it->second.seq;
    const int side = it->second.side;   /* answered on the channel it came on */
    c->pending.erase(it);
    if (c->dead) return;
    // The caller gets back no more than it sent: 12 bytes offered for an 8-byte request are cut to
    // 8.
    if (size > want) size = want;
    hw::proto::IoctlReply rep = {ret, err, static_cast<uint32_t>(size), seq, 0};
    struct iovec iov[2] = {{&rep, sizeof rep}, {const_cast<void*>(buf), size}};
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = size && buf ? 2 : 1;
    // With a null buffer the size may still be non-zero, so it is cleared here to match the
    // header-only message. The iovec points at rep, so the change reaches the wire.
    if (msg.msg_iovlen == 1) rep.size = 0;
    ssize_t n;
    do {
        n = ::sendmsg(side, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
}

/* ---- Scenario ------------------------------------------------------------------- */

bool Scenario::has(const std::string& name) const { return values_.count(name) != 0; }
// A stored empty string is returned as it is; the default serves only names that have no entry.
std::string Scenario::get(const std::string& name, const std::string& def) const {
    auto it = values_.find(name);
    return it == values_.end() ? def : it->second;
}
// An empty value, or one with anything after the number, gives the default, so "12ms" is not read
// as 12. Base 0 accepts prefixes: "0x10" is 16 and "010" is 8.
long long Scenario::get_int(const std::string& name, long long def) const {
    auto it = values_.find(name);
    if (it == values_.end() || it->second.empty()) return def;
    char* end = nullptr;
    long long v = strtoll(it->second.c_str(), &end, 0);
    return *end ? def : v;
}
// Follows the same rule as get_int(): the whole text must be a number or the default is used.
double Scenario::get_double(const std::string& name, double def) const {
    auto it = values_.find(name);
    if (it == values_.end() || it->second.empty()) return def;
    char* end = nullptr;
    double v = strtod(it->second.c_str(), &end);
    return *end ? def : v;
}
// Only these exact lower-case spellings count. Any other text, such as "True" or an empty value,
// gives the default rather than false.
bool Scenario::get_bool(const std::string& name, bool def) const {
    auto it = values_.find(name);
    if (it == values_.end()) return def;
    const std::string& v = it->second;
    if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
    if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    return def;
}
// Keeps a value that is already there, so a setting made earlier wins over the default. A new
// entry is saved, but the change listeners are not called.
void Scenario::declare(const std::string& name, const std::string& default_value) {
    if (values_.emplace(name, default_value).second && save_) save_();
}
// The store is saved before the listeners run, so a listener finds the new value both in memory
// and, while saving is enabled, on disk. Listeners run even when the value is the same as before.
void Scenario::set(const std::string& name, const std::string& value) {
    values_[name] = value;
    if (save_) save_();
    if (changed_) changed_(name);
}

/* ---- VerbCall --------------------------------------------------------------------- */

void VerbCall::reply(int status, const std::string& text) {
    // The first answer wins; later ones are dropped.
    if (answered_) return;
    // Must be set before send_ runs: that callback calls flush_ctl(), which closes the connection
    // only if the call already counts as answered.
    answered_ = true;
    if (send_) send_(status, text);
    send_ = nullptr;
}

/* ---- Registries --------------------------------------------------------------------- */

std::vector<std::pair<std::string, ModelFn>>& model_registry() {
    // A function-local static is built on first use, so registrars that are globals in other
    // source files can add to it whatever the order of static initialisation. The other registries
    // here work the same way.
    static std::vector<std::pair<std::string, ModelFn>> r;
    return r;
}
std::vector<std::pair<std::string, ToolFn>>& tool_registry() {
    static std::vector<std::pair<std::string, ToolFn>> r;
    return r;
}
std::vector<std::pair<std::string, std::string>>& verb_usage_registry() {
    static std::vector<std::pair<std::string, std::string>> r;
    return r;
}
ModelRegistrar::ModelRegistrar(const char* name, ModelFn fn) { model_registry().emplace_back(name, fn); }
std::vector<std::pair<std::string, ToolFn>>& fallback_tool_registry() {
    static std::vector<std::pair<std::string, ToolFn>> r;
    return r;
}
ToolRegistrar::ToolRegistrar(const char* name, ToolFn fn) { tool_registry().emplace_back(name, fn); }
// A fallback entry goes to a list of its own, so the order of registration does not decide between
// it and an ordinary tool of the same name.
ToolRegistrar::ToolRegistrar(const char* name, ToolFn fn, bool fallback) {
    (fallback ? fallback_tool_registry() : tool_registry()).emplace_back(name, fn);
}
// Ordinary tools hide fallback ones of the same name. Within one list the earliest registration
// wins, and an unknown name gives nullptr.
ToolFn find_tool(const std::string& name) {
    for (auto& [n, fn] : tool_registry())
        if (n == name) return fn;
    for (auto& [n, fn] : fallback_tool_registry())
        if (n == name) return fn;
    return nullptr;
}
VerbUsageRegistrar::VerbUsageRegistrar(const char* verb, const char* usage) {
    verb_usage_registry().emplace_back(verb, usage);
}

std::map<std::string, VerbCheck>& verb_check_registry() {
    static std::map<std::string, VerbCheck> r;
    return r;
}

VerbCheckRegistrar::VerbCheckRegistrar(const char* verb, VerbCheck check) {
    // Assigning through the map means a later check for the same verb replaces the earlier one,
    // unlike the lists above, which keep duplicates.
    verb_check_registry()[verb] = check;
}

/* ---- Time ------------------------------------------------------------------------------ */

static int64_t handset_ms_to_real_ns(int64_t ms) {
    double scale = hw::time_scale();
    // A larger scale makes handset time pass faster, so the real wait shrinks: 1000 ms at scale 10
    // is 1e9 / 10 ns, or 100 real milliseconds.
    double ns = static_cast<double>(ms) * 1e6 / scale;
    // The floor of 1 ns keeps a repeating timer's period positive, so that its due time moves
    // forward.
    return ns < 1 ? 1 : static_cast<int64_t>(ns);
}

/* ---- Server --------------------------------------------------------------------------------- */

const std::string& Server::root() const { return impl_->root; }
/* The simulator's own files in the tree resolve as the programs' do: a link
 * planted there cannot send its writes out of the root. */
std::string Server::path(const std::string& abs) const {
    // A path without a leading slash is joined to the root as it stands, with no separator added
    // and no links resolved.
    if (abs.empty() || abs[0] != '/') return impl_->root + abs;
    std::string in = hw::detail::resolve_in_root(impl_->root, abs, true);
    // An empty result means the path could not be resolved. The substitute still lies under the
    // root, so a caller fails or writes there rather than elsewhere.
    return in.empty() ? impl_->root + "/.handsim/link-loop" + abs : impl_->root + in;
}
Scenario& Server::scenario() { return impl_->scenario; }

// Creates missing parents first, by recursion: for /a/b/c it makes sure of /a/b before it makes c.
// An existing path succeeds only if it is a directory.
static bool mkdirs(const std::string& dir) {
    if (dir.empty()) return true;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0 && !mkdirs(dir.substr(0, slash))) return false;
    // EEXIST counts as success because another process may have made the directory since the stat.
    return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}
bool make_dirs(const std::string& host_dir) { return mkdirs(host_dir); }

void Server::add_device(const std::string& abs_path, std::unique_ptr<Device> device) {
    ServerImpl* s = impl_;
    std::string host = path(abs_path);
    size_t slash = host.rfind('/');
    mkdirs(host.substr(0, slash));
    // A path already served keeps its listening socket and only changes its device, so new opens
    // reach the new model without a moment when the node is absent.
    auto it = s->nodes.find(abs_path);
    if (it != s->nodes.end()) {
        /* Replaced: clients of the old model keep it until they close. */
        s->retired.push_back(std::move(it->second->device));
        it->second->device = std::move(device);
        return;
    }
    ::unlink(host.c_str());
    // A sequenced-packet socket keeps record boundaries, which written() depends on: one send by
    // the program becomes one call. The socket file is removed beforehand because bind refuses a
    // path that exists.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un addr;
    int dirfd = -1;
    socklen_t len = hw::proto::unix_address(host, &addr, &dirfd);
    if (fd < 0 || !len || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd, 64) != 0) {
        fprintf(stderr, "handsim: cannot serve %s: %s\n", abs_path.c_str(), strerror(errno));
        if (fd >= 0) ::close(fd);
        if (dirfd >= 0) ::close(dirfd);
        return;
    }
    if (dirfd >= 0) ::close(dirfd);
    ::chmod(host.c_str(), 0666);
    auto node = std::make_unique<Node>();
    node->abs = abs_path;
    node->host = host;
    node->listen_fd = fd;
    node->device = std::move(device);
    // The node is entered only once it is listening. On the failure path above no entry is left,
    // and the device is destroyed with its unique_ptr.
    s->nodes[abs_path] = std::move(node);
}

// The server keeps ownership, and nullptr means that no node has this path. A device replaced
// later moves to the retired list, so a pointer obtained here remains valid.
Device* Server::device(const std::string& abs_path) {
    auto it = impl_->nodes.find(abs_path);
    return it == impl_->nodes.end() ? nullptr : it->second->device.get();
}

// All timers are kept in real nanoseconds from here on; the callers do the conversion. The first
// run comes one full period from now, not at once.
static TimerId add_timer_impl(ServerImpl* s, int64_t period_ns, bool repeat, std::function<void()> fn) {
    TimerId id = ++s->next_timer;
    Timer t;
    t.period_ns = period_ns;
    t.repeat = repeat;
    t.due_ns = real_now_ns() + t.period_ns;
    t.fn = std::move(fn);
    s->timers[id] = std::move(t);
    return id;
}
TimerId Server::add_timer(int64_t period_ms, std::function<void()> fn) {
    return add_timer_impl(impl_, handset_ms_to_real_ns(period_ms), true, std::move(fn));
}
TimerId Server::add_timeout(int64_t delay_ms, std::function<void()> fn) {
    return add_timer_impl(impl_, handset_ms_to_real_ns(delay_ms), false, std::move(fn));
}
// Measured in real time, without the time scale: 0.5 is 500,000 ns at any handset speed.
TimerId Server::add_real_timeout(double real_ms, std::function<void()> fn) {
    const double ns = real_ms * 1e6;
    return add_timer_impl(impl_, ns < 1 ? 1 : static_cast<int64_t>(ns), false, std::move(fn));
}
// An unknown or finished id is ignored. A timer may cancel itself from its own function, because
// run_timers() calls a copy.
void Server::cancel_timer(TimerId id) { impl_->timers.erase(id); }

// A second handler under the same name replaces the first.
void Server::add_verb(const std::string& name, VerbHandler handler) {
    impl_->verbs[name] = std::move(handler);
}
// The match is by prefix, so a listener for "wifi.conf" would also hear of any longer name that
// starts that way. The function receives the full name of the setting.
void Server::on_setting(const std::string& prefix, std::function<void(const std::string&)> fn) {
    impl_->setting_listeners.emplace_back(prefix, std::move(fn));
}

// Parents are created as needed. A failure is only reported on stderr, so a caller that must know
// has to read the file back.
void Server::write_file(const std::string& abs, const std::string& text) {
    std::string host = path(abs);
    mkdirs(host.substr(0, host.rfind('/')));
    if (!hw::detail::write_file_atomic(host, text))
        fprintf(stderr, "handsim: cannot write %s: %s\n", host.c_str(), strerror(errno));
}
std::string Server::read_file(const std::string& abs) const {
    return hw::detail::read_file(path(abs));
}

// Writes only when the property file is absent, so a value already in the tree survives another
// start of the server.
void Server::property_default(const std::string& name, const std::string& value) {
    std::string abs = "/dev/__properties__/" + name;
    if (::access(path(abs).c_str(), F_OK) != 0) write_file(abs, value);
}

void Server::log(int buffer, int prio, const std::string& tag, const std::string& text, int pid) {
    LogRecord r;
    r.buffer = buffer;
    r.pid = pid;
    r.tid = pid;
    struct timeval tv;
    hw::gettimeofday(&tv);
    r.sec = static_cast<int32_t>(tv.tv_sec);
    // tv_usec stays below 1,000,000, so the product is at most 999,999,000 and fits in 32 bits.
    r.nsec = static_cast<int32_t>(tv.tv_usec * 1000);
    r.prio = prio;
    r.tag = tag;
    r.text = text;
    log_record(r);
}
void Server::on_log(std::function<void(const LogRecord&)> fn) { impl_->log_observers.push_back(std::move(fn)); }
// Observers run at once, in the order they were added, and on the caller's stack, so a slow one
// delays the loop.
void Server::log_record(const LogRecord& rec) {
    for (auto& fn : impl_->log_observers) fn(rec);
}
void Server::kmsg(int level, const std::string& text) {
    for (auto& fn : impl_->kmsg_observers) fn(level, text);
}
void Server::on_kmsg(std::function<void(int, const std::string&)> fn) {
    impl_->kmsg_observers.push_back(std::move(fn));
}

// There is one handler for each descriptor; watching it again replaces both the events and the
// function. The descriptor stays the caller's to close.
void Server::watch_fd(int fd, short events, std::function<void(short)> fn) {
    impl_->watched[fd] = {events, std::move(fn)};
}
void Server::unwatch_fd(int fd) { impl_->watched.erase(fd); }

// Hands work to the loop from any thread: the lock guards the list, and the write to the eventfd
// wakes a sleeping poll. The function itself runs on the loop's thread.
void Server::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(impl_->post_lock);
        impl_->posted.push_back(std::move(fn));
    }
    uint64_t one = 1;
    // The result can be ignored: a write refused because the counter is full means the descriptor
    // is already readable, so the loop wakes anyway.
    ssize_t n = ::write(impl_->post_fd, &one, sizeof one);
    (void)n;
}

// The loop finishes its current pass before it ends. A non-zero status is kept even if stop(0)
// follows.
void Server::stop(int status) {
    impl_->stopping = true;
    if (status) impl_->exit_status = status;
}
void Server::keep(std::shared_ptr<void> state) { impl_->kept.push_back(std::move(state)); }

/* ---- ServerImpl: the loop ------------------------------------------------------------------ */

ServerImpl::ServerImpl(const std::string& root_dir) : root(root_dir), api(this) {
    // Non-blocking, so the loop's read of it cannot hang.
    post_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    scenario.save_ = [this] { save_scenario(); };
    scenario.changed_ = [this](const std::string& name) {
        // Compares only the first prefix.size() characters, which is what makes on_setting() a
        // prefix match; an empty prefix hears every change.
        for (auto& [prefix, fn] : setting_listeners)
            if (name.compare(0, prefix.size(), prefix) == 0) fn(name);
    };
}

ServerImpl::~ServerImpl() {
    for (auto& [id, c] : clients) {
        if (!c->refused && c->node_ptr && c->node_ptr->device) {
            Client& h = c->handle;
            c->node_ptr->device->closed(h);
        }
        c->close_sockets();
    }
    clients.clear();
    for (auto& [abs, n] : nodes) {
        ::close(n->listen_fd);
        ::unlink(n->host.c_str());
    }
    for (auto& p : pending_opens) ::close(p.fd);
    for (auto& c : ctl_conns)
        if (c->fd >= 0) ::close(c->fd);
    if (ctl_fd >= 0) {
        ::close(ctl_fd);
        ::unlink((root + "/.handsim/ctl").c_str());
    }
    if (post_fd >= 0) ::close(post_fd);
}

// Rewrites the whole store on each change, one "name = value" line for each setting, such as
// "wifi.conf = 1". Nothing is written while save_enabled is off.
void ServerImpl::save_scenario() {
    if (!save_enabled) return;
    std::string text;
    for (auto& [k, v] : scenario.values_) text += k + " = " + v + "\n";
    hw::detail::write_file_atomic(root + "/.handsim/scenario", text);
}

// A socket file left from an earlier run is removed first, since bind would fail on it. False
// leaves the server without a control socket, and the reason is on stderr.
bool ServerImpl::listen_ctl() {
    std::string host = root + "/.handsim/ctl";
    ::unlink(host.c_str());
    ctl_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un addr;
    int dirfd = -1;
    socklen_t len = hw::proto::unix_address(host, &addr, &dirfd);
    bool ok = ctl_fd >= 0 && len && ::bind(ctl_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
              ::listen(ctl_fd, 64) == 0;
    if (dirfd >= 0) ::close(dirfd);
    if (ok) ::chmod(host.c_str(), 0600);   /* the owner's; connections are checked as well */
    if (!ok) fprintf(stderr, "handsim: cannot listen on %s: %s\n", host.c_str(), strerror(errno));
    return ok;
}

/* Only the server's own user (or root) may talk to it: the nodes and the
 * control socket live in a tree other local users might reach. */
static bool peer_allowed(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid() || cred.uid == 0;
}

/* The next connection on a listening socket from an allowed peer (others
 * are closed unanswered), or -1 when none is waiting. */
static int accept_allowed(int listen_fd) {
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // On failure errno is still that of accept4, since peer_allowed() is not called; the
        // callers pass it to accept_exhausted() to tell an empty queue from a shortage.
        if (fd < 0 || peer_allowed(fd)) return fd;
        ::close(fd);
    }
}

// Starts a rest only when descriptors or memory have run out. The waiting connection would keep
// the listening socket readable, so without the rest poll would return at once again and again.
// Other errors, such as EAGAIN on an empty queue, change nothing.
bool ServerImpl::accept_exhausted(int err) {
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return false;
    // Reported only when no rest is already running, so several listeners that fail in one pass
    // give one message.
    if (accept_rest_until_ns < real_now_ns())
        fprintf(stderr, "handsim: out of descriptors (%s): accepting again in 100 ms\n", strerror(err));
    accept_rest_until_ns = real_now_ns() + kAcceptRestNs;
    return true;
}

// Takes every waiting connection, but makes no client yet. Each becomes a pending open, which
// finish_open() completes when its hello arrives or run() closes when the time is up.
void ServerImpl::accept_node(Node* n) {
    for (;;) {
        int fd = accept_allowed(n->listen_fd);
        if (fd < 0) {
            accept_exhausted(errno);
            return;
        }
        struct ucred cred = {};
        socklen_t len = sizeof cred;
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
        int unfinished = 0;
        for (const auto& p : pending_opens)
            if (p.fd >= 0 && p.pid == cred.pid) unfinished++;
        if (unfinished >= kMaxPendingPerPeer) {
            ::close(fd);   /* a process with this many opens unfinished is not opening devices */
            continue;
        }
        // Asks for a 1 MiB send buffer, so that bursts can go to the socket and not to the
        // server's own queue.
        int sndbuf = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        pending_opens.push_back({fd, n, real_now_ns(), cred.pid});
    }
}

/* The opener's process and thread ids as this host sees them. A program in
 * a PID namespace (the sandbox) says its namespace ids in the hello; the
 * socket's peer credentials give its host pid, and its thread is found by
 * the namespace tid in the NSpid line of each of that process's tasks
 * (host id first, innermost last). What cannot be translated stays as the
 * hello has it. */
static void host_ids(int fd, const hw::proto::OpenHello& hello, int* pid, int* tid) {
    *pid = hello.pid;
    *tid = hello.tid;
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return;
    if (cred.pid == hello.pid) return;   /* same namespace: the ids are host ids */
    *pid = cred.pid;
    if (hello.tid == hello.pid) {
        *tid = cred.pid;   /* the main thread */
        return;
    }
    std::string dir = "/proc/" + std::to_string(cred.pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string status = hw::detail::read_file(dir + "/" + e->d_name + "/status");
        // The newline in the pattern ties it to the start of a line. The match is 7 characters
        // long, and at + 8 below also steps over the tab after the colon.
        size_t at = status.find("\nNSpid:");
        if (at == std::string::npos) continue;
        size_t end = status.find('\n', at + 1);
        std::string line = status.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
        size_t last = line.find_last_not_of(" \t");
        size_t start = line.find_last_of(" \t", last);
        if (last == std::string::npos) continue;
        // Takes the last number of the line. With "4007" and "9" separated by a tab this is "9";
        // if the hello's tid is 9, the task directory's name, 4007, is the host thread id.
        std::string inner = line.substr(start == std::string::npos ? 0 : start + 1,
                                        last - (start == std::string::npos ? 0 : start + 1) + 1);
        if (atoi(inner.c_str()) == hello.tid) {
            *tid = atoi(e->d_name);
            break;
        }
    }
    ::closedir(d);
}

/* The hello packet of a new open: registers the client and answers on the
 * side channel. */
void ServerImpl::finish_open(PendingOpen& p) {
    hw::proto::OpenHello hello;
    int side = -1;   /* the client's end of the ioctl side channel */
    // Data and descriptor arrive in one message, so a single receive either brings the whole hello
    // or, with EAGAIN, leaves the open pending for a later pass.
    ssize_t n = hw::proto::recv_with_fd(p.fd, &hello, sizeof hello, &side);
    if (n < 0 && errno == EAGAIN) return;
    int fd = p.fd;
    // The entry no longer owns the descriptor. run() drops entries with -1 after the pass, and its
    // time-out check skips them.
    p.fd = -1;  /* taken */
    /* A program of another ABI than the two known ones gets no answer it
     * could misread. */
    auto abi_known = [](const hw::proto::OpenHello& h) {
        return (h.long_size == 4 || h.long_size == 8) && (h.time_size == 4 || h.time_size == 8) &&
               (h.ptr_size == 4 || h.ptr_size == 8);
    };
    // A wrong size, a wrong magic, an absent side channel or an unknown ABI all end the same way:
    // both descriptors are closed and no client is made.
    if (n != static_cast<ssize_t>(sizeof hello) || hello.magic != hw::proto::kHelloMagic || side < 0 ||
        !abi_known(hello)) {
        if (side >= 0) ::close(side);
        ::close(fd);
        return;
    }
    auto c = std::make_unique<ClientImpl>();
    c->id = ++next_client;
    c->data_fd = fd;
    c->side_fd = side;
    host_ids(fd, hello, &c->pid, &c->tid);
    c->flags = hello.flags;
    c->long_size = hello.long_size;
    c->time_size = hello.time_size;
    c->node = p.node->abs;
    c->node_ptr = p.node;
    Device* dev = p.node->device.get();
    Client& handle = c->handle;
    // The device is asked before the reply is sent, since refuse() called inside opened() decides
    // the status. The client is not in the client table yet.
    dev->opened(handle);
    hw::proto::OpenReply reply = {};
    reply.status = c->refused;
    int mem_fd = -1;
    if (!c->refused) {
        mem_fd = dev->mmap_fd();
        // The file name is asked for only when the device has no descriptor to share; snprintf
        // cuts it to the reply's field.
        std::string mf = mem_fd < 0 ? dev->mmap_file() : std::string();
        snprintf(reply.mmap_file, sizeof reply.mmap_file, "%s", mf.c_str());
    }
    /* The device's shared memory goes by descriptor when it has one. */
    hw::proto::send_with_fd(side, &reply, sizeof reply, mem_fd);
    // The refusal has already been sent at this point. The client object is destroyed on return,
    // without a call to closed().
    if (c->refused) {
        ::close(fd);
        ::close(side);
        return;
    }
    // The client remembers the device it opened, so add_device() can replace the node's device
    // without redirecting this client's requests.
    c->device = dev;
    // The table now owns the client. Ids only count up, so an id kept elsewhere, as in
    // hot_channels, does not come to mean another client.
    clients[c->id] = std::move(c);
}

/* Receive slots of kMaxRecord bytes each, left uninitialised: a record
 * touches only the pages it fills. */
static uint8_t* data_slots(std::unique_ptr<uint8_t[]>& in) {
    // Allocated on the first read and reused from then on; its contents are valid only until the
    // next receive.
    if (!in) in.reset(new uint8_t[hw::proto::kMaxRecord * ServerImpl::kRecvBatch]);
    return in.get();
}

void ServerImpl::client_readable(ClientImpl* c) {
    /* The server's own buffer (not one shared by every server of the
     * process: tests run several, each on its thread). */
    uint8_t* buf = data_slots(data_in);
    struct mmsghdr m[kRecvBatch];
    struct iovec v[kRecvBatch];
    Client& h = c->handle;
    bool any = false;
    /* Records come several per system call; at most 64 per readiness, so
     * that a busy writer does not starve the other clients. */
    for (int got = 0; got < 64 && !c->dead;) {
        for (size_t i = 0; i < kRecvBatch; i++) {
            v[i] = {buf + i * hw::proto::kMaxRecord, hw::proto::kMaxRecord};
            // Cleared for each call because the kernel writes lengths and flags back into these
            // headers.
            m[i] = {};
            m[i].msg_hdr.msg_iov = &v[i];
            m[i].msg_hdr.msg_iovlen = 1;
        }
        int n = ::recvmmsg(c->data_fd, m, kRecvBatch, MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // An error other than those above ends the client; reap_clients() will close it.
        if (n <= 0) {
            c->dead = true;
            break;
        }
        for (int i = 0; i < n; i++) {
            // The end of a sequenced-packet connection shows up as a zero-length message, possibly
            // after real records in the same batch, so those before it have already been
            // delivered.
            if (m[i].msg_len == 0) {   /* end of file */
                c->dead = true;
                break;
            }
            c->device->written(h, buf + static_cast<size_t>(i) * hw::proto::kMaxRecord, m[i].msg_len);
            any = true;
        }
        got += n;
    }
    // One call after the whole run of records lets a device put off work until the burst is in. It
    // is made even if the client has died meanwhile.
    if (any) c->device->written_done(h);
}

// Reads until the socket is empty, at its end or in error, with no limit on records. It does not
// test c->dead, because reap_clients() calls it precisely for dead clients.
void ServerImpl::drain_client(ClientImpl* c) {
    uint8_t* buf = data_slots(data_in);
    bool any = false;
    Client& h = c->handle;
    for (;;) {
        ssize_t n = ::recv(c->data_fd, buf, hw::proto::kMaxRecord, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        c->device->written(h, buf, static_cast<size_t>(n));
        any = true;
    }
    if (any) c->device->written_done(h);
}

void ServerImpl::side_readable(ClientImpl* c, int side) {
    /* One receive buffer for the server's life, left uninitialised: a
     * request touches only the bytes it brings. */
    constexpr size_t kInSize = sizeof(hw::proto::IoctlRequest) + hw::proto::kMaxIoctlSize;
    if (!side_in) side_in.reset(new uint8_t[kInSize]);
    uint8_t* in = side_in.get();
    int passed = -1;   /* a descriptor attached to the request */
    ssize_t n = hw::proto::recv_with_fd(side, in, kInSize, &passed, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // This covers end of file and errors as well as short messages; any descriptor that came along
    // must be closed or it would leak.
    if (n < static_cast<ssize_t>(sizeof(hw::proto::IoctlRequest))) {
        /* The program closed its side channels: the descriptor is gone. */
        if (passed >= 0) ::close(passed);
        c->dead = true;
        return;
    }
    // Copied out because the byte buffer need not be aligned for the structure.
    hw::proto::IoctlRequest req;
    memcpy(&req, in, sizeof req);
    if (req.request == hw::proto::kAttachChannel) {
        attach_side(c, req, passed);
        return;
    }
    if (passed >= 0) ::close(passed);   /* no request of a model takes one */
    // The payload is whatever follows the header. The length check above guarantees that this does
    // not wrap below zero.
    size_t size = static_cast<size_t>(n) - sizeof req;
    /* The model's view of the caller's buffer, reused (its capacity kept)
     * from one request to the next. */
    std::vector<uint8_t>& buf = side_buf;
    buf.assign(in + sizeof req, in + sizeof req + size);
    Token token = ++c->next_token;
    // Recorded before the device is called, since the model may call reply_ioctl() with this token
    // inside ioctl() or at any later time. The size caps the reply, and the side is the channel to
    // answer on.
    c->pending[token] = {size, req.seq, side};
    Client& h = c->handle;
    IoctlResult r = c->device->ioctl(h, static_cast<unsigned long>(req.request),
                                     static_cast<unsigned long>(req.arg), buf, token);
    // For an immediate answer buf goes back with whatever the model wrote into it. A deferred one
    // stays in pending until the model replies.
    if (!r.deferred) h.reply_ioctl(token, r.ret, r.err, buf.data(), buf.size());
}

// Takes ownership of fd: it is either added to the client's channels or closed here. The answer is
// sent over the new channel itself, so success also shows that the channel works. The added 1 in
// the limit check stands for the first side channel.
void ServerImpl::attach_side(ClientImpl* c, const hw::proto::IoctlRequest& req, int fd) {
    if (fd < 0) return;   /* nothing to answer on */
    int err = 0;
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
        err = EINVAL;
    else if (c->more_sides.size() + 1 >= static_cast<size_t>(hw::proto::kMaxChannels))
        err = EMFILE;
    hw::proto::IoctlReply rep = {err ? -1 : 0, err, 0, req.seq, 0};
    ssize_t n;
    do {
        n = ::send(fd, &rep, sizeof rep, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (err || n != static_cast<ssize_t>(sizeof rep)) {
        ::close(fd);
        return;
    }
    c->more_sides.push_back(fd);
}

// Sends in queue order and stops as soon as the socket is full. The records left keep POLLOUT
// requested in run(), which brings the loop back here.
void ServerImpl::flush_client(ClientImpl* c) {
    while (!c->out.empty() && !c->dead) {
        auto& rec = c->out.front();
        ssize_t n = ::send(c->data_fd, rec.data(), rec.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return;
            c->dead = true;
            return;
        }
        c->out_bytes -= rec.size();
        c->out.pop_front();
    }
}

// Clients are removed here and not where they die, because the pass's refs hold raw ClientImpl
// pointers. The device hears closed() while the sockets are still open and the object is alive.
void ServerImpl::reap_clients() {
    for (auto it = clients.begin(); it != clients.end();) {
        ClientImpl* c = it->second.get();
        if (!c->dead) {
            ++it;
            continue;
        }
        Client& h = c->handle;
        /* A writer that closes right after a burst (its side channel seen
         * first) may leave records queued: hand them all to the device
         * before the client goes. */
        if (h.writable()) drain_client(c);
        c->device->closed(h);
        c->close_sockets();
        it = clients.erase(it);
    }
}

/* ---- control socket ------------------------------------------------------------------------ */

void ServerImpl::ctl_readable(CtlConn* k) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(k->fd, buf, sizeof buf, MSG_DONTWAIT);
        // EINTR can end the reading too: poll reports the descriptor again if bytes are left.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        if (n <= 0) {
            k->closed = true;  /* caller went away (a wait killed by the test) */
            return;
        }
        // Later bytes are read and dropped, so that the end of the connection is still noticed
        // while a verb is waiting.
        if (k->call) continue;   /* one request per connection */
        k->in.append(buf, static_cast<size_t>(n));
        // A request may not pass 1 MiB; the connection is closed without an answer.
        if (k->in.size() > (1 << 20)) {
            k->closed = true;
            return;
        }
    }
    size_t nl = k->in.find('\n');
    // Until the newline arrives the text stays in k->in, and the next readiness continues from
    // there.
    if (k->call || nl == std::string::npos) return;
    std::vector<std::string> args;
    auto call = std::make_shared<VerbCall>();
    // Set before the verb runs: it blocks a second request, and flush_ctl() looks at it to learn
    // whether the reply is complete.
    k->call = call;
    {
        struct ucred cred;
        socklen_t len = sizeof cred;
        if (::getsockopt(k->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0)
            call->peer_pid_ = cred.pid;
    }
    // A verb may answer long after the caller has left, so the callback must not assume the
    // connection exists. A strong pointer would also form a cycle, since the connection holds the
    // call and the call holds the callback.
    std::weak_ptr<CtlConn> weak = k->self;
    call->send_ = [this, weak](int status, const std::string& text) {
        auto conn = weak.lock();
        if (!conn || conn->closed) return;
        // The reply is the status in decimal, a newline, then the text, for example "2", a newline
        // and "handsim: malformed request".
        conn->out = std::to_string(status) + "\n" + text;
        flush_ctl(conn.get());
    };
    if (!hw::detail::decode_args(k->in.substr(0, nl + 1), &args) || args.empty()) {
        call->reply(2, "handsim: malformed request\n");
        return;
    }
    call->verb_ = args[0];
    call->args_.assign(args.begin() + 1, args.end());
    auto it = verbs.find(call->verb_);
    if (it == verbs.end()) {
        call->reply(2, "handsim: unknown verb '" + call->verb_ + "'\n");
        return;
    }
    // The handler may reply at once or keep the shared call and reply later; the connection stays
    // open until then or until the caller leaves.
    it->second(call);
}

void ServerImpl::accept_ctl() {
    for (;;) {
        int fd = accept_allowed(ctl_fd);
        if (fd < 0) {
            accept_exhausted(errno);
            return;
        }
        size_t open = 0;
        CtlConn* oldest_idle = nullptr;
        for (auto& k : ctl_conns) {
            if (k->closed) continue;
            open++;
            if (!k->call && !oldest_idle) oldest_idle = k.get();
        }
        if (open >= kMaxCtlConns) {
            if (!oldest_idle) {
                ::close(fd);   /* every connection carries a request: refused */
                continue;
            }
            /* Its descriptor goes now, so that they stay bounded while a
             * flood is accepted; the entry goes at the end of the pass (the
             * pass may still name it). */
            ::close(oldest_idle->fd);
            oldest_idle->fd = -1;
            oldest_idle->closed = true;
        }
        auto k = std::make_shared<CtlConn>();
        k->fd = fd;
        k->since_ns = real_now_ns();
        k->self = k;
        ctl_conns.push_back(k);
    }
}

// This is a stream socket, so a send may take only part of the text. What was sent is cut off the
// front, and the rest waits for POLLOUT.
void ServerImpl::flush_ctl(CtlConn* k) {
    while (!k->out.empty()) {
        ssize_t n = ::send(k->fd, k->out.data(), k->out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            k->closed = true;
            return;
        }
        k->out.erase(0, static_cast<size_t>(n));
    }
    if (k->call && k->call->answered()) k->closed = true;  /* reply sent: done */
}

/* ---- loop ------------------------------------------------------------------------------------- */

int ServerImpl::run(int signal_fd) {
    std::vector<struct pollfd> fds;
    enum Kind { SIG, POST, CTL, NODE, PENDING, DATA, SIDE, CTLCONN, WATCH };
    struct Ref {
        Kind kind;
        void* p;
        int fd;
    };
    std::vector<Ref> refs;
    while (!stopping) {
        fds.clear();
        refs.clear();
        auto add = [&](int fd, short ev, Kind k, void* p) {
            fds.push_back({fd, ev, 0});
            refs.push_back({k, p, fd});
        };
        if (signal_fd >= 0) add(signal_fd, POLLIN, SIG, nullptr);
        add(post_fd, POLLIN, POST, nullptr);
        const bool resting = real_now_ns() < accept_rest_until_ns;
        if (ctl_fd >= 0 && !resting) add(ctl_fd, POLLIN, CTL, nullptr);
        if (!resting)
            for (auto& [abs, n] : nodes) add(n->listen_fd, POLLIN, NODE, n.get());
        for (auto& p : pending_opens) add(p.fd, POLLIN, PENDING, &p);
        for (auto& [id, c] : clients) {
            add(c->data_fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), DATA, c.get());
            add(c->side_fd, POLLIN, SIDE, c.get());
            for (int fd : c->more_sides) add(fd, POLLIN, SIDE, c.get());
        }
        for (auto& k : ctl_conns)
            add(k->fd, static_cast<short>(POLLIN | (k->out.empty() ? 0 : POLLOUT)), CTLCONN, k.get());
        for (auto& [fd, w] : watched) add(fd, w.first, WATCH, nullptr);

        /* Nanosecond time-outs: scaled timers may be far shorter than 1 ms. */
        int64_t wait_ns = -1;
        int64_t now = real_now_ns();
        for (auto& [id, t] : timers) {
            int64_t w = t.due_ns - now;
            if (w < 0) w = 0;
            if (wait_ns < 0 || w < wait_ns) wait_ns = w;
        }
        /* Wake for the end of a rest and for the oldest open's time-out. */
        auto wake_at = [&](int64_t due) {
            int64_t w = due - now;
            if (w < 0) w = 0;
            if (wait_ns < 0 || w < wait_ns) wait_ns = w;
        };
        if (resting) wake_at(accept_rest_until_ns);
        if (!pending_opens.empty()) wake_at(pending_opens.front().since_ns + kOpenTimeoutNs);
        for (auto& k : ctl_conns) {   /* oldest first: the first without a request */
            if (k->call) continue;
            wake_at(k->since_ns + kCtlRequestTimeoutNs);
            break;
        }
        /* Shortly after an ioctl the loop polls without sleeping: programs
         * issue ioctls in runs (a frame drawn and panned, a sensor read
         * field by field), and waking a sleeping loop costs tens of
         * microseconds, far more than the request itself. */
        const bool spinning = now < busy_until_ns;
        if (spinning) {
            wait_ns = 0;
            ::sched_yield();   /* a program on this processor goes first */
        }
        struct timespec ts = {static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
        int n = ::ppoll(fds.data(), fds.size(), wait_ns < 0 ? nullptr : &ts, nullptr);
        if (n < 0 && errno != EINTR) {
            fprintf(stderr, "handsim: poll: %s\n", strerror(errno));
            return 1;
        }
        for (size_t i = 0; n > 0 && i < fds.size(); i++) {
            short re = fds[i].revents;
            if (!re) continue;
            Ref& r = refs[i];
            switch (r.kind) {
                case SIG: {
                    struct signalfd_siginfo si;
                    if (::read(signal_fd, &si, sizeof si) > 0) stopping = true;
                    break;
                }
                case POST: {
                    uint64_t v;
                    ssize_t rn = ::read(post_fd, &v, sizeof v);
                    (void)rn;
                    std::vector<std::function<void()>> todo;
                    {
                        std::lock_guard<std::mutex> lock(post_lock);
                        todo.swap(posted);
                    }
                    for (auto& fn : todo) fn();
                    break;
                }
                case CTL: accept_ctl(); break;
                case NODE: accept_node(static_cast<Node*>(r.p)); break;
                case PENDING: finish_open(*static_cast<PendingOpen*>(r.p)); break;
                case DATA: {
                    auto* c = static_cast<ClientImpl*>(r.p);
                    if (re & POLLOUT) flush_client(c);
                    if (re & (POLLIN | POLLHUP | POLLERR)) client_readable(c);
                    break;
                }
                case SIDE: {
                    auto* c = static_cast<ClientImpl*>(r.p);
                    if (!c->dead) side_readable(c, r.fd);
                    busy_until_ns = real_now_ns() + kBusyPollNs;
                    note_hot_channel(c->id, r.fd);
                    break;
                }
                case CTLCONN: {
                    auto* k = static_cast<CtlConn*>(r.p);
                    if (k->closed) break;   /* made room for a newer one in this pass */
                    if (re & POLLOUT) flush_ctl(k);
                    if (re & (POLLIN | POLLHUP | POLLERR)) ctl_readable(k);
                    break;
                }
                case WATCH: {
                    auto it = watched.find(r.fd);
                    if (it != watched.end()) {
                        auto fn = it->second.second;  /* the handler may unwatch itself */
                        fn(re);
                    }
                    break;
                }
            }
        }
        run_timers();
        spin_on_hot_channels();
        const int64_t expired = real_now_ns() - kOpenTimeoutNs;
        for (auto& p : pending_opens) {
            if (p.fd >= 0 && p.since_ns < expired) {
                ::close(p.fd);   /* no hello in time */
                p.fd = -1;
            }
        }
        pending_opens.erase(std::remove_if(pending_opens.begin(), pending_opens.end(),
                                           [](const PendingOpen& p) { return p.fd < 0; }),
                            pending_opens.end());
        reap_clients();
        const int64_t ctl_expired = real_now_ns() - kCtlRequestTimeoutNs;
        for (auto& k : ctl_conns)
            if (!k->call && k->since_ns < ctl_expired) k->closed = true;   /* no request in time */
        for (auto it = ctl_conns.begin(); it != ctl_conns.end();) {
            if ((*it)->closed) {
                if ((*it)->fd >= 0) ::close((*it)->fd);
                (*it)->self.reset();
                it = ctl_conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    return exit_status;
}

// Each channel is listed once. When the list is full, further channels are still served by the
// full pass, only without the quick polling.
void ServerImpl::note_hot_channel(uint64_t client, int fd) {
    for (const HotChannel& h : hot_channels)
        if (h.client == client && h.fd == fd) return;
    if (hot_channels.size() < kMaxHotChannels) hot_channels.push_back({client, fd});
}

/* Between two passes over every descriptor, while the busy window lasts,
 * the loop watches only the side channels that had a request in it: a
 * program's next ioctl then waits for one small poll instead of a pass
 * over every node, client and listener (tens of microseconds with many
 * open). A short bout at a time, so that records, opens, verbs and timers
 * wait no longer than that. */
void ServerImpl::spin_on_hot_channels() {
    int64_t now = real_now_ns();
    // The window has closed, so the list starts empty for the next run of ioctls.
    if (now >= busy_until_ns) {
        hot_channels.clear();
        return;
    }
    // The bout ends with the busy window or after kHotSpinNs, whichever is sooner.
    int64_t end = std::min(busy_until_ns, now + kHotSpinNs);
    struct pollfd pf[kMaxHotChannels];
    ClientImpl* owner[kMaxHotChannels];
    while (now < end) {
        nfds_t k = 0;
        for (const HotChannel& h : hot_channels) {
            auto it = clients.find(h.client);
            // Looked up by id each round, since a request in the previous round may have ended the
            // client.
            if (it == clients.end() || it->second->dead) continue;
            pf[k] = {h.fd, POLLIN, 0};
            owner[k++] = it->second.get();
        }
        if (k == 0) return;
        struct timespec zero = {0, 0};
        int n = ::ppoll(pf, k, &zero, nullptr);
        if (n < 0 && errno != EINTR) return;
        // Serving a request extends the busy window, so the next pass of run() polls without
        // sleeping as well.
        if (n > 0) {
            for (nfds_t i = 0; i < k; i++)
                if (pf[i].revents && !owner[i]->dead) side_readable(owner[i], pf[i].fd);
            now = real_now_ns();
            busy_until_ns = now + kBusyPollNs;
            /* The bout keeps its end: a program that asks without a pause
             * must not keep the loop from everything else. */
        } else {
            ::sched_yield();   /* a program on this processor goes first */
            now = real_now_ns();
        }
    }
}

void ServerImpl::run_timers() {
    int64_t now = real_now_ns();
    // Ids are collected first because a timer's function may add or cancel timers, which would
    // upset an iteration over the map. A timer added here waits for the next pass.
    std::vector<TimerId> due;
    for (auto& [id, t] : timers)
        if (t.due_ns <= now) due.push_back(id);
    for (TimerId id : due) {
        auto it = timers.find(id);
        if (it == timers.end()) continue;   /* cancelled by an earlier one */
        // Copied, since the entry may be erased below or by the function itself while it runs.
        std::function<void()> fn = it->second.fn;
        if (it->second.repeat) {
            // Counting from the due time keeps a steady rhythm. With period 100, due 1000 and now
            // 1030 the next run is at 1100; at now 1250 that is already past, so it becomes 1350
            // and the missed runs are dropped.
            it->second.due_ns += it->second.period_ns;
            if (it->second.due_ns < now) it->second.due_ns = now + it->second.period_ns;
        } else {
            timers.erase(it);
        }
        fn();
    }
}

}  // namespace sim
