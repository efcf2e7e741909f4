/* temproot.h -- a temporary HANDSET_ROOT for one test (set in the
 * environment while the object lives). */
#pragma once

#include "tests/support/simfixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace seamtest {

// Owns a temporary tree and points HANDSET_ROOT at it. The variable is shared by the process, so
// keep one object alive at a time: destroying either of two clears it for both.
class TempRoot {
  public:
    TempRoot() {
        root_ = simtest::make_temp_dir("hwroot.");
        setenv("HANDSET_ROOT", root_.c_str(), 1);
        mkdirs("/.handsim");
    }
    ~TempRoot() {
        unsetenv("HANDSET_ROOT");
        simtest::remove_tree(root_);
    }
    const std::string& path() const { return root_; }
    std::string host(const std::string& abs) const { return root_ + abs; }
    void mkdirs(const std::string& abs) const {
        std::string h = host(abs) + "/";
        // Each slash past the root ends one folder to make: "/a/b" creates a, then a/b, thanks to
        // the slash added at the end. Folders that already exist just make mkdir fail, which is
        // ignored.
        for (size_t i = root_.size() + 1; (i = h.find('/', i)) != std::string::npos; i++)
            ::mkdir(h.substr(0, i).c_str(), 0755);
    }
    void write(const std::string& abs, const std::string& text) const {
        mkdirs(abs.substr(0, abs.rfind('/')));
        FILE* f = fopen(host(abs).c_str(), "w");
        // A failed open is silent and shows up only when the test reads the file back.
        if (!f) return;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    std::string read(const std::string& abs) const { return simtest::slurp(host(abs)); }
    bool exists(const std::string& abs) const {
        struct stat st;
        // lstat does not follow links, so a dangling link still counts as existing.
        return ::lstat(host(abs).c_str(), &st) == 0;
    }

  private:
    std::string root_;
};

}  // namespace seamtest
