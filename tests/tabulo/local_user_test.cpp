/* build/bin/tabulo on a simulated handset against a local user without
 * rights (uid 65534, in a forked child): planted configuration, links at the
 * log root, export and screenshot names, wrapping allowed uids, floods of
 * refused connections and idle permitted ones. The tree's /sdcard and
 * /data/local/tmp are everyone's, as on a handset. Needs root (to become the
 * other user); skipped otherwise. */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "platform/hw.h"
#include "tabulo/command.h"
#include "tests/support/simfixture.h"
#include "tests/tabulo/wait_support.h"

namespace {

using simtest::SimFixture;
using tabtest::count;
using tabtest::eventually;
using tabtest::names_in;

// Serves as uid and gid alike. The allowed_uids values and the expected log lines below spell out
// 65534 as text, so a change here must be made there too.
constexpr uid_t kNobody = 65534;

// Fields are separated by tabs. One test replaces the logpath line by its exact text and another
// appends a snap line, so that line must stay as it is and the text must end in a newline.
const char kConfig[] =
    "enable\n"
    "var\tlogpath\tinternal\n"
    "var\tscreenshot\tenable\n"
    "var\tkmemleak\toff\n"
    "stream\tkernel\ton\t0\t3\n"
    "stream\tmain\ton\t0\t3\n"
    "stream\tsystem\ton\t0\t3\n"
    "stream\tradio\ton\t0\t3\n"
    "stream\tevents\ton\t0\t3\n"
    "misc\tmisc\ton\t0\t5\n"
    "snap\tgetprop\tcmd\t6\t0\tgetprop\n";

/* Runs fn in a child under uid and gid 65534 without supplementary groups;
 * its exit status (fn's value), or -1. */
int as_nobody(const std::function<int()>& fn) {
    // The child works on a copy of this process's memory: fn can read what its lambda captured,
    // but whatever it changes there is lost. Only the exit status comes back, so fn reports
    // through small return codes and not through gtest assertions.
    pid_t pid = fork();
    if (pid == 0) {
        // The groups and the gid go first, because once the uid is given up the process may no
        // longer change them. Setting the real, effective and saved ids together leaves no way
        // back to root. Status 99 tells a failed switch from fn's own codes.
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(99);
        // _exit skips the exit handlers and the stdio flush, which would otherwise run a second
        // time on the child's copy of the test program's state.
        _exit(fn());
    }
    int st = 0;
    // A child killed by a signal also gives -1, so a crash inside fn cannot pass for the expected
    // 0 or 1.
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

int connect_to(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // The struct is zeroed and at most size - 1 bytes are copied, so the path always keeps its
    // terminating null.
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // On a Unix stream socket connect succeeds as soon as the connection is queued at the
    // listener, before the daemon has accepted it. A refused peer therefore gets a descriptor here
    // too and sees the refusal only as a close later on.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

/* One request; 1 when a reply came, 0 when the daemon closed without one,
 * 4 when the socket cannot be reached. */
int ask_state(const std::string& path) {
    int fd = connect_to(path);
    if (fd < 0) return 4;
    CtrlMessage m = {};
    m.type = CMD_STATE;
    (void)!send(fd, &m, sizeof m, MSG_NOSIGNAL);
    // A daemon that refuses the peer may have closed before the send, which is why the result of
    // send is ignored and MSG_NOSIGNAL keeps SIGPIPE away. End of file and an error both count as
    // no reply; any bytes at all count as one.
    ssize_t n = recv(fd, &m, sizeof m, MSG_WAITALL);
    close(fd);
    return n > 0 ? 1 : 0;
}

// A test calls boot(), plants its files, then calls start(). After boot() it must check
// IsSkipped() and HasFatalFailure() itself, because GTEST_SKIP and ASSERT inside a helper return
// only from that helper and the test body would go on without a usable handset.
class TabuloLocalUser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the other user";
    }
    void boot(bool write_config = true, const std::string& config = kConfig) {
        simtest::SimOptions o;
        // Handset time runs 50 times faster, so a wait of 10 handset seconds takes 200 ms.
        o.time_scale = 50;
        o.open_to_others = true;   /* the fixture's own folders; nothing above them */
        sim = std::make_unique<SimFixture>(o);
        ASSERT_TRUE(sim->ok()) << sim->error();
        // If the other user could not even reach the tree, planting would fail and a refusal would
        // prove nothing, so the test is skipped instead.
        if (!sim->reachable_by_others()) GTEST_SKIP() << "a folder above " << sim->base() << " is closed to other users";
        // With write_config false there is no work copy yet, which lets a test plant its own
        // before the daemon's first start.
        if (write_config) {
            ASSERT_TRUE(sim->write_file("/data/local/tmp/tabulo/tabulo.conf", config));
        }
    }
    void start() {
        tabulo = sim->start({"tabulo"}, {"SECOND_STORAGE_TYPE=0", "EXTERNAL_STORAGE=/storage/sdcard0"});
        ASSERT_TRUE(tabulo);
        ASSERT_TRUE(sim->wait_for_file(COMMAND_SOCKET, 30)) << tabulo->output();
        // The socket file alone does not show that requests are served, so a capture request is
        // repeated until it is answered. Tests may talk to the daemon as soon as start() returns.
        ASSERT_TRUE(eventually([&] { return ctl({"capture"}).out == "OK\n"; })) << sim->log("TABULO");
    }
    void TearDown() override {
        // This also runs after a skip or a failed boot, when tabulo is still null. sim is read
        // only if tabulo is set, since start() needs sim first.
        if (HasFailure() && tabulo)
            fprintf(stderr, "--- tabulo:\n%s\n%s\n", tabulo->output().c_str(), sim->log("TABULO").c_str());
        if (tabulo) tabulo->stop();
    }
    simtest::RunResult ctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"tabuloctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return sim->run(argv);
    }
    // Finds the dated log folder by its leading "20", as in 2026-12-21-10-00-00, and returns it as
    // a handset path that still has to go through sim->path(). An empty string means that nothing
    // was logged under root.
    std::string dated(const std::string& root = "/sdcard/tabulo") {
        for (const auto& n : names_in(sim->path(root)))
            if (n.rfind("20", 0) == 0) return root + "/" + n;
        return "";
    }
    bool is_link(const std::string& abs) {
        struct stat st;
        // lstat looks at the link itself; stat would follow it and report its target.
        return ::lstat(sim->path(abs).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    // Handset paths of the entries in dir that were moved aside from the name prefix, for example
    // /sdcard/tabulo.untrusted- and a suffix for the prefix "tabulo".
    std::vector<std::string> aside(const std::string& dir, const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& n : names_in(sim->path(dir)))
            if (n.rfind(prefix + ".untrusted-", 0) == 0) out.push_back(dir + "/" + n);
        return out;
    }

    // Declared before tabulo so that it is destroyed after it: the process goes before the handset
    // tree it runs on.
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<simtest::Process> tabulo;
};

/* A work copy (and folder) planted by another user before the first start is
 * moved aside, its commands never run, and a fresh one comes from the
 * shipped file into a folder only tabulo may write. */
TEST_F(TabuloLocalUser, PlantedConfigurationIsMovedAsideNotRun) {
    struct Case {
        const char* what;
        bool root_made_folder;   /* an earlier daemon made it 0777 */
    } cases[] = {
        {"folder and copy planted", false},
        {"copy planted in an open folder", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boot(/*write_config=*/false);
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string owned = sim->path("/owned");
        if (c.root_made_folder) {
            ASSERT_EQ(::mkdir(sim->path("/data/local/tmp/tabulo").c_str(), 0777), 0);
            // mkdir's mode is cut by the umask (0777 becomes 0755 under 022), so chmod is needed
            // to really open the folder to the other user.
            ASSERT_EQ(::chmod(sim->path("/data/local/tmp/tabulo").c_str(), 0777), 0);
        }
        // A valid configuration with one extra snapshot command. Had the daemon taken it over, the
        // command would leave /owned behind, which is what the test looks for. The path is quoted
        // because a shell would read it.
        std::string planted = std::string(kConfig) + "snap\towned\tcmd\t7\t0\tid > " + hw::shell_quote(owned) + "\n";
        const std::string dir = sim->path("/data/local/tmp/tabulo");
        ASSERT_EQ(as_nobody([&] {
                      ::mkdir(dir.c_str(), 0777);
                      // The mkdir before this may fail, since in the second case the folder is
                      // already there; this open decides. O_EXCL makes sure that the file is new
                      // and so belongs to the other user.
                      int fd = ::open((dir + "/tabulo.conf").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                      if (fd < 0) return 1;
                      bool ok = ::write(fd, planted.data(), planted.size()) == ssize_t(planted.size());
                      ::fchmod(fd, 0666);
                      return ::close(fd) == 0 && ok ? 0 : 1;
                  }),
                  0);
        start();
        EXPECT_FALSE(sim->exists("/owned")) << "the planted command ran: " << sim->read_file("/owned");
        EXPECT_EQ(sim->read_file("/data/local/tmp/tabulo/tabulo.conf"), sim->read_file("/system/etc/tabulo.conf"));
        struct stat st;
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        // 0711 lets others pass through the folder to a name they know, but not list it or create
        // anything in it.
        EXPECT_EQ(st.st_mode & 07777, 0711u);
        auto moved = aside("/data/local/tmp", "tabulo");
        ASSERT_EQ(moved.size(), 1u) << sim->log("TABULO");
        // The whole folder was renamed, so the planted file is found under its old name inside it,
        // byte for byte.
        EXPECT_EQ(sim->read_file(moved[0] + "/tabulo.conf"), planted) << "kept for a look, not lost";
        EXPECT_NE(sim->log("TABULO").find("moved aside to /data/local/tmp/tabulo.untrusted-"), std::string::npos);
        EXPECT_EQ(ask_state(sim->path(COMMAND_SOCKET)), 1) << "the socket is still reached";
        // The next case boots a new handset, so the daemon is stopped and released before the tree
        // under it goes.
        tabulo->stop();
        tabulo.reset();
        sim.reset();
    }
}

/* /sdcard/tabulo made a link to /productinfo: tabulo neither logs there nor
 * removes anything through it, at start or when logs are cleared. */
TEST_F(TabuloLocalUser, LinkedLogRootIsRefusedAndClearFollowsNoLink) {
    boot();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(sim->write_file("/productinfo/benchtest.db", "results"));
    ASSERT_TRUE(sim->write_file("/productinfo/mmitest.txt", "1"));
    const std::string logroot = sim->path("/sdcard/tabulo");
    // The link's text is a path as the handset sees it; only the place of the link goes through
    // sim->path().
    ASSERT_EQ(as_nobody([&] { return ::symlink("/productinfo", logroot.c_str()) == 0 ? 0 : 1; }), 0);
    start();
    EXPECT_FALSE(is_link("/sdcard/tabulo"));
    EXPECT_FALSE(dated().empty()) << "logs go to a real folder in its place";
    EXPECT_EQ(dated("/productinfo"), "");
    auto moved = aside("/sdcard", "tabulo");
    ASSERT_EQ(moved.size(), 1u);
    // The link itself was renamed, not followed or copied, so it is still a link under its new
    // name.
    EXPECT_TRUE(is_link(moved[0]));
    EXPECT_NE(sim->log("TABULO").find("/sdcard/tabulo is a symbolic link"), std::string::npos);

    /* The same link planted while tabulo runs, then the logs cleared. */
    const std::string away = sim->path("/sdcard/away");
    // The real folder holds the name by now, so it has to be renamed before the link can take its
    // place. The other user may do so because /sdcard is open to everyone.
    ASSERT_EQ(as_nobody([&] {
                  return ::rename(logroot.c_str(), away.c_str()) == 0 &&
                                 ::symlink("/productinfo", logroot.c_str()) == 0
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(ctl({"clear"}).status, 0);
    // The contents are compared only after the daemon has exited, when clearing can no longer be
    // under way.
    EXPECT_EQ(tabulo->wait(30000), 0) << "clear restarts the daemon";
    EXPECT_EQ(sim->read_file("/productinfo/benchtest.db"), "results");
    EXPECT_EQ(sim->read_file("/productinfo/mmitest.txt"), "1");
}

/* Links at an export name, inside it and at a screenshot name lead nowhere;
 * a live log is never written over. */
TEST_F(TabuloLocalUser, ExportAndScreenshotCreateNewFilesOnly) {
    std::string config = kConfig;
    // If kConfig lost this line, find would return npos and replace would throw std::out_of_range,
    // so the test cannot quietly run on internal storage.
    config.replace(config.find("var\tlogpath\tinternal"), strlen("var\tlogpath\tinternal"), "var\tlogpath\texternal");
    boot(true, config);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(sim->write_file("/proc/mounts", "/dev/block/vold/179:1 /storage/sdcard0 vfat rw 0 0\n"));
    ASSERT_TRUE(sim->write_file("/productinfo/benchtest.db", "results"));
    ASSERT_TRUE(sim->write_file("/data/misc/magd_set.txt", "calibration"));
    ::mkdir(sim->path("/storage").c_str(), 0755);
    ::mkdir(sim->path("/storage/sdcard0").c_str(), 0777);
    ::chmod(sim->path("/storage/sdcard0").c_str(), 0777);
    start();
    const std::string card = sim->path("/storage/sdcard0");
    const std::string root = dated("/storage/sdcard0/tabulo");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(ctl({"screenshot"}).out, "OK\n");   /* makes misc/ */
    const std::string misc = sim->path(root + "/misc");
    ASSERT_EQ(as_nobody([&] {
                  // Four cases: a link at the export name, a link as a folder on the way to it,
                  // and the same pair for screenshots in misc/.
                  bool ok = ::symlink("/productinfo/benchtest.db", (card + "/logs.tgz").c_str()) == 0 &&
                            ::symlink("/productinfo", (card + "/dir").c_str()) == 0 &&
                            ::symlink("/data/misc/magd_set.txt", (misc + "/shot.jpg").c_str()) == 0 &&
                            ::symlink("/productinfo", (misc + "/sub").c_str()) == 0;
                  return ok ? 0 : 1;
              }),
              0);

    EXPECT_EQ(ctl({"export", "logs.tgz"}).out, "FAIL\n");
    EXPECT_EQ(ctl({"export", "dir/x.tgz"}).out, "FAIL\n");
    EXPECT_FALSE(sim->exists("/productinfo/x.tgz"));
    std::string live;
    // Export names are relative to the card, so the 17 characters of "/storage/sdcard0/" are cut
    // off, leaving tabulo/, the dated folder, /kernel/ and the name of the file now being written.
    for (const auto& n : names_in(sim->path(root + "/kernel")))
        if (n.rfind("0-kernel-", 0) == 0) live = root.substr(strlen("/storage/sdcard0/")) + "/kernel/" + n;
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(ctl({"export", live}).out, "FAIL\n");
    // A name that does not exist yet is refused as well when it lies inside a log folder.
    EXPECT_EQ(ctl({"export", root.substr(strlen("/storage/sdcard0/")) + "/kernel/new.tgz"}).out, "FAIL\n");
    EXPECT_FALSE(sim->exists(root + "/kernel/new.tgz"));
    // 1f 8b are the first two bytes of every gzip file.
    EXPECT_NE(sim->read_file("/storage/sdcard0/" + live).substr(0, 2), "\x1f\x8b") << "a live log became an archive";

    // The replies are not checked here; what counts is that the link targets below are unchanged
    // and no x.jpg appears.
    ctl({"screenshot", root + "/misc/shot.jpg"});
    ctl({"screenshot", root + "/misc/sub/x.jpg"});
    EXPECT_FALSE(sim->exists("/productinfo/x.jpg"));

    // Comparing inside EXPECT_TRUE keeps a failure from printing the content, which could be a
    // whole archive or picture.
    EXPECT_TRUE(sim->read_file("/productinfo/benchtest.db") == "results") << "written through the export link";
    EXPECT_TRUE(sim->read_file("/data/misc/magd_set.txt") == "calibration") << "written through the screenshot link";
    EXPECT_TRUE(is_link("/storage/sdcard0/logs.tgz"));

    /* A new name still exports. */
    EXPECT_EQ(ctl({"export", "fresh.tgz"}).out, "fresh.tgz\n");
    EXPECT_EQ(sim->run({"/bin/tar", "-tzf", card + "/fresh.tgz"}).status, 0);
}

/* A list value beyond uid_t's range admits nobody (it used to wrap to
 * 65534), and says so once. */
TEST_F(TabuloLocalUser, AllowedUidsThatWrapAdmitNobody) {
    boot();
    if (IsSkipped() || HasFatalFailure()) return;
    start();
    const std::string sock = sim->path(COMMAND_SOCKET);
    ASSERT_TRUE(sim->write_file("/dev/__properties__/tabulo.allowed_uids", "1001,65534"));
    // Shows that the running daemon takes up a changed list, so the refusals below come from the
    // new value and not from a list it never read.
    ASSERT_EQ(as_nobody([&] { return ask_state(sock); }), 1) << "a listed uid is answered";
    // 4294967296065534 is 1000000 * 2^32 + 65534, so cut to 32 bits it would be exactly the other
    // user's uid.
    ASSERT_TRUE(sim->write_file("/dev/__properties__/tabulo.allowed_uids", "1001,4294967296065534"));
    EXPECT_EQ(as_nobody([&] { return ask_state(sock); }), 0);
    // The second refusal makes the count below meaningful: two connections, yet one complaint
    // about the value.
    EXPECT_EQ(as_nobody([&] { return ask_state(sock); }), 0);
    EXPECT_TRUE(sim->wait_log("refused a peer with uid 65534", 20));
    EXPECT_EQ(count(sim->log("TABULO"), "\"4294967296065534\" is not a uid"), 1u) << sim->log("TABULO");
}

/* A flood of refused connections writes a few lines, not one per connection,
 * and every refusal is counted in them. */
TEST_F(TabuloLocalUser, RefusalsAreLoggedAtABoundedRate) {
    boot();
    if (IsSkipped() || HasFatalFailure()) return;
    start();
    constexpr int kConnections = 3000;
    const std::string sock = sim->path(COMMAND_SOCKET);
    ASSERT_EQ(as_nobody([&] {
                  for (int i = 0; i < kConnections; i++) {
                      int fd = connect_to(sock);
                      // A connection that was never made would be missing from the total, so the
                      // flood fails here rather than at the count.
                      if (fd < 0) return 1;
                      close(fd);
                  }
                  return 0;
              }),
              0);
    // The two patterns do not overlap. A first refusal counts as one, a summary line as the number
    // it carries: one first line and one with "2999 more" give 2 lines and 3000 refusals.
    const std::regex first("refused a peer with uid 65534 \\(pid [0-9]+\\)");
    const std::regex more("refused a peer: ([0-9]+) more from uid 65534 in the last [0-9]+ s");
    size_t lines = 0;
    long counted = 0;
    ASSERT_TRUE(eventually([&] {
        std::string log = sim->log("TABULO");
        // Each try reads the whole log again, so both sums start from zero.
        lines = 0;
        counted = 0;
        for (std::sregex_iterator it(log.begin(), log.end(), first), end; it != end; ++it) lines++, counted++;
        for (std::sregex_iterator it(log.begin(), log.end(), more), end; it != end; ++it)
            lines++, counted += std::stol((*it)[1]);
        // Equality catches refusals counted twice as well as lost ones.
        return counted == kConnections;
    })) << counted << " refusals in the log";
    EXPECT_LT(lines, 40u) << "one line per uid every few seconds";
    EXPECT_EQ(ctl({"flush"}).out, "OK\n");
}

/* Idle permitted connections get no more than the request threads' bound,
 * the rest are refused at once, the idle ones are closed after the read
 * time-out, and the daemon answers again. */
TEST_F(TabuloLocalUser, IdleConnectionsAreBoundedAndTimedOut) {
    boot();
    if (IsSkipped() || HasFatalFailure()) return;
    start();
    auto threads = [&] {
        std::string status = simtest::slurp("/proc/" + std::to_string(tabulo->pid()) + "/status");
        size_t at = status.find("Threads:");
        return at == std::string::npos ? -1 : atoi(status.c_str() + at + 8);
    };
    const int before = threads();
    ASSERT_GT(before, 0);
    constexpr int kIdle = 40;
    std::vector<int> fds;
    for (int i = 0; i < kIdle; i++) {
        int fd = connect_to(sim->path(COMMAND_SOCKET));
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    auto closed_by_daemon = [&] {
        int n = 0;
        for (int fd : fds) {
            char b;
            // Only a close by the daemon gives 0; an open connection with nothing to read gives
            // -1. MSG_DONTWAIT keeps an idle one from blocking the loop, and MSG_PEEK consumes
            // nothing, so the count can be repeated.
            if (recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0) n++;
        }
        return n;
    };
    // With a bound of 8, for instance, 32 of the 40 must be closed. More is accepted, because some
    // idle ones may already have timed out when the count is taken.
    ASSERT_TRUE(eventually([&] { return closed_by_daemon() >= kIdle - MAX_REQUEST_THREADS; }))
        << closed_by_daemon() << " closed at once";
    EXPECT_LE(threads(), before + MAX_REQUEST_THREADS);
    EXPECT_TRUE(eventually([&] { return closed_by_daemon() == kIdle; })) << "idle connections are timed out";
    // This side closes its ends only now; earlier closes would have freed the request threads
    // without any time-out.
    for (int fd : fds) close(fd);
    EXPECT_TRUE(eventually([&] { return ctl({"state"}).status == 0; }));
    EXPECT_TRUE(sim->wait_log("too many requests, refused a peer with uid 0", 20));
}

}  // namespace
