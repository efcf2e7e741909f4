/* seam_links_test.cpp -- links planted in the handset tree never lead out of
 * it, and stored files are never a FIFO or a directory. */
#include "platform/hw.h"
#include "tests/platform/temproot.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using seamtest::TempRoot;

/* A directory outside the root that nothing may write into. */
struct Outside {
    Outside() {
        const char* tmp = getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : P_tmpdir) + "/outside.XXXXXX";
        char buf[512];
        snprintf(buf, sizeof buf, "%s", t.c_str());
        dir = mkdtemp(buf) ? buf : "";
    }
    ~Outside() { simtest::remove_tree(dir); }
    bool empty() const {
        DIR* d = ::opendir(dir.c_str());
        if (!d) return true;
        int n = 0;
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) n++;
        closedir(d);
        return n == 0;
    }
    std::string dir;
};

TEST(SeamLinks, PlantedLinksResolveInsideTheRoot) {
    TempRoot root;
    Outside out;
    root.mkdirs("/sdcard");
    root.mkdirs("/data/local/tmp");
    root.mkdirs("/data/real");
    struct Case {
        const char* link;     /* handset path of the planted link */
        std::string target;   /* what it points to */
        const char* write;    /* handset path written through it */
        const char* lands;    /* where the write must land, handset path */
    } cases[] = {
        /* an absolute host path: starts again at the root */
        {"/sdcard/tabulo", out.dir, "/sdcard/tabulo/a.log", nullptr},
        /* climbing with "..": stops at the root */
        {"/data/local/tmp/tabulo", "../../../../../../../../..", "/data/local/tmp/tabulo/b", "/b"},
        /* a whole top-level directory */
        {"/productinfo", out.dir + "/pi", "/productinfo/benchtest.db", nullptr},
        /* a link to a link inside the tree */
        {"/data/misc", "/data/real", "/data/misc/magd_set.txt", "/data/real/magd_set.txt"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(symlink(c.target.c_str(), root.host(c.link).c_str()), 0) << c.link;
        std::string lands = c.lands ? c.lands : c.target + (c.write + strlen(c.link));
        root.mkdirs(lands.substr(0, lands.rfind('/')));
        FILE* f = hw::fopen(c.write, "w");
        ASSERT_NE(f, nullptr) << c.write << ": " << strerror(errno);
        fputs("x", f);
        fclose(f);
        EXPECT_EQ(hw::path(c.write), root.host(lands)) << c.write;
        EXPECT_EQ(root.read(lands), "x") << c.write;
        /* Commands are built from hw::path too: a resolved path passed on
         * resolves the same again. */
        EXPECT_EQ(hw::path(hw::path(c.write)), root.host(lands)) << c.write;
    }
    EXPECT_TRUE(out.empty()) << "a write left the root through a planted link";
}

TEST(SeamLinks, FinalLinkItselfForLstatUnlinkAndRename) {
    TempRoot root;
    Outside out;
    root.mkdirs("/data");
    std::string victim = out.dir + "/keep";
    FILE* f = ::fopen(victim.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(symlink(victim.c_str(), root.host("/data/l").c_str()), 0);
    struct stat st;
    ASSERT_EQ(hw::lstat("/data/l", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(hw::stat("/data/l", &st), 0);   /* ROOT/<outside path> does not exist */
    ASSERT_EQ(hw::rename("/data/l", "/data/m"), 0);
    ASSERT_EQ(hw::unlink("/data/m"), 0);
    EXPECT_EQ(::access(victim.c_str(), F_OK), 0);
}

TEST(SeamLinks, LinkLoopFails) {
    TempRoot root;
    root.mkdirs("/data");
    ASSERT_EQ(symlink("/data/b", root.host("/data/a").c_str()), 0);
    ASSERT_EQ(symlink("/data/a", root.host("/data/b").c_str()), 0);
    EXPECT_EQ(hw::fopen("/data/a/x", "w"), nullptr);
    EXPECT_EQ(hw::open("/data/a", O_RDONLY), -1);
}

TEST(SeamStoredFiles, OnlyRegularFilesAndNeverBlocking) {
    TempRoot root;
    root.mkdirs("/data/misc");
    root.mkdirs("/data/dir");
    root.write("/data/file", "hello");
    ASSERT_EQ(mkfifo(root.host("/data/fifo").c_str(), 0600), 0);
    struct Case {
        const char* path;
        const char* mode;
        int err;   /* 0: opens */
    } cases[] = {
        {"/data/file", "r", 0},     {"/data/file", "r+", 0},   {"/data/new", "w", 0},
        {"/data/fifo", "r", EINVAL}, {"/data/fifo", "w", ENXIO}, {"/data/fifo", "a", ENXIO},
        {"/data/fifo", "r+", EINVAL}, {"/data/dir", "r", EISDIR}, {"/data/none", "r", ENOENT},
    };
    for (const auto& c : cases) {
        errno = 0;
        FILE* f = hw::fopen_regular(c.path, c.mode);
        if (c.err == 0) {
            ASSERT_NE(f, nullptr) << c.path << " " << c.mode << ": " << strerror(errno);
            EXPECT_EQ(fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0) << c.path;
            EXPECT_EQ(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.path;
            fclose(f);
        } else {
            EXPECT_EQ(f, nullptr) << c.path << " " << c.mode;
            EXPECT_EQ(errno, c.err) << c.path << " " << c.mode;
        }
    }
    /* "w" truncates only a regular file. */
    root.write("/data/file", "hello");
    FILE* f = hw::fopen_regular("/data/file", "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(root.read("/data/file"), "");
}

}  // namespace
