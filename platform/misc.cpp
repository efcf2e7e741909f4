/* misc.cpp -- statfs with scenario overrides, abstract socket names,
 * libraries and hardware modules from the root, wake locks and power. */
#include "platform/hw.h"
#include "platform/hw_internal.h"
#include "platform/hwmodule.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>

namespace hw {

int statfs(const char* abs, struct ::statfs* st) {
    if (::statfs(path(abs).c_str(), st) != 0) return -1;
    if (!simulated() || !abs || abs[0] != '/') return 0;
    /* Scenario values statfs.<mount>.free_kb / .total_kb / .fails; the
     * longest mount path that contains abs wins. */
    std::string p = detail::normalize(abs);
    auto values = detail::read_settings(detail::sim_dir() + "/scenario");
    auto inside = [&p](const std::string& mount) {
        return mount == "/" || p == mount ||
               (p.compare(0, mount.size(), mount) == 0 && p.size() > mount.size() && p[mount.size()] == '/');
    };
    std::string best;
    bool found = false;
    for (auto& [name, value] : values) {
        if (name.compare(0, 7, "statfs.") != 0) continue;
        size_t dot = name.rfind('.');
        std::string suffix = name.substr(dot);
        if (suffix != ".free_kb" && suffix != ".total_kb" && suffix != ".fails") continue;
        std::string mount = name.substr(7, dot - 7);
        if (mount.size() > 1 && mount.back() == '/') mount.pop_back();
        if (mount.empty() || mount[0] != '/' || !inside(mount)) continue;
        if (!found || mount.size() > best.size()) best = mount;
        found = true;
    }
    std::string prefix = "statfs." + best;
    /* A file system the simulator mounted ("DIR PREFIX" lines: the card)
     * covers its mount point and everything under it; its size is the
     * scenario's PREFIX.total_kb / .free_kb / .fails. */
    std::istringstream mounts(detail::read_file(detail::sim_dir() + "/mounts"));
    size_t mounted = 0;
    for (std::string line; std::getline(mounts, line);) {
        size_t sp = line.find(' ');
        if (sp == std::string::npos || sp == 0 || line[0] != '/') continue;
        std::string dir = line.substr(0, sp);
        if (!inside(dir) || dir.size() < mounted || (found && dir.size() < best.size())) continue;
        mounted = dir.size();
        prefix = line.substr(sp + 1);
        found = true;
    }
    if (!found) return 0;
    uint64_t bsize = st->f_bsize ? static_cast<uint64_t>(st->f_bsize) : 4096;
    auto find = [&](const char* suffix) {
        auto it = values.find(prefix + suffix);
        if (it == values.end()) it = values.find(prefix + "/" + suffix);
        return it;
    };
    auto get = [&](const char* suffix, uint64_t* out) {
        auto it = find(suffix);
        if (it == values.end()) return false;
        *out = strtoull(it->second.c_str(), nullptr, 10) * 1024 / bsize;
        return true;
    };
    auto get_flag = [&](const char* suffix, uint64_t* out) {
        auto it = find(suffix);
        if (it == values.end()) return false;
        const std::string& v = it->second;
        *out = v == "1" || v == "true" || v == "yes" || v == "on";
        return true;
    };
    uint64_t fails = 0;
    if (get_flag(".fails", &fails) && fails) {
        errno = EIO;   /* a file system that cannot answer */
        return -1;
    }
    uint64_t blocks, free_blocks;
    if (get(".total_kb", &blocks)) st->f_blocks = blocks;
    if (get(".free_kb", &free_blocks)) st->f_bfree = st->f_bavail = free_blocks;
    if (st->f_bfree > st->f_blocks) st->f_blocks = st->f_bfree;   /* never more free than there is */
    if (st->f_bavail > st->f_bfree) st->f_bavail = st->f_bfree;
    return 0;
}

// Programs whose root() is the same string derive the same suffix, so they find each other's
// sockets, while another root's simulation normally gets different names.
std::string abstract_name(const char* name) {
    std::string n = name ? name : "";
    if (!simulated()) return n;
    char tag[16];
    snprintf(tag, sizeof tag, ".%08x", detail::fnv1a(root()));
    return n + tag;
}

void* dlopen(const char* abs, int flags) {
    if (!abs) return ::dlopen(nullptr, flags);
    return ::dlopen(path(abs).c_str(), flags);
}

int get_module(const char* id, const void** module) {
    // Refusing a slash keeps id from leading out of /system/lib/hw/.
    if (!id || !*id || strchr(id, '/') || !module) return -EINVAL;
    /* Never destroyed: a thread may still ask while exit() runs. */
    static std::mutex& lock = *new std::mutex;
    static std::map<std::string, const void*>& loaded = *new std::map<std::string, const void*>;
    // Held through the load, so two threads can't load the same module twice. The mutex isn't
    // recursive: a library's constructors must not call get_module.
    std::lock_guard<std::mutex> guard(lock);
    auto it = loaded.find(id);
    if (it != loaded.end()) {
        *module = it->second;
        return 0;
    }
    char hardware[PROP_VALUE_MAX];
    property_get("ro.hardware", hardware, "");
    std::string names[2] = {std::string(id) + "." + hardware + ".so", std::string(id) + ".default.so"};
    // With ro.hardware empty the first name would be "gps..so", so the search starts at the
    // default.
    for (int i = hardware[0] ? 0 : 1; i < 2; i++) {
        std::string file = "/system/lib/hw/" + names[i];
        // Only an unreadable or absent file moves on to the default; one that is there but fails
        // to load ends the search with -EINVAL.
        if (access(file.c_str(), R_OK) != 0) continue;
        void* h = hw::dlopen(file.c_str(), RTLD_NOW);
        if (!h) {
            log_print(LOG_ERROR, "HAL", "load: module=%s %s", file.c_str(), dlerror());
            return -EINVAL;
        }
        void* hmi = dlsym(h, "HMI");
        if (!hmi) {
            log_print(LOG_ERROR, "HAL", "load: couldn't find symbol HMI in %s", file.c_str());
            dlclose(h);
            return -EINVAL;
        }
        // The handle is dropped without dlclose, which keeps hmi valid for the life of the
        // process. Failures aren't stored, so a later call searches again.
        loaded[id] = hmi;
        *module = hmi;
        return 0;
    }
    return -ENOENT;
}

namespace {
int write_wake(const char* file, const char* name) {
    if (!name || !*name) {
        errno = EINVAL;
        return -1;
    }
    /* In simulation the sysfs file is a plain file: append one name a line. */
    int fd = hw::open(file, simulated() ? O_WRONLY | O_APPEND | O_CREAT : O_WRONLY, 0644);
    if (fd < 0) return -1;
    std::string text = simulated() ? std::string(name) + "\n" : std::string(name);
    ssize_t n = ::write(fd, text.data(), text.size());
    // Closing may change errno, and the caller needs the one from the write.
    int err = errno;
    hw::close(fd);
    errno = err;
    return n == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

int power(const char* what, int cmd) {
    if (simulated()) {
        /* Recorded with the simulator (which appends to DIR/.handsim/power.log);
         * with none running, the record is appended here. Never the host. */
        std::string pid = std::to_string(getpid());
        // Any result but 0, a refusal as well as no answer, leads to the local record.
        if (detail::ctl_request(root(), {"power", what, pid}, nullptr, 5000) != 0) {
            // sim_dir() is already a host path, so the plain open is used; hw::open would resolve
            // it under the root again.
            int fd = ::open((detail::sim_dir() + "/power.log").c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                std::string line = std::string(what) + " pid=" + pid + "\n";
                ssize_t n = ::write(fd, line.data(), line.size());
                (void)n;
                ::close(fd);
            }
        }
        log_print(LOG_INFO, program_invocation_short_name, "%s requested",
                  cmd == RB_POWER_OFF ? "power off" : "reboot");
        fflush(nullptr);
        exit(0);
    }
    // The reboot system call doesn't flush file systems itself, so unwritten data would be lost
    // without this.
    sync();
    ::reboot(cmd);
    // Saved because logging makes system calls that can overwrite errno.
    int err = errno;
    log_print(LOG_ERROR, program_invocation_short_name, "%s failed: %s", what, strerror(err));
    errno = err;
    return -1;
}
}  // namespace

int acquire_wake_lock(const char* name) { return write_wake("/sys/power/wake_lock", name); }
int release_wake_lock(const char* name) { return write_wake("/sys/power/wake_unlock", name); }

int power_off() { return power("poweroff", RB_POWER_OFF); }
int reboot() { return power("reboot", RB_AUTOBOOT); }

}  // namespace hw
