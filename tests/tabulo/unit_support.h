/* A temporary handset root for tests of tabulo's parts in one process. */
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"

/* Gives a test its own empty directory tree that stands in for the handset's file system, and
   removes it afterwards. SetUp names the tree in HANDSET_ROOT and resets the daemon's state; the
   helpers take absolute handset paths and map them into the tree through host. Tests prepare files
   with put and read results with get, exists, list and prop. */
class TabuloRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tabulo-unit-XXXXXX";
        /* mkdtemp replaces the X characters in place, so tmpl holds the real path only after this
           call. */
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        setenv("HANDSET_ROOT", root.c_str(), 1);
        /* Pauses of the daemon (retry waits) run a thousand times faster. */
        setenv("HANDSET_TIME_SCALE", "1000", 1);
        for (const char* d : {"/sdcard", "/data/local/tmp", "/data/system/dropbox", "/system/etc",
                              "/system/bin", "/dev/__properties__", "/proc", "/mnt/ext"})
            std::filesystem::create_directories(host(d));
        /* With no mask, files and directories get exactly the modes asked for, whatever the
           caller's shell had set. */
        umask(0);
        tabulo_reset_state();
    }
    void TearDown() override {
        tabulo_reset_state();
        std::error_code ec;
        /* The error_code form keeps a failed removal from throwing out of TearDown. */
        std::filesystem::remove_all(root, ec);
        unsetenv("HANDSET_ROOT");
    }

    std::string host(const std::string& abs) const { return root + abs; }
    /* Creates missing parent directories and replaces a file that already exists. */
    void put(const std::string& abs, const std::string& text) const {
        std::filesystem::create_directories(std::filesystem::path(host(abs)).parent_path());
        std::ofstream(host(abs), std::ios::binary) << text;
    }
    /* A missing file reads as an empty string; use exists to tell the two apart. */
    std::string get(const std::string& abs) const {
        std::ifstream in(host(abs), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool exists(const std::string& abs) const {
        struct stat st;
        /* lstat looks at the link itself, so a dangling link still counts as existing. */
        return ::lstat(host(abs).c_str(), &st) == 0;
    }
    /* Names in directory order, as the daemon meets them, without "." and "..". */
    std::vector<std::string> dir_order(const std::string& abs) const {
        std::vector<std::string> names;
        if (DIR* d = opendir(host(abs).c_str())) {
            while (struct dirent* de = readdir(d))
                if (strcmp(de->d_name, ".") && strcmp(de->d_name, ".."))
                    names.push_back(de->d_name);
            closedir(d);
        }
        return names;
    }
    /* The same names, sorted. */
    std::vector<std::string> list(const std::string& abs) const {
        std::vector<std::string> names = dir_order(abs);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string prop(const char* name) const {
        char value[hw::PROP_VALUE_MAX];
        hw::property_get(name, value, "<unset>");
        return value;
    }

    std::string root;
};
