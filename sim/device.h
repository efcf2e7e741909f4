/* device.h -- handsim's device-model framework.
 *
 * A model is a file sim/models/NAME.cpp that registers itself with
 * SIM_MODEL(name) { ... }. The body runs once in `handsim serve`, after the
 * scenario is loaded and the tree exists, and gets the Server: it adds device
 * nodes (add_device), tree files (write_file), timers, verbs and scenario
 * defaults. Everything runs on the server's single thread (a poll loop);
 * a model that owns another thread hands work back with Server::post().
 *
 * A device node is a Unix SOCK_SEQPACKET socket in the tree: every record a
 * model sends with Client::send() is one read() for the program, and every
 * write() of the program is one Device::written() call. ioctl requests come
 * with the caller's real buffer size; a model answers at once or keeps the
 * Token and answers later with Client::reply_ioctl() (a blocking request).
 *
 * Simulated shell tools register with SIM_TOOL(name) { ... } and run as
 * DIR/system/bin/NAME, a link to handsim (multi-call by argv[0]).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/settings.h"

namespace sim {

using Token = uint64_t;    /* one pending ioctl of one client */
using TimerId = uint64_t;  /* 0 is never a valid id */

class Server;
struct ClientImpl;

/* One open of a device node. The reference a model gets stays valid until
 * Device::closed() returns for it; a Client may also be copied and kept (a
 * small handle). Drop every pointer and copy in closed(). */
class Client {
  public:
    int pid() const;             /* opener's process and thread ids */
    int tid() const;
    int flags() const;           /* open(2) flags of the caller */
    /* The opener's ABI: sizeof(long) and sizeof(time_t) of its platform, 4
     * and 4 for a program built for the handset's 32-bit ARM, 8 and 8 on
     * x86-64. A model answers in the sizes and layouts of that platform
     * (input_event_record, the framebuffer's fixed information). */
    int long_size() const;
    int time_size() const;
    bool readable() const;       /* opened O_RDONLY or O_RDWR */
    bool writable() const;       /* opened O_WRONLY or O_RDWR */
    uint64_t id() const;         /* unique for the life of the server */
    const std::string& node() const;  /* handset path of the node, "/dev/log/main" */

    /* Sends one record (one read() on the program's side). Records queue in
     * the server when the reader is behind; false once the client is gone. */
    bool send(const void* data, size_t size);
    bool send(const std::vector<uint8_t>& record) { return send(record.data(), record.size()); }
    /* The socket records go out on, for a model that sends from a thread
     * of its own (it sends on its own copy, dup'ed: the server closes this
     * one after closed()). Records sent there bypass send()'s queue. */
    int data_socket() const;
    /* Records still queued for this client (not yet taken by the socket). */
    size_t queued() const;
    /* Hangs up: the program reads end of file; closed() follows. */
    void close();
    /* Refuses the open from inside Device::opened(): the program's open()
     * fails with err and closed() is not called. */
    void refuse(int err);
    /* Answers a deferred ioctl; buf/size is the buffer handed back (at most
     * the caller's size is copied). Ignored when the client has gone. */
    void reply_ioctl(Token token, long ret, int err, const void* buf = nullptr, size_t size = 0);

  private:
    friend struct ClientImpl;
    friend struct ServerImpl;
    friend class Server;
    explicit Client(ClientImpl* impl) : impl_(impl) {}
    ClientImpl* impl_;
};

/* Result of Device::ioctl. */
struct IoctlResult {
    bool deferred = false;   /* true: the model answers later with reply_ioctl */
    long ret = 0;            /* return value when answered now */
    int err = 0;             /* errno when ret is -1 */

    static IoctlResult ok(long ret = 0) { return {false, ret, 0}; }
    static IoctlResult fail(int err) { return {false, -1, err}; }
    static IoctlResult later() { return {true, 0, 0}; }
};

/* A device model bound at one node. The server owns it. */
class Device {
  public:
    virtual ~Device() = default;
    /* A program opened the node (it may call client.refuse(err)). */
    virtual void opened(Client&) {}
    /* The program closed it (or died); the Client is destroyed afterwards. */
    virtual void closed(Client&) {}
    /* One write() of the program. */
    virtual void written(Client&, const uint8_t* /*data*/, size_t /*size*/) {}
    /* After the written() calls the server made for what one client had
     * sent so far (one or more records): a model that gathers work across
     * records (replies to its readers) finishes it here. */
    virtual void written_done(Client&) {}
    /* An ioctl. buf holds the caller's buffer (empty when the caller passed
     * size 0; then arg is the integer argument). Changes to buf are copied
     * back when answered now. The default refuses every request. */
    virtual IoctlResult ioctl(Client&, unsigned long /*request*/, unsigned long /*arg*/,
                              std::vector<uint8_t>& /*buf*/, Token) {
        return IoctlResult::fail(25 /* ENOTTY */);
    }
    /* Host path of the shared memory file that dev_mmap maps ("" if none).
     * Asked at each open. */
    virtual std::string mmap_file() { return ""; }
    /* A descriptor of the shared memory that dev_mmap maps (memfd or tmpfs),
     * or -1; it takes the place of mmap_file(). The device keeps it open;
     * each open receives its own copy. Asked at each open. */
    virtual int mmap_fd() { return -1; }
};

/* The scenario: name -> value store. Loaded from --scenario FILE, completed
 * with the defaults models declare, changed by `handsim set`, and kept in
 * DIR/.handsim/scenario so that tools and the seam read it too. */
class Scenario {
  public:
    bool has(const std::string& name) const;
    std::string get(const std::string& name, const std::string& def = "") const;
    long long get_int(const std::string& name, long long def = 0) const;
    double get_double(const std::string& name, double def = 0) const;
    bool get_bool(const std::string& name, bool def = false) const;  /* 1/0, true/false, yes/no, on/off */
    /* A default: kept only when the name has no value yet. */
    void declare(const std::string& name, const std::string& default_value);
    /* Sets a value, saves the file and tells the on_setting listeners. */
    void set(const std::string& name, const std::string& value);
    const std::map<std::string, std::string>& all() const { return values_; }

  private:
    friend class Server;
    friend struct ServerImpl;
    std::map<std::string, std::string> values_;
    std::function<void(const std::string&)> changed_;  /* set by the server */
    std::function<void()> save_;
};

/* One control-socket request ("handsim VERB --root DIR args"). Keep the
 * shared_ptr to answer later (a wait); the reply is sent once. */
class VerbCall {
  public:
    const std::vector<std::string>& args() const { return args_; }  /* after the verb */
    const std::string& verb() const { return verb_; }
    /* Text goes to the caller's standard output (status 0) or standard
     * error (otherwise); status is handsim's exit status: 0 ok, 1 failed,
     * 2 bad usage. */
    void reply(int status, const std::string& text = "");
    bool answered() const { return answered_; }
    /* The caller's process id as this host sees it (socket peer
     * credentials), 0 when unknown; a sandboxed caller knows itself by
     * another id. */
    int peer_pid() const { return peer_pid_; }

  private:
    friend class Server;
    friend struct ServerImpl;
    int peer_pid_ = 0;
    std::string verb_;
    std::vector<std::string> args_;
    bool answered_ = false;
    std::function<void(int, const std::string&)> send_;
};
using VerbHandler = std::function<void(std::shared_ptr<VerbCall>)>;

struct ServerImpl;

class Server {
  public:
    /* Host path of the root, and ROOT + abs. */
    const std::string& root() const;
    std::string path(const std::string& abs) const;
    Scenario& scenario();

    /* Serves a device at a handset path ("/dev/log/main"); parent folders are
     * created. A second add at the same path replaces the model. */
    void add_device(const std::string& abs_path, std::unique_ptr<Device> device);
    Device* device(const std::string& abs_path);

    /* Timers run on the server thread, in handset time (HANDSET_TIME_SCALE
     * of the server's environment applies). */
    TimerId add_timer(int64_t period_ms, std::function<void()> fn);    /* repeating */
    TimerId add_timeout(int64_t delay_ms, std::function<void()> fn);   /* once */
    /* Once, after real_ms of real time whatever the time scale: the
     * time-outs of verbs that wait for the programs (a test gives them in
     * real seconds, and a loaded machine does not speed up with the scale). */
    TimerId add_real_timeout(double real_ms, std::function<void()> fn);
    void cancel_timer(TimerId id);

    /* A control-socket verb (key, touch, shot ...). Add the name to the
     * usage text with SIM_VERB_USAGE too. */
    void add_verb(const std::string& name, VerbHandler handler);
    /* Called with the name after `handsim set` (or Scenario::set) changes a
     * value starting with prefix ("" for every value). */
    void on_setting(const std::string& prefix, std::function<void(const std::string& name)> fn);

    /* Tree files (sysfs, proc, configuration): writes ROOT + abs, creating
     * parent folders; read_file gives "" when missing. */
    void write_file(const std::string& abs, const std::string& text);
    std::string read_file(const std::string& abs) const;
    /* A system property of the handset (DIR/dev/__properties__/NAME), set
     * only when it has no value yet, so that a scenario or test may preset it. */
    void property_default(const std::string& name, const std::string& value);

    /* A record in an Android log buffer (hw::LOG_ID_*) as if written by pid,
     * and a kernel message on /proc/kmsg ("<level>[secs] text"). */
    void log(int buffer, int prio, const std::string& tag, const std::string& text, int pid = 0);
    void kmsg(int level, const std::string& text);
    /* Observers of every Android log record (used by the wait verb and the
     * logger model). */
    struct LogRecord {
        int buffer;
        int pid, tid;
        int32_t sec, nsec;
        int prio;
        std::string tag, text;   /* text without the final NUL */
    };
    void on_log(std::function<void(const LogRecord&)> fn);
    /* Publishes a record to the on_log observers (the logger devices keep
     * it in their ring and pass it to readers). */
    void log_record(const LogRecord& rec);
    /* Observers of kernel messages: level and text as given to kmsg(). */
    void on_kmsg(std::function<void(int level, const std::string& text)> fn);

    /* Extra descriptors in the poll loop. */
    void watch_fd(int fd, short events, std::function<void(short revents)> fn);
    void unwatch_fd(int fd);
    /* Thread-safe: runs fn on the server thread soon. */
    void post(std::function<void()> fn);
    /* State a model shares between its devices, verbs and timers, owned by
     * the server and destroyed after every device:
     *   auto& st = server.make<LogState>(); */
    template <class T, class... Args>
    T& make(Args&&... args) {
        auto p = std::make_shared<T>(std::forward<Args>(args)...);
        keep(p);
        return *p;
    }
    void keep(std::shared_ptr<void> state);
    /* Ends serve as SIGTERM would; serve exits with status (a model that
     * cannot do what the command line asked passes 1). */
    void stop(int status = 0);

    /* Internal: the server object of `handsim serve`. */
    explicit Server(ServerImpl* impl) : impl_(impl) {}
    ServerImpl* impl() { return impl_; }

  private:
    ServerImpl* impl_;
};

/* ---- Registration ---------------------------------------------------------- */

using ModelFn = void (*)(Server&);
struct ModelRegistrar {
    ModelRegistrar(const char* name, ModelFn fn);
};

/* Environment of a simulated tool. */
struct ToolEnv {
    std::string root;        /* host path of the root */
    std::string name;        /* the tool's name (argv[0] base name) */
    std::string path(const std::string& abs) const { return root + abs; }
    /* Scenario value as the server last saved it. */
    std::string setting(const std::string& name, const std::string& def = "") const;
    /* Asks the running server (a verb); returns its status, -1 when none runs. */
    int ctl(const std::vector<std::string>& args, std::string* out = nullptr) const;
};
using ToolFn = int (*)(int argc, char** argv, ToolEnv& env);
struct ToolRegistrar {
    ToolRegistrar(const char* name, ToolFn fn);
    /* fallback: used only when no other tool of that name is registered. */
    ToolRegistrar(const char* name, ToolFn fn, bool fallback);
};
struct VerbUsageRegistrar {
    VerbUsageRegistrar(const char* verb, const char* usage);
};
/* A verb's argument check, run by the command line before the server is
 * asked, so that bad usage is exit 2 whether a simulator runs or not (the
 * verb's handler still checks what it gets). "" or the message. */
using VerbCheck = std::string (*)(const std::vector<std::string>& args);
struct VerbCheckRegistrar {
    VerbCheckRegistrar(const char* verb, VerbCheck check);
};

}  // namespace sim

#define SIM_CAT2(a, b) a##b
#define SIM_CAT(a, b) SIM_CAT2(a, b)

/* SIM_MODEL(logger) { server.add_device(...); } */
#define SIM_MODEL(name)                                                              \
    static void sim_model_##name(::sim::Server& server);                             \
    static ::sim::ModelRegistrar sim_model_reg_##name(#name, sim_model_##name);      \
    static void sim_model_##name([[maybe_unused]] ::sim::Server& server)

/* SIM_TOOL(getprop) { ... return 0; } with argc, argv, env in scope. */
#define SIM_TOOL_NAMED(ident, name)                                                  \
    static int sim_tool_##ident(int argc, char** argv, ::sim::ToolEnv& env);         \
    static ::sim::ToolRegistrar sim_tool_reg_##ident(name, sim_tool_##ident);        \
    static int sim_tool_##ident([[maybe_unused]] int argc, [[maybe_unused]] char** argv, \
                                [[maybe_unused]] ::sim::ToolEnv& env)
#define SIM_TOOL(name) SIM_TOOL_NAMED(name, #name)

/* SIM_VERB_CHECK(key, check_key): check_key(args) -> "" or the message. */
#define SIM_VERB_CHECK(ident, fn) \
    static ::sim::VerbCheckRegistrar SIM_CAT(sim_verb_check_##ident, __LINE__)(#ident, fn)
/* SIM_VERB_USAGE(key, "key   --root DIR CODE   press and release a key") */
#define SIM_VERB_USAGE(ident, usage) \
    static ::sim::VerbUsageRegistrar SIM_CAT(sim_verb_usage_##ident, __LINE__)(#ident, usage)
