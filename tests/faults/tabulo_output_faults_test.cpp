/* tabulo_output_faults_test.cpp -- a full card and a file that cannot be
 * opened: text waits in the stream's own buffer, what is given up is counted
 * and announced, and one bad entry never holds up another. */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <stdio.h>

#include <regex>

#include "tests/tabulo/unit_support.h"

namespace {

class TabuloOutputFaults : public TabuloRoot {
  protected:
    void SetUp() override {
        TabuloRoot::SetUp();
        g_daemon.current_logpath = INTERNAL_LOGPATH;
        g_daemon.internal_log_size_kb = 1 << 20;   /* no rotation in the way */
        snprintf(g_daemon.log_dir_name, sizeof g_daemon.log_dir_name, "2026-12-20-08-15-02");
        std::filesystem::create_directories(host(std::string(INTERNAL_LOGPATH) + "/2026-12-20-08-15-02"));
    }
    LogEntry* entry(const std::string& name) {
        auto* e = new LogEntry;
        e->kind = ENTRY_STREAM;
        e->name = e->base = name;
        e->subdir = "android";
        e->next = g_daemon.stream_list;
        g_daemon.stream_list = e;
        return e;
    }
    std::string dir() const {
        return std::string(INTERNAL_LOGPATH) + "/" + g_daemon.log_dir_name + "/android";
    }
    int flush(LogEntry* e) {
        pthread_mutex_lock(&e->file_lock);
        int rc = stream_flush(e);
        pthread_mutex_unlock(&e->file_lock);
        return rc;
    }
};

TEST_F(TabuloOutputFaults, FullCardKeepsTextThenAnnouncesWhatWasLost) {
    LogEntry* e = entry("main");
    e->file = fopen("/dev/full", "w");
    ASSERT_NE(e->file, nullptr);
    setvbuf(e->file, nullptr, _IONBF, 0);
    /* Far more than the stream may hold while the card refuses it. */
    long long accepted = 0;
    int refused = 0;
    char line[64];
    for (int i = 0; i < 40000; i++) {
        int n = snprintf(line, sizeof line, "record %06d of the main log\n", i);
        if (stream_write(e, line, (size_t)n) != 0) refused++;
        accepted += n;
    }
    EXPECT_GT(refused, 0) << "giving text up must be reported";
    ASSERT_GT(e->lost, 0);
    EXPECT_LE(e->pending.size(), STREAM_PENDING_MAX);
    EXPECT_EQ(accepted - e->lost, (long long)e->pending.size());
    EXPECT_EQ(e->written, (int)e->pending.size()) << "lost bytes are not counted as written";

    /* Space again: the next write begins with the marker and the count, then
     * the text that was kept, from a line start, in order. */
    long long lost = e->lost;
    fclose(e->file);
    e->file = gen_outfd(e);
    ASSERT_NE(e->file, nullptr);
    ASSERT_EQ(flush(e), 0);
    auto files = list(dir());
    ASSERT_EQ(files.size(), 1u);
    std::string text = get(dir() + "/" + files[0]);
    std::string marker = "\n## APMessageLost, retry ##\n## " + std::to_string(lost) + " bytes lost ##\n";
    ASSERT_EQ(text.compare(0, marker.size(), marker), 0) << text.substr(0, 200);
    std::string kept = text.substr(marker.size());
    EXPECT_TRUE(std::regex_search(kept.substr(0, 40), std::regex("^record [0-9]{6} of the main log\n")));
    EXPECT_EQ(kept.substr(kept.size() - 30), "record 039999 of the main log\n");
    EXPECT_EQ((long long)kept.size(), accepted - lost);
    EXPECT_EQ(e->lost, 0);
}

/* A full card does not make the stream rotate away its older files while
 * nothing can be written. */
TEST_F(TabuloOutputFaults, FullCardDoesNotRotateOlderFilesAway) {
    g_daemon.internal_log_size_kb = 1;
    put(dir() + "/1-main-00-00-00.log", "older file");
    LogEntry* e = entry("main");
    e->file = fopen("/dev/full", "w");
    ASSERT_NE(e->file, nullptr);
    setvbuf(e->file, nullptr, _IONBF, 0);
    std::string line(99, 'z');
    line += "\n";
    for (int i = 0; i < 2000; i++) stream_write(e, line.data(), line.size());
    EXPECT_EQ(get(dir() + "/1-main-00-00-00.log"), "older file");
    EXPECT_EQ(list(dir()).size(), 1u);
}

/* An entry whose file cannot be opened (a name too long for the file system)
 * costs its own retries, on its own schedule, and nobody waits for them. */
TEST_F(TabuloOutputFaults, UnopenableFileNeverStallsTheWriter) {
    /* Real time here: a pause of the writer must show as one. */
    setenv("HANDSET_TIME_SCALE", "1", 1);
    LogEntry* bad = entry(std::string(300, 'm'));
    LogEntry* good = entry("system");
    good->file = gen_outfd(good);
    ASSERT_NE(good->file, nullptr);
    int64_t start = hw::monotonic_ms();
    for (int i = 0; i < 5; i++) {
        stream_write(bad, "lost line\n", 10);
        flush(bad);
        ASSERT_EQ(stream_write(good, "kept line\n", 10), 0);
    }
    EXPECT_LT(hw::monotonic_ms() - start, 1000) << "writers paused for the bad entry's retries";
    EXPECT_EQ(flush(good), 0);
    EXPECT_GT(bad->file_retry_ms, hw::monotonic_ms()) << "the next attempt is scheduled";
    EXPECT_EQ(bad->pending.size(), 50u) << "its text waits for the file";
    for (const auto& n : list(dir()))
        if (n.find("system") != std::string::npos) {
            EXPECT_EQ(get(dir() + "/" + n).size(), 50u);
        }
}

/* SIGKILL at random moments of rotations: after the restart's repair the
 * older files are numbered 1, 2, 3, ... without a gap or a double, and in
 * age order. */
TEST_F(TabuloOutputFaults, KilledRotationIsRepairedAtStart) {
    g_daemon.current_logpath = "/mnt/ext/tabulo";   /* keeps nine older files */
    std::filesystem::create_directories(host(std::string("/mnt/ext/tabulo/") + g_daemon.log_dir_name));
    std::string d = std::string("/mnt/ext/tabulo/") + g_daemon.log_dir_name + "/android";
    srand(99);
    int next = 0;   /* the child's first file number */
    for (int run = 0; run < 25; run++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            LogEntry* e = entry("main");
            char dir[512];
            repair_numbering(e, gen_logpath(dir, sizeof dir, e));
            e->file = gen_outfd(e);
            for (int i = next;; i++) {
                char text[32];
                int n = snprintf(text, sizeof text, "%08d\n", i);
                stream_write(e, text, (size_t)n);
                rotatelogs(9, e);
            }
        }
        struct timespec ts = {0, (long)(rand() % 3000) * 1000};
        nanosleep(&ts, nullptr);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        next += 100000;
        /* The restart. */
        LogEntry* e = entry("main");
        char dir[512];
        repair_numbering(e, gen_logpath(dir, sizeof dir, e));
        std::vector<int> numbers;
        std::vector<std::string> contents;
        for (const auto& n : list(d)) {
            if (n[0] == '0') continue;
            numbers.push_back(n[0] - '0');
            contents.push_back(get(d + "/" + n));
        }
        for (size_t i = 0; i < numbers.size(); i++) {
            ASSERT_EQ(numbers[i], (int)i + 1) << "run " << run;
            if (i > 0 && !contents[i].empty() && !contents[i - 1].empty()) {
                ASSERT_LT(contents[i], contents[i - 1]) << "run " << run << ": file " << numbers[i]
                                                        << " is not older than the one before";
            }
        }
        ASSERT_LE(numbers.size(), 9u);
    }
}

/* Start-ups that failed on every start, for ever (init restarts tabulo). */
class TabuloStartFaults : public TabuloRoot {};

TEST_F(TabuloStartFaults, OnlyDirectoriesAreReusedAsTheDatedDirectory) {
    put(std::string(INTERNAL_LOGPATH) + "/20junk", "a stray file");
    g_daemon.current_logpath = INTERNAL_LOGPATH;
    g_daemon.step = 1;   /* a restart: the dated directory is reused */
    handle_top_logdir();
    EXPECT_STRNE(g_daemon.log_dir_name, "20junk");
    struct stat st;
    ASSERT_EQ(hw::lstat((std::string(INTERNAL_LOGPATH) + "/" + g_daemon.log_dir_name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(TabuloStartFaults, MissingCardDirectoryIsMade) {
    g_daemon.current_logpath = "/mnt/card0/tabulo";   /* /mnt/card0 is missing */
    g_daemon.step = 2;
    EXPECT_EXIT(
        {
            handle_top_logdir();
            struct stat st;
            exit(hw::stat("/mnt/card0/tabulo", &st) == 0 && S_ISDIR(st.st_mode) ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_F(TabuloStartFaults, RepeatedSetupFailureFallsBackToInternalStorage) {
    struct Case {
        const char* tries;       /* failed start-ups so far */
        bool internal;           /* this start uses internal storage */
        const char* after;
    } cases[] = {{"0", false, "1"}, {"1", false, "2"}, {"2", true, "3"}, {"7", true, "8"}};
    for (const auto& c : cases) {
        ASSERT_EQ(hw::property_set(SETUP_TRIES_PROP, c.tries), 0);
        g_daemon.current_logpath = "/mnt/ext/tabulo";
        apply_setup_fallback();
        EXPECT_EQ(is_internal(g_daemon.current_logpath), c.internal) << c.tries;
        EXPECT_EQ(prop(SETUP_TRIES_PROP), c.after) << c.tries;
    }
    setup_done();
    EXPECT_EQ(prop(SETUP_TRIES_PROP), "0");
}

}  // namespace
