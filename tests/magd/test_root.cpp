/* test_root.cpp -- every magd test process runs on its own empty handset
 * root (mkdtemp), set before main so that the platform seam never resolves a
 * path on the host, and removed at exit. */
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

struct TestRoot {
    std::string dir;
    TestRoot()
    {
        char tmpl[] = "/tmp/magdtest.XXXXXX";
        if (mkdtemp(tmpl)) {
            dir = tmpl;
            setenv("HANDSET_ROOT", tmpl, 1);
            std::filesystem::create_directories(dir + "/data/misc");
            std::filesystem::create_directories(dir + "/system/vendor/etc");
        }
    }
    ~TestRoot()
    {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
};

TestRoot g_root;

}  // namespace
