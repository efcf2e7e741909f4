/* Opening below a directory descriptor without following links: openat2 and
 * the component walk kept for older kernels answer alike. */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/hw.h"
#include "platform/hw_internal.h"
#include "tests/platform/temproot.h"

namespace {

using OpenFn = int (*)(int, const char*, int, mode_t);

class Beneath : public ::testing::TestWithParam<OpenFn> {};

TEST_P(Beneath, FollowsNoLinkAndNeverLeaves) {
    seamtest::TempRoot root;
    root.write("/top/a/file", "inside");
    root.write("/outside/file", "outside");
    root.mkdirs("/top/a/b");
    ASSERT_EQ(::symlink("/outside", root.host("/top/dirlink").c_str()), 0);   /* a handset path */
    ASSERT_EQ(::symlink("../../outside/file", root.host("/top/a/filelink").c_str()), 0);
    ASSERT_EQ(::symlink("/nowhere", root.host("/top/a/dangling").c_str()), 0);
    int top = hw::open_dir("/top");
    ASSERT_GE(top, 0);
    const int create = O_WRONLY | O_CREAT | O_EXCL;
    struct Case {
        const char* rel;
        int flags;
        int err;   /* 0: opens */
    } cases[] = {
        {"a/file", O_RDONLY, 0},
        {"./a//file", O_RDONLY, 0},
        {"a/b/new", create, 0},
        {"a/file", create, EEXIST},          /* never an existing file */
        {"a/filelink", O_RDONLY, ELOOP},     /* a link as the last part */
        {"a/filelink", O_WRONLY | O_TRUNC, ELOOP},
        {"a/dangling", create, EEXIST},      /* nothing is made where a link points */
        {"dirlink/file", O_RDONLY, ELOOP},   /* a link on the way */
        {"dirlink/new", create, ELOOP},
        {"../outside/file", O_RDONLY, EXDEV},
        {"a/../a/file", O_RDONLY, EXDEV},
        {"/outside/file", O_RDONLY, EXDEV},
        {"a/missing/new", create, ENOENT},
        {"a", O_RDONLY | O_DIRECTORY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        errno = 0;
        int fd = GetParam()(top, c.rel, c.flags, 0644);
        int err = errno;
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(fd >= 0 ? 0 : err, c.err) << strerror(err);
    }
    ::close(top);
    EXPECT_EQ(simtest::slurp(root.host("/outside/file")), "outside");
    EXPECT_NE(::access(root.host("/outside/new").c_str(), F_OK), 0);
    EXPECT_NE(::access(root.host("/nowhere").c_str(), F_OK), 0);

    /* The directory itself: a final link is refused unless asked for. */
    EXPECT_LT(hw::open_dir("/top/dirlink"), 0);
    int followed = hw::open_dir("/top/dirlink", /*follow_last=*/true);
    EXPECT_GE(followed, 0);
    if (followed >= 0) ::close(followed);
}

INSTANTIATE_TEST_SUITE_P(BothWays, Beneath,
                         ::testing::Values(&hw::open_beneath, &hw::detail::open_beneath_walk),
                         [](const auto& info) { return info.index == 0 ? "Kernel" : "Walk"; });

}  // namespace
