/* kmemleak.cpp -- scans of the kernel memory-leak detector every 15 minutes
 * while the kmemleak variable is on: automatic scanning switched off once,
 * then "clear", "scan" and the report copied to kmemleak/kmemleak_N. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "tabulo/capture.h"
#include "tabulo/tabulo.h"

namespace {

constexpr const char* KMEMLEAK_DEV = "/sys/kernel/debug/kmemleak";

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Takes the first stream entry that is switched on and whose name begins with "kmemleak". The
// pointer still belongs to g_daemon.stream_list, and the worker holds it for its whole run, so the
// list must not be freed under a running worker.
LogEntry* kmemleak_entry() {
    for (LogEntry* e = g_daemon.stream_list; e; e = e->next)
        if (starts_with(e->name.c_str(), "kmemleak") && !e->off) return e;
    return nullptr;
}

bool put(int fd, const char* cmd) {
    size_t n = strlen(cmd);
    return hw::write(fd, cmd, n) == (ssize_t)n;
}

/* Copies the report to root/dated/subdir/base_n; false when the directory
 * cannot be made (the worker ends). */
bool save_report(int dev, const LogEntry* e, int n) {
    char buf[1024];
    ssize_t got;
    while ((got = hw::read(dev, buf, sizeof buf)) < 0) {
        TLOG_AS("kmemleak_handler", "2:fd=%d read %d is lower than 0\n", dev, (int)got);
        hw::sleep(1);
    }
    if (got == 0) return true;
    char dir[512];
    log_dir_path(dir, sizeof dir, e->subdir.c_str());
    if (hw::mkdir(dir, 0777) != 0 && errno != EEXIST) {
        TLOG_AS("kmemleak_handler", "mkdir %s failed.\n", dir);
        return false;
    }
    char path[640];
    snprintf(path, sizeof path, "%s/%s_%d", dir, e->base.c_str(), n);
    int out = hw::open(path, O_RDWR | O_CREAT, 0666);
    if (out < 0) {
        TLOG_AS("kmemleak_handler", "open %s failed.\n", path);
        return true;
    }
    for (;;) {
        write_all(out, buf, (size_t)got);
        while ((got = hw::read(dev, buf, sizeof buf)) < 0) {
            TLOG_AS("kmemleak_handler", "1:fd=%d read %d is lower than 0\n", dev, (int)got);
            hw::sleep(1);
        }
        if (got == 0) break;
    }
    hw::close(out);
    return true;
}

}  // namespace

void* kmemleak_handler(void*) {
    DaemonState& d = g_daemon;
    LogEntry* e = kmemleak_entry();
    if (!e) return nullptr;
    // Set after the entry check, so a worker that found no entry leaves the flag untouched; the
    // exits below pass the line that clears it.
    d.kmemleak_started = 1;
    int n = 0, open_failures = 0, busy = 0;
    while (d.state == STATE_ENABLED) {
        while (d.kmemleak_on == 0 && d.state == STATE_ENABLED) hw::sleep(60);
        if (d.state != STATE_ENABLED) break;
        // One descriptor takes the commands and gives back the report, hence read and write
        // access.
        int dev = hw::open(KMEMLEAK_DEV, O_RDWR);
        if (dev < 0) {
            TLOG("open device error, errno=%d\n", errno);
            if (errno != ENOENT) break;
            hw::sleep(20);
            // A missing device node is tried three times, 20 seconds apart, before the worker
            // gives up; other open errors end it at once.
            if (++open_failures >= 3) {
                TLOG("need open kconfig support\n");
                break;
            }
            continue;
        }
        bool end = false, scanned = false;
        while (!scanned) {
            if (!d.kmemleak_scan_off_sent) {
                put(dev, "scan=off");
                d.kmemleak_scan_off_sent = 1;
            }
            if (!put(dev, "clear")) {
                TLOG("write device clear cmd error, need rewrite, errno=%d\n", errno);
                if (errno == EBUSY) {
                    hw::close(dev);
                    hw::sleep(1);
                    // A busy "clear" reopens the device after a second. Counts 1 to 3 try again
                    // and the fourth ends the worker; a busy "scan" sets the count to 1, leaving
                    // two more retries.
                    if (++busy >= 4) {
                        TLOG("device always busy, exit\n");
                        end = true;
                        dev = -1;
                        break;
                    }
                    dev = hw::open(KMEMLEAK_DEV, O_RDWR);
                    if (dev < 0) break;
                    continue;
                }
            }
            if (!put(dev, "scan")) {
                TLOG("write device error, need rewrite, errno=%d\n", errno);
                if (errno == EBUSY) {
                    hw::close(dev);
                    hw::sleep(1);
                    dev = hw::open(KMEMLEAK_DEV, O_RDWR);
                    busy = 1;
                    if (dev < 0) break;
                    continue;
                }
            }
            // Errors other than EBUSY also arrive here, so the report is read even when a command
            // was refused.
            scanned = true;
        }
        if (end) break;
        if (dev < 0) continue;
        if (!save_report(dev, e, n)) {
            hw::close(dev);
            break;
        }
        hw::close(dev);
        // 900 naps of one second make the 15 minutes, so a change of state is noticed within about
        // a second.
        for (int i = 0; i < 900 && d.state == STATE_ENABLED; i++) hw::sleep(1);
        n++;
        open_failures = busy = 0;
    }
    d.kmemleak_started = 0;
    return nullptr;
}

namespace {
// The initialiser runs for its side effect: it puts the worker into g_hooks during static
// initialisation, and nothing reads the constant itself.
[[maybe_unused]] const bool registered = [] {
    g_hooks.kmemleak_worker = kmemleak_handler;
    return true;
}();
}  // namespace
