/* server_impl.h -- handsim's server state (inside sim/ only). */
#pragma once

#include "sim/device.h"
#include "platform/hw_internal.h"
#include "platform/proto.h"

#include <time.h>
#include <unistd.h>

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

constexpr size_t kMaxQueuedBytes = 8u << 20;   /* per client, then oldest records go */

struct Node {
    std::string abs;                 /* handset path */
    std::string host;                /* socket path on the host */
    int listen_fd = -1;
    std::unique_ptr<Device> device;
};

struct ClientImpl {
    ClientImpl() : handle(this) {}
    Client handle;                          /* the reference models get and may keep */
    uint64_t id = 0;
    int data_fd = -1, side_fd = -1;         /* side_fd: the channel made with the open */
    std::vector<int> more_sides;            /* channels the program attached since */
    /* Closes the data socket and every side channel. */
    void close_sockets() {
        ::close(data_fd);
        ::close(side_fd);
        for (int fd : more_sides) ::close(fd);
    }
    int pid = 0, tid = 0, flags = 0;
    int long_size = sizeof(long), time_size = sizeof(time_t);  /* the opener's ABI */
    std::string node;
    Node* node_ptr = nullptr;
    Device* device = nullptr;
    bool dead = false;
    int refused = 0;
    std::deque<std::vector<uint8_t>> out;   /* records the socket did not take yet */
    size_t out_bytes = 0;
    Token next_token = 0;
    struct Pending {
        size_t size;                        /* the caller's buffer size */
        uint32_t seq;                       /* the caller's request id */
        int side;                           /* the channel the request came on */
    };
    std::map<Token, Pending> pending;       /* ioctls waiting for a reply */
};

struct PendingOpen {
    int fd;
    Node* node;
    int64_t since_ns = 0;   /* accepted at (real monotonic time) */
    int pid = 0;            /* the peer's process (socket credentials) */
};

struct CtlConn {
    int fd = -1;
    int64_t since_ns = 0;   /* accepted at (real monotonic time) */
    std::string in, out;
    bool closed = false;
    std::shared_ptr<VerbCall> call;
    std::shared_ptr<CtlConn> self;   /* kept while the connection is open */
};

struct Timer {
    int64_t due_ns = 0, period_ns = 0;
    bool repeat = false;
    std::function<void()> fn;
};

struct ServerImpl {
    explicit ServerImpl(const std::string& root_dir);
    ~ServerImpl();

    std::string root;
    std::vector<std::shared_ptr<void>> kept;   /* model state: outlives the devices below */
    Server api;
    Scenario scenario;
    bool save_enabled = false;
    bool stopping = false;
    int exit_status = 0;             /* serve's status once the loop ends (Server::stop) */

    std::map<std::string, std::unique_ptr<Node>> nodes;
    std::vector<std::unique_ptr<Device>> retired;
    std::list<PendingOpen> pending_opens;
    std::map<uint64_t, std::unique_ptr<ClientImpl>> clients;
    uint64_t next_client = 0;

    int ctl_fd = -1;
    std::vector<std::shared_ptr<CtlConn>> ctl_conns;
    std::map<std::string, VerbHandler> verbs;
    std::vector<std::pair<std::string, std::function<void(const std::string&)>>> setting_listeners;
    std::vector<std::function<void(const Server::LogRecord&)>> log_observers;
    std::vector<std::function<void(int, const std::string&)>> kmsg_observers;

    /* After an ioctl the loop polls without sleeping for this long. */
    static constexpr int64_t kBusyPollNs = hw::proto::kServerBusyPollNs;
    /* Data records taken from a client per system call. */
    static constexpr unsigned kRecvBatch = 16;
    /* Opens whose hello does not come in time are dropped; one process may
     * have only so many unfinished at once; when accept runs out of
     * descriptors the listening sockets rest a while instead of waking the
     * loop at once, for ever. */
    static constexpr int64_t kOpenTimeoutNs = 3000000000LL;
    static constexpr int kMaxPendingPerPeer = 32;
    static constexpr int64_t kAcceptRestNs = 100000000;
    /* Control connections: one that has not sent a whole request within
     * this time is closed; at most this many are open at once. When all
     * are taken, the oldest one still without a request makes room for a
     * new one; when every one carries a request, the new one is refused. */
    static constexpr int64_t kCtlRequestTimeoutNs = 5000000000LL;
    static constexpr size_t kMaxCtlConns = 128;
    void accept_ctl();
    int64_t accept_rest_until_ns = 0;
    /* Accepts failed for want of descriptors: the listeners rest. */
    bool accept_exhausted(int err);
    int64_t busy_until_ns = 0;
    /* Side channels that had a request in the current busy window. */
    struct HotChannel {
        uint64_t client;
        int fd;
    };
    static constexpr size_t kMaxHotChannels = 8;
    static constexpr int64_t kHotSpinNs = 30000;
    std::vector<HotChannel> hot_channels;
    void note_hot_channel(uint64_t client, int fd);
    void spin_on_hot_channels();
    std::unique_ptr<uint8_t[]> side_in;   /* receive buffer of the ioctl side channels */
    std::unique_ptr<uint8_t[]> data_in;   /* receive buffer of the device records */
    std::vector<uint8_t> side_buf;         /* the request's buffer as the model sees it */
    std::map<TimerId, Timer> timers;
    TimerId next_timer = 0;

    std::map<int, std::pair<short, std::function<void(short)>>> watched;

    int post_fd = -1;
    std::mutex post_lock;
    std::vector<std::function<void()>> posted;

    std::map<std::string, std::string>& values() { return scenario.values_; }
    void save_scenario();
    bool listen_ctl();
    int run(int signal_fd);

    void accept_node(Node* n);
    void finish_open(PendingOpen& p);
    void client_readable(ClientImpl* c);
    /* Every record still queued from a client that is going (reaped). */
    void drain_client(ClientImpl* c);
    /* One request on side channel fd of c (its first or an attached one). */
    void side_readable(ClientImpl* c, int fd);
    /* An attach request of c: fd is the new channel's end, handed over. */
    void attach_side(ClientImpl* c, const hw::proto::IoctlRequest& req, int fd);
    void flush_client(ClientImpl* c);
    void reap_clients();
    void ctl_readable(CtlConn* k);
    void flush_ctl(CtlConn* k);
    void run_timers();
};

std::vector<std::pair<std::string, ModelFn>>& model_registry();
std::vector<std::pair<std::string, ToolFn>>& tool_registry();
std::vector<std::pair<std::string, ToolFn>>& fallback_tool_registry();
/* The tool of that name: a registered one, else a fallback; nullptr if none. */
ToolFn find_tool(const std::string& name);
std::vector<std::pair<std::string, std::string>>& verb_usage_registry();
std::map<std::string, VerbCheck>& verb_check_registry();
using hw::detail::real_now_ns;   /* unscaled: the loop's own time-outs */
bool make_dirs(const std::string& host_dir);

}  // namespace sim
