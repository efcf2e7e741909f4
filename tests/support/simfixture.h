/* simfixture.h -- a simulated handset for tests: a temporary root served by
 * build/bin/handsim, programs run inside it, verbs, and clean-up.
 *
 *   simtest::SimFixture sim;                       // temp root, handsim serve, ready
 *   ASSERT_TRUE(sim.ok()) << sim.error();
 *   auto r = sim.run({"hwcheck"});                 // HANDSET_ROOT=ROOT build/bin/hwcheck
 *   EXPECT_TRUE(sim.wait_log("started"));          // handsim wait, an event wait
 *   sim.set("battery.voltage", "3400");            // handsim set
 *
 * Every fixture has its own root (mkdtemp), so tests run in parallel. The
 * destructor stops the server (SIGTERM, then waits) and removes the root;
 * HWSIM_KEEP=1 in the environment keeps it for a look after a failure.
 */
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace simtest {

struct SimOptions {
    std::vector<std::string> scenario;     /* "name = value" lines for --scenario */
    std::string screen;                    /* --screen WxHxD, "" for the default */
    double time_scale = 1;                 /* HANDSET_TIME_SCALE of server and programs */
    std::vector<std::string> serve_args;   /* more serve options */
    bool start = true;                     /* false: make the root only; call start_server() */
    /* The root's folder name inside the fixture's own temporary folder: a
     * test may give it spaces, quotes, `$` or `;`. */
    std::string root_name = "root";
    /* The fixture's folder and the root made 0755 (both are the fixture's
     * own), so that a test can reach the root as another user; see
     * reachable_by_others(). */
    bool open_to_others = false;
};

struct RunResult {
    int status = -1;        /* exit status; 128 + signal when killed; -1 when it could not run */
    bool timed_out = false; /* killed after the time-out */
    std::string out, err;   /* standard output and error */
};

/* A program running in the background (start()). Its output goes to a file. */
class Process {
  public:
    ~Process();   /* SIGKILL if still running, then reaped */
    pid_t pid() const { return pid_; }
    /* Waits for the end: exit status (128 + signal when killed), or -1 after
     * timeout_ms (real time) with the process left running. */
    int wait(int timeout_ms = 30000);
    bool running();
    void signal(int sig);
    /* Ends it: sig, then waits (SIGKILL after timeout_ms); returns wait(). */
    int stop(int sig = 15, int timeout_ms = 10000);
    /* Standard output and error so far. */
    std::string output() const;

  private:
    friend class SimFixture;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::string out_path_;
};

class SimFixture {
  public:
    explicit SimFixture(const SimOptions& opts = {});
    ~SimFixture();
    SimFixture(const SimFixture&) = delete;
    SimFixture& operator=(const SimFixture&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    const std::string& root() const { return root_; }
    /* The fixture's own temporary folder, which holds the root. */
    const std::string& base() const { return base_; }
    /* With open_to_others: true when every folder above the fixture's own
     * lets other users through (x for others); the fixture never changes
     * those, so a test that needs another user skips when this is false. */
    bool reachable_by_others() const;
    /* Host path of a handset path: ROOT + abs. */
    std::string path(const std::string& abs) const { return root_ + abs; }
    /* build/bin/NAME. */
    static std::string bin(const std::string& name);

    /* Starts handsim serve (done by the constructor unless opts.start is
     * false) and waits for DIR/.handsim/ready; false with error() set. */
    bool start_server();
    /* SIGTERM to the server, waits; its exit status. */
    int stop_server();
    pid_t server_pid() const { return server_pid_; }
    /* The server's own output (standard output and error). */
    std::string server_output() const;

    /* Runs a program with HANDSET_ROOT (and HANDSET_TIME_SCALE) set; a bare
     * name is taken from build/bin. Standard input gets input, then EOF. */
    RunResult run(const std::vector<std::string>& argv, int timeout_ms = 60000,
                  const std::string& input = "",
                  const std::vector<std::string>& extra_env = {});
    std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& extra_env = {});
    /* handsim VERB --root ROOT ARGS... */
    RunResult handsim(const std::vector<std::string>& verb_and_args, int timeout_ms = 60000);
    /* handsim wait TEXT --timeout S: true when a log line contains text. */
    bool wait_log(const std::string& text, double timeout_s = 20);
    /* handsim log [TAG]. */
    std::string log(const std::string& tag = "");
    /* handsim set NAME VALUE; true on success. */
    bool set(const std::string& name, const std::string& value);

    /* Files of the tree (handset paths). */
    bool write_file(const std::string& abs, const std::string& text);
    std::string read_file(const std::string& abs) const;
    bool exists(const std::string& abs) const;
    /* Waits (inotify, bounded by timeout_s of real time) until the handset
     * path exists, e.g. a file a program writes; true when it does. */
    bool wait_for_file(const std::string& abs, double timeout_s = 20) const;

    /* With --http: the viewer's port, its token, and the cookie header value
     * ("handsim_token_PORT=TOKEN") that admits a request. */
    int viewer_port() const;
    std::string viewer_token() const;
    std::string viewer_cookie() const;

    /* The environment programs get: the test's own plus these. */
    std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;

  private:
    SimOptions opts_;
    std::string base_, root_, error_;
    pid_t server_pid_ = -1;
};

/* A root name a shell would split, run as two commands and expand
 * ("a b;'$x'"), for SimOptions::root_name. An unquoted
 * "chmod 0777 BASE/a b;'$x'/data/misc/wifi" changes BASE/a and runs
 * "'$x'/data/misc/wifi" as a command. */
extern const char* const kShellHostileRootName;

/* A file beside such a root, named like its first word: a command that
 * pastes the root unquoted changes or removes it. plant() makes it (mode
 * 0600, known text); harm() says what changed ("" when nothing did, also
 * when nothing else appeared beside the root). */
struct Decoy {
    std::string base;   /* the fixture's folder */
    bool plant(const SimFixture& sim);
    std::string harm() const;
};

/* A new private directory $TMPDIR/PREFIXxxxxxx ($TMPDIR unset or empty: the
 * system's temporary directory); "" with errno set when it cannot be made. */
std::string make_temp_dir(const std::string& prefix);
/* Runs argv (no shell; argv[0] looked up on PATH) with standard input from
 * /dev/null, waits, and returns its exit status (128 + signal when killed,
 * -1 when it could not run). Its standard output and error go to *out when
 * given, else to /dev/null. */
int run_status(const std::vector<std::string>& argv, std::string* out = nullptr);
/* Removes a directory tree (no shell). */
void remove_tree(const std::string& dir);
/* The whole file at a host path, "" when it cannot be read. */
std::string slurp(const std::string& path);

}  // namespace simtest
