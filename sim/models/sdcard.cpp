/* sdcard.cpp -- the memory card: its partitions, its own file system, the
 * mount and umount tools and the test file's faults.
 *
 * "/dev/block/mmcblk1p1" and "/dev/block/mmcblk1p4" are served nodes; the one
 * the scenario names (sdcard.partition) opens, the other fails with ENXIO, as
 * does every partition with no card. `mount -t TYPE DEV DIR` and `umount DIR`
 * ask the server, which keeps the mount state (`handsim sdcard --root DIR`
 * prints it and the mount history).
 *
 * The card's files live in their own directory, DIR/.handsim/card. "/sdcard"
 * is a directory of the internal storage like any other: while the card is not
 * mounted there, what programs write to /sdcard lands on internal storage and
 * the card stays as it was. Mounting swaps the card's directory with the mount
 * point (one atomic exchange of the two names), so the mount point shows the
 * card and what it covered waits in DIR/.handsim/card; unmounting swaps them
 * back. Descriptors opened before keep the files they opened, as across a
 * real mount. The mount is listed in the tree's /proc/mounts, and in
 * DIR/.handsim/mounts for the platform seam, whose statfs then answers with
 * the card's size (sdcard.fs.total_kb, sdcard.fs.free_kb, sdcard.fs.fails)
 * for paths under the mount point; without the mount, statfs of /sdcard is
 * the internal storage's (statfs./sdcard.* values). A server that stopped
 * with the card mounted unmounts it when it starts again
 * (DIR/.handsim/card.mounted names the mount point meanwhile).
 *
 * Mounting the card on /sdcard applies sdcard.fault to "/sdcard/test.txt":
 * readonly makes creating it fail (EROFS), corrupt gives back what was
 * written with its first byte changed.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/device.h"

SIM_SETTING("sdcard.partition", "enum p1|p4|none", "p1", "the card's partition that opens (none: no card)");
SIM_SETTING("sdcard.fault", "enum none|readonly|corrupt", "none", "the card's test file on mount: creating fails, or reads back changed");
SIM_SETTING("sdcard.fs.total_kb", "int 0..4294967295", "8000000", "size of the card's file system, KiB (statfs while it is mounted)");
SIM_SETTING("sdcard.fs.free_kb", "int 0..4294967295", "7000000", "free space on the card, KiB");
SIM_SETTING("sdcard.fs.fails", "bool", "0", "statfs of the mounted card fails (EIO)");

namespace {

constexpr const char* kTestFile = "/sdcard/test.txt";
constexpr const char* kMountPoint = "/sdcard";
constexpr const char* kCardDir = "/.handsim/card";          /* the card's files while unmounted */
constexpr const char* kMountedFile = "/.handsim/card.mounted";
constexpr const char* kParkedTestFile = "/.handsim/card.faulty-test-file";   /* the served test file, unused */
constexpr const char* kSeamMounts = "/.handsim/mounts";      /* "DIR sdcard.fs": statfs of DIR is the card's */
constexpr const char* kProcMounts = "/proc/mounts";

struct CardState {
    std::string mounted_dev, mounted_dir;   /* empty: nothing mounted */
    std::vector<std::string> history;       /* "mount DEV DIR", "umount DIR" */
};

class Partition : public sim::Device {
  public:
    Partition(sim::Server& s, std::string name) : server_(s), name_(std::move(name)) {}
    void opened(sim::Client& c) override {
        if (server_.scenario().get("sdcard.partition", "p1") != name_) c.refuse(ENXIO);
    }

  private:
    sim::Server& server_;
    std::string name_;
};

/* The test file on a faulty card. */
class FaultyFile : public sim::Device {
  public:
    explicit FaultyFile(bool readonly) : readonly_(readonly) {}
    void opened(sim::Client& c) override {
        if (readonly_) c.refuse(EROFS);
    }
    void written(sim::Client& c, const uint8_t* data, size_t size) override {
        std::vector<uint8_t> back(data, data + size);
        if (!back.empty()) back[0] ^= 0x5a;
        c.send(back);
    }

  private:
    bool readonly_;
};

bool is_socket(const std::string& host) {
    struct stat st;
    return ::lstat(host.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

/* Swaps the names a and b (host paths, both directories) in one step. */
bool exchange(const std::string& a, const std::string& b) {
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    /* A file system without the exchange: three renames. */
    std::string aside = a + ".swap";
    if (::rename(a.c_str(), aside.c_str()) != 0) return false;
    if (::rename(b.c_str(), a.c_str()) != 0) {
        ::rename(aside.c_str(), a.c_str());
        return false;
    }
    return ::rename(aside.c_str(), b.c_str()) == 0;
}

bool is_dir(const std::string& host) {
    struct stat st;
    return ::lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* True when the handset path dir names a directory of the tree itself:
 * absolute, not the root, no "." or ".." component, and no component a link
 * (which could lead the exchange out of the root). */
bool tree_dir(sim::Server& server, const std::string& dir) {
    if (dir.size() < 2 || dir[0] != '/' || dir.back() == '/') return false;
    for (size_t at = 1; at <= dir.size();) {
        size_t end = dir.find('/', at);
        if (end == std::string::npos) end = dir.size();
        std::string part = dir.substr(at, end - at);
        if (part.empty() || part == "." || part == ".." || part == ".handsim") return false;
        if (!is_dir(server.path(dir.substr(0, end)))) return false;
        at = end + 1;
    }
    return true;
}

/* The tree's /proc/mounts with the card's line for dir added (dev given)
 * or taken out (dev empty); the other lines stay as they are. */
void update_proc_mounts(sim::Server& server, const std::string& dev, const std::string& dir) {
    std::istringstream text(server.read_file(kProcMounts));
    std::string out;
    for (std::string line; std::getline(text, line);) {
        size_t sp = line.find(' ');
        bool card = sp != std::string::npos && line.compare(sp + 1, dir.size() + 1, dir + " ") == 0 &&
                    line.compare(0, 18, "/dev/block/mmcblk1") == 0;
        if (!card && !line.empty()) out += line + "\n";
    }
    if (!dev.empty()) out += dev + " " + dir + " vfat rw,relatime,fmask=0000,dmask=0000 0 0\n";
    server.write_file(kProcMounts, out);
}

/* Unmounts what a server before this one left mounted. */
void restore(sim::Server& server) {
    std::string dir = server.read_file(kMountedFile);
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
    if (dir.empty()) return;
    if (tree_dir(server, dir)) exchange(server.path(dir), server.path(kCardDir));
    update_proc_mounts(server, "", dir);
    ::unlink(server.path(kMountedFile).c_str());
    ::unlink(server.path(kSeamMounts).c_str());
}

std::string check_sdcard(const std::vector<std::string>& args) {
    if (args.empty() || (args.size() == 1 && args[0] == "state")) return "";
    if (args[0] == "mount" && args.size() == 3) return "";
    if (args[0] == "umount" && args.size() == 2) return "";
    return "sdcard: wants [state], mount DEV DIR or umount DIR";
}

}  // namespace

SIM_VERB_USAGE(sdcard, "sdcard --root DIR           the card's mount state and mount history");
SIM_VERB_CHECK(sdcard, check_sdcard);

SIM_MODEL(sdcard) {
    auto& st = server.make<CardState>();
    /* An 8 GB card (7812 MB as the programs count), most of it free, unless
     * the scenario says otherwise; the internal storage under it is smaller
     * (2929 MB), so that a program measuring the wrong one shows it. */
    server.scenario().declare("sdcard.fs.total_kb", "8000000");
    server.scenario().declare("sdcard.fs.free_kb", "7000000");
    server.scenario().declare("statfs./sdcard.total_kb", "3000000");
    server.scenario().declare("statfs./sdcard.free_kb", "2500000");
    restore(server);
    if (!is_dir(server.path(kCardDir))) {
        ::mkdir(server.path(kCardDir).c_str(), 0777);
        ::chmod(server.path(kCardDir).c_str(), 0777);   /* vfat: everyone writes */
    }
    if (::access(server.path(kProcMounts).c_str(), F_OK) != 0)
        server.write_file(kProcMounts, "rootfs / rootfs ro,relatime 0 0\n"
                                       "/dev/block/mmcblk0p20 /data ext4 rw,nosuid,nodev,relatime 0 0\n");
    server.add_device("/dev/block/mmcblk1p1", std::make_unique<Partition>(server, "p1"));
    server.add_device("/dev/block/mmcblk1p4", std::make_unique<Partition>(server, "p4"));

    server.add_verb("sdcard", [&server, &st](std::shared_ptr<sim::VerbCall> call) {
        const auto& a = call->args();
        std::string err = check_sdcard(a);
        if (!err.empty()) return call->reply(2, err + "\n");
        if (a.empty() || a[0] == "state") {
            std::string out = "mounted " + (st.mounted_dev.empty() ? "none" : st.mounted_dev + " " + st.mounted_dir) + "\n";
            for (auto& h : st.history) out += h + "\n";
            return call->reply(0, out);
        }
        if (a[0] == "mount") {
            st.history.push_back("mount " + a[1] + " " + a[2]);
            std::string part = server.scenario().get("sdcard.partition", "p1");
            if (a[1] != "/dev/block/mmcblk1" + part)
                return call->reply(1, "mount: " + a[1] + ": No such device or address\n");
            if (!st.mounted_dev.empty()) return call->reply(1, "mount: " + a[2] + ": Device or resource busy\n");
            const std::string& dir = a[2];
            if (!tree_dir(server, dir)) return call->reply(1, "mount: " + dir + ": No such file or directory\n");
            if (!exchange(server.path(dir), server.path(kCardDir)))
                return call->reply(1, "mount: " + dir + ": " + strerror(errno) + "\n");
            st.mounted_dev = a[1];
            st.mounted_dir = dir;
            server.write_file(kMountedFile, dir + "\n");
            server.write_file(kSeamMounts, dir + " sdcard.fs\n");
            update_proc_mounts(server, a[1], dir);
            if (dir == kMountPoint) {
                std::string fault = server.scenario().get("sdcard.fault", "none");
                /* The served test file, once made, stays bound: a healthy
                 * card parks it outside the tree, a faulty one brings it
                 * back (in place of the file a healthy mount left). */
                const std::string file = server.path(kTestFile), parked = server.path(kParkedTestFile);
                if (fault == "none") {
                    if (is_socket(file)) ::rename(file.c_str(), parked.c_str());
                } else {
                    if (!is_socket(file) && is_socket(parked)) {
                        ::unlink(file.c_str());
                        ::rename(parked.c_str(), file.c_str());
                    }
                    server.add_device(kTestFile, std::make_unique<FaultyFile>(fault == "readonly"));
                }
            }
            return call->reply(0);
        }
        st.history.push_back("umount " + a[1]);
        if (st.mounted_dev.empty() || st.mounted_dir != a[1])
            return call->reply(1, "umount: " + a[1] + ": not mounted\n");
        if (!exchange(server.path(st.mounted_dir), server.path(kCardDir)))
            return call->reply(1, "umount: " + a[1] + ": " + strerror(errno) + "\n");
        update_proc_mounts(server, "", st.mounted_dir);
        ::unlink(server.path(kMountedFile).c_str());
        ::unlink(server.path(kSeamMounts).c_str());
        st.mounted_dev.clear();
        st.mounted_dir.clear();
        call->reply(0);
    });
}

/* mount [-t TYPE] [-o OPTIONS] DEV DIR */
SIM_TOOL(mount) {
    std::vector<std::string> pos;
    for (int i = 1; i < argc; i++) {
        if ((strcmp(argv[i], "-t") == 0 || strcmp(argv[i], "-o") == 0) && i + 1 < argc) {
            i++;
            continue;
        }
        /* Programs pass resolved paths; the card knows handset paths. */
        std::string a = argv[i];
        if (a.compare(0, env.root.size() + 1, env.root + "/") == 0) a = a.substr(env.root.size());
        pos.push_back(a);
    }
    if (pos.size() != 2) {
        fprintf(stderr, "usage: mount [-t TYPE] [-o OPTIONS] DEVICE DIR\n");
        return 1;
    }
    std::string out;
    int rc = env.ctl({"sdcard", "mount", pos[0], pos[1]}, &out);
    if (rc != 0) fputs(out.empty() ? "mount: no simulator serving\n" : out.c_str(), stderr);
    return rc == 0 ? 0 : 255;
}

/* umount DIR */
SIM_TOOL(umount) {
    if (argc != 2) {
        fprintf(stderr, "usage: umount DIR\n");
        return 1;
    }
    std::string dir = argv[1];
    if (dir.compare(0, env.root.size() + 1, env.root + "/") == 0) dir = dir.substr(env.root.size());
    std::string out;
    int rc = env.ctl({"sdcard", "umount", dir}, &out);
    if (rc != 0) fputs(out.empty() ? "umount: no simulator serving\n" : out.c_str(), stderr);
    return rc == 0 ? 0 : 1;
}
