/* Numbered log files: naming, reuse, rotation, lost-data marker, copies. */
#include <fcntl.h>
#include <signal.h>
#include <regex>

#include "tests/tabulo/unit_support.h"

namespace {

// Exercises the numbered log files behind a stream entry, from choosing a name to rotation and
// flushing. A test makes an entry, opens its file with gen_outfd, writes or rotates, and then
// compares the names and contents found in the dated directory. Number 0 is the file being
// written, and higher numbers are older ones. The paths are built from current_logpath and
// log_dir_name in g_daemon, so use_root has to set both before an entry is opened.
class TabuloFiles : public TabuloRoot {
  protected:
    void SetUp() override {
        TabuloRoot::SetUp();
        use_root(INTERNAL_LOGPATH);
    }
    void use_root(const char* logroot) {
        // Keeps the pointer, not a copy, so logroot must outlive the test's use of it; the callers
        // pass constant strings.
        g_daemon.current_logpath = logroot;
        snprintf(g_daemon.log_dir_name, sizeof g_daemon.log_dir_name, "2026-12-20-08-15-02");
        std::filesystem::create_directories(host(std::string(logroot) + "/2026-12-20-08-15-02"));
    }
    // Linking the entry into stream_list also lets flush_streams and tabulo_exit reach it, as
    // neither takes an entry. New entries go to the front here, unlike in the configuration
    // parser.
    LogEntry* entry(const char* name, const char* subdir = "android") {
        auto* e = new LogEntry;
        e->kind = ENTRY_STREAM;
        e->name = e->base = name;
        e->subdir = subdir;
        e->next = g_daemon.stream_list;  /* freed by the state reset */
        g_daemon.stream_list = e;
        return e;
    }
    std::string dir(const char* subdir = "android") const {
        return std::string(g_daemon.current_logpath) + "/" + g_daemon.log_dir_name + "/" + subdir;
    }
    /* One write through the daemon's path, flushed. */
    void write(LogEntry* e, const std::string& text) {
        ASSERT_EQ(stream_write(e, text.data(), text.size()), 0);
        // stream_flush is called with file_lock held, stream_write without it. The ASSERT comes
        // before the lock, so a failed write does not leave it locked.
        pthread_mutex_lock(&e->file_lock);
        stream_flush(e);
        pthread_mutex_unlock(&e->file_lock);
    }
    /* Files of the directory with the time part replaced by T. */
    std::vector<std::string> shapes(const char* subdir = "android") const {
        std::vector<std::string> out;
        // The time of a new file is not known beforehand, so 0-main-08-15-02.log is compared as
        // 0-main-T.log.
        static const std::regex time_part("-[0-9]{2}-[0-9]{2}-[0-9]{2}\\.");
        for (const auto& n : list(dir(subdir))) out.push_back(std::regex_replace(n, time_part, "-T."));
        return out;
    }
};

TEST_F(TabuloFiles, NewFileIsNamedFromTheTimeAndTcpGetsPcap) {
    LogEntry* main_entry = entry("main");
    LogEntry* tcp = entry("tcp", "tcp");
    char path[768];
    /* A new file's path starts with two slashes. */
    gen_logfile(path, sizeof path, main_entry);
    EXPECT_TRUE(std::regex_match(path, std::regex("/" + dir() + "/0-main-[0-9]{2}-[0-9]{2}-[0-9]{2}\\.log")))
        << path;
    gen_logfile(path, sizeof path, tcp);
    EXPECT_TRUE(std::regex_match(path, std::regex("/" + dir("tcp") + "/0-tcp-.*\\.pcap"))) << path;
}

TEST_F(TabuloFiles, InternalRotationKeepsOneOlderFile) {
    // A limit of 1 KiB: the first 600 bytes stay below 1024 and leave a single file.
    g_daemon.internal_log_size_kb = 1;
    LogEntry* e = entry("main");
    e->file = gen_outfd(e);
    ASSERT_NE(e->file, nullptr);
    write(e, std::string(600, 'a'));
    EXPECT_EQ(shapes(), (std::vector<std::string>{"0-main-T.log"}));
    write(e, std::string(600, 'b'));  /* 1200 >= 1024: rotate */
    EXPECT_EQ(shapes(), (std::vector<std::string>{"0-main-T.log", "1-main-T.log"}));
    // The count belongs to the current file, so it starts again with the new one.
    EXPECT_EQ(e->written, 0);
    // These 1100 bytes pass the limit by themselves. The file goes to number 1 whole, pushing out
    // the one with the a's and b's, and the d's land in a fresh number 0. A write is not split at
    // the limit, so a file may exceed it.
    write(e, std::string(1100, 'c'));
    write(e, std::string(10, 'd'));
    EXPECT_EQ(shapes(), (std::vector<std::string>{"0-main-T.log", "1-main-T.log"}));
    /* The older file is the one just filled; the first one is gone. */
    for (const auto& n : list(dir())) {
        if (n[0] == '1') {
            EXPECT_EQ(get(dir() + "/" + n), std::string(1100, 'c'));
        } else {
            EXPECT_EQ(get(dir() + "/" + n), std::string(10, 'd'));
        }
    }
}

TEST_F(TabuloFiles, ExternalRotationKeepsNineOlderFiles) {
    use_root("/mnt/ext/tabulo");
    LogEntry* e = entry("main");
    e->file = gen_outfd(e);
    /* Ten rotations: the eleventh file is now current. */
    for (int i = 0; i < 10; i++) {
        write(e, "file " + std::to_string(i));
        // Rotates by hand, since these short texts come nowhere near the size limit. After the
        // loop, file i has number 10 - i: file 9 is 1, file 1 is 9, and file 0 would be 10, which
        // is one too many.
        rotatelogs(9, e);
    }
    std::vector<std::string> expect;
    for (int n = 0; n <= 9; n++) expect.push_back(std::to_string(n) + "-main-T.log");
    EXPECT_EQ(shapes(), expect);
    /* Opening the eleventh file removed the oldest ("file 0"); 9 holds "file 1". */
    for (const auto& n : list(dir())) {
        // The first digit identifies a file because the names checked above go no higher than 9; a
        // 10 would look like a 1 here.
        if (n[0] == '9') {
            EXPECT_EQ(get(dir() + "/" + n), "file 1");
        } else if (n[0] == '1') {
            EXPECT_EQ(get(dir() + "/" + n), "file 9");
        }
    }
    /* On the card the limit is 256 MiB, not the internal size. */
    g_daemon.internal_log_size_kb = 1;
    // 256 * 1024 * 1024 = 268435456.
    EXPECT_EQ(rotate_limit_bytes(), 268435456LL);
}

TEST_F(TabuloFiles, RestartAppendsToTheCurrentFileAndCountsItsSize) {
    put(dir() + "/0-main-01-00-00.log", std::string(100, 'x'));
    LogEntry* e = entry("main");
    e->file = gen_outfd(e);
    // Counting starts at the 100 bytes already there; from 0, the file could outgrow its limit by
    // whatever it held before the restart.
    EXPECT_EQ(e->written, 100);
    write(e, "more");
    EXPECT_EQ(e->written, 104);
    EXPECT_EQ(get(dir() + "/0-main-01-00-00.log"), std::string(100, 'x') + "more");
}

TEST_F(TabuloFiles, TwoCurrentFilesRotateTogether) {
    put(dir() + "/0-main-01-00-00.log", "one");
    put(dir() + "/0-main-02-00-00.log", "two");
    LogEntry* e = entry("main");
    char path[768];
    gen_logfile(path, sizeof path, e);
    std::string first;
    // Directory order is up to the file system, so the expected file is looked up instead of being
    // written down.
    for (const auto& n : dir_order(dir()))
        if (first.empty() && n.rfind("0-main", 0) == 0) first = n;
    // The path of an existing file has one leading slash, not the two of a new file.
    EXPECT_EQ(std::string(path), dir() + "/" + first);

    e->file = gen_outfd(e);
    rotatelogs(1, e);
    auto after = list(dir());
    EXPECT_TRUE(std::find(after.begin(), after.end(), "1-main-01-00-00.log") != after.end());
    EXPECT_TRUE(std::find(after.begin(), after.end(), "1-main-02-00-00.log") != after.end());
    // Both former current files share number 1 and keep their times; the third file is the new
    // number 0.
    EXPECT_EQ(after.size(), 3u);
    // Keeping one older generation now removes both number 1 files, not just one of them.
    rotatelogs(1, e);
    EXPECT_EQ(shapes(), (std::vector<std::string>{"0-main-T.log", "1-main-T.log"}));
    after = list(dir());
    EXPECT_TRUE(std::find(after.begin(), after.end(), "1-main-01-00-00.log") == after.end());
    EXPECT_TRUE(std::find(after.begin(), after.end(), "1-main-02-00-00.log") == after.end());
}

// "kernel" is also the start of "kernel2", so the base has to match up to the dash that follows
// it. A plain prefix match would append to the other stream's file and, on rotating, renumber or
// delete its files.
TEST_F(TabuloFiles, RotationLeavesStreamsWhoseNameExtendsTheBaseAlone) {
    put(dir("kernel") + "/0-kernel2-01-00-00.log", "other stream");
    put(dir("kernel") + "/1-kernel2-00-00-00.log", "other older");
    LogEntry* e = entry("kernel", "kernel");
    e->file = gen_outfd(e);
    EXPECT_EQ(e->written, 0) << "must not append to kernel2's file";
    rotatelogs(1, e);
    rotatelogs(1, e);
    EXPECT_EQ(get(dir("kernel") + "/0-kernel2-01-00-00.log"), "other stream");
    EXPECT_EQ(get(dir("kernel") + "/1-kernel2-00-00-00.log"), "other older");
}

TEST_F(TabuloFiles, FailedWriteKeepsTheTextForTheNextAttempt) {
    LogEntry* e = entry("main");
    /* A stream whose writes fail, as on a full card. */
    e->file = fopen("/dev/full", "w");
    ASSERT_NE(e->file, nullptr);
    // Without a stdio buffer the bytes go straight to the device, so the failure shows at the
    // write. The call has to come before other use of the file.
    setvbuf(e->file, nullptr, _IONBF, 0);
    // Returns 0 although the device takes nothing: the text is held in pending, and the failure
    // first shows in stream_flush.
    ASSERT_EQ(stream_write(e, "kept\n", 5), 0);
    EXPECT_NE(stream_flush(e), 0);
    EXPECT_EQ(e->pending, "kept\n") << "a refused write keeps its text";
    /* Space again (here: a working file): the text goes out, nothing was
     * lost, so no marker. */
    fclose(e->file);
    e->file = gen_outfd(e);
    ASSERT_NE(e->file, nullptr);
    EXPECT_EQ(stream_flush(e), 0);
    auto files = list(dir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(get(dir() + "/" + files[0]), "kept\n");
    EXPECT_EQ(e->written, 5);
}

TEST_F(TabuloFiles, OutputFileHasTheLargeBuffer) {
    LogEntry* e = entry("main");
    e->file = gen_outfd(e);
    // 60000 bytes stay under 65536 but would overflow a buffer of a few KiB, and part of them
    // would then show up in the file early.
    std::string text(60000, 'q');
    ASSERT_EQ(stream_write(e, text.data(), text.size()), 0);
    /* Nothing reaches the file before a flush: the 64 KiB buffer holds it. */
    auto files = list(dir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(get(dir() + "/" + files[0]).size(), 0u);
    g_daemon.state = STATE_ENABLED;
    flush_streams();
    EXPECT_EQ(get(dir() + "/" + files[0]).size(), 60000u);
}

TEST_F(TabuloFiles, EndingTheProcessKeepsBufferedText) {
    LogEntry* e = entry("main");
    e->file = gen_outfd(e);
    ASSERT_EQ(stream_write(e, "buffered\n", 9), 0);
    // The child exits through tabulo_exit and writes out its own copy of the buffer. The parent
    // has not flushed, so the text found below comes from the child.
    EXPECT_EXIT(tabulo_exit(), ::testing::ExitedWithCode(0), "");
    auto files = list(dir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(get(dir() + "/" + files[0]), "buffered\n");
}

TEST_F(TabuloFiles, CopyAndWriteAll) {
    put("/system/etc/src.txt", std::string(10000, 'z'));
    EXPECT_EQ(cp_file("/system/etc/src.txt", "/data/local/tmp/dst.txt"), 0);
    EXPECT_EQ(get("/data/local/tmp/dst.txt"), std::string(10000, 'z'));
    // A missing source is noticed before the destination is created, so no empty file is left
    // behind.
    EXPECT_EQ(cp_file("/system/etc/missing", "/data/local/tmp/dst2.txt"), -1);
    EXPECT_FALSE(exists("/data/local/tmp/dst2.txt"));

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(write_all(p[1], "abc", 3), 3);
    EXPECT_EQ(write_all(-1, "abc", 3), -1);
    // A length of 0 is reported as -1, not as 0 bytes written.
    EXPECT_EQ(write_all(p[1], "abc", 0), -1);
    // Four zeroed bytes leave a terminator behind the three that are read.
    char buf[4] = {};
    EXPECT_EQ(read(p[0], buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    close(p[0]);
    // Without this, writing to the pipe whose read end is closed would kill the test process by
    // signal instead of returning an error.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_LT(write_all(p[1], "abc", 3), 0) << "a reader-less pipe fails";
    close(p[1]);
}

}  // namespace
