/* sdcard.cpp -- the memory card: its partitions, the mount and umount tools
 * and the test file's faults.
 *
 * "/dev/block/mmcblk1p1" and "/dev/block/mmcblk1p4" are served nodes; the one
 * the scenario names (sdcard.partition) opens, the other fails with ENXIO, as
 * does every partition with no card. `mount -t TYPE DEV DIR` and `umount DIR`
 * ask the server, which keeps the mount state (`handsim sdcard --root DIR`
 * prints it and the mount history). Mounting the card applies sdcard.fault to
 * "/sdcard/test.txt": readonly makes creating it fail (EROFS), corrupt gives
 * back what was written with its first byte changed. The card's size is the
 * statfs scenario value statfs./sdcard.total_kb (default 8000000 KiB, with
 * statfs./sdcard.free_kb 7000000).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/device.h"

SIM_SETTING("sdcard.partition", "enum p1|p4|none", "p1", "the card's partition that opens (none: no card)");
SIM_SETTING("sdcard.fault", "enum none|readonly|corrupt", "none", "the card's test file on mount: creating fails, or reads back changed");

namespace {

constexpr const char* kTestFile = "/sdcard/test.txt";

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
     * the scenario says otherwise. */
    server.scenario().declare("statfs./sdcard.total_kb", "8000000");
    server.scenario().declare("statfs./sdcard.free_kb", "7000000");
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
            st.mounted_dev = a[1];
            st.mounted_dir = a[2];
            std::string fault = server.scenario().get("sdcard.fault", "none");
            if (fault == "none") {
                if (is_socket(server.path(kTestFile))) ::unlink(server.path(kTestFile).c_str());
            } else {
                server.add_device(kTestFile, std::make_unique<FaultyFile>(fault == "readonly"));
            }
            return call->reply(0);
        }
        st.history.push_back("umount " + a[1]);
        if (st.mounted_dev.empty() || st.mounted_dir != a[1])
            return call->reply(1, "umount: " + a[1] + ": not mounted\n");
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
