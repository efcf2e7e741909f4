/* fake_driver.h -- an in-process VZ3310 driver for magd's unit tests,
 * plugged in through VZD_SetOps, on a virtual clock that the loop's sleeps
 * advance (no real time passes). */
#pragma once

#include <errno.h>
#include <string.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "magd/log.h"
#include "magd/vzd.h"

namespace magdtest {

// Stands in for the chip and its kernel driver by answering the daemon's open, ioctl, sleep and
// clock calls from plain fields. install() makes one instance current and registers the call
// table; the table's functions find that instance through current() and take the shared lock
// before touching its state. A SET_MODE request starts a measurement, virtual time has to pass
// conv_ns, and GET_DATA then hands the result out once. Tests set the upper fields before the
// daemon runs and read the recorded ones afterwards or from the callbacks.
struct FakeDriver {
    /* Chip and driver state the test sets. */
    uint8_t wia[2] = {72, 5};
    // Returned both by GET_CONF and by register reads from 0x60 in mode 0x1F.
    uint8_t asa[3] = {128, 128, 128};
    uint8_t layout = 1;
    // Periods in nanoseconds, with -1 for a slot that is off; GET_DELAY copies the four values as
    // 32 bytes.
    int64_t delays[4] = {-1, -1, -1, -1};
    int64_t conv_ns = 7000000;        /* measurement ready this long after the start */
    int16_t field[3] = {100, 200, -300};   /* single-measurement counts */
    int16_t selftest[3] = {0, 0, -100};    /* self-test counts */
    uint8_t st2 = 0;
    bool never_ready = false;
    int open_fail_errno = 0;          /* nonzero: open fails */
    // Runs with the driver lock held, after the request has been counted. It must not call back
    // into the table's functions, since the mutex is not recursive.
    std::function<int(unsigned long req)> fail;  /* errno to fail a request with, 0 none */
    // Also runs under the driver lock, once the record is in ypr, so it can read ypr directly but
    // must not sleep or issue requests through the table.
    std::function<void(const int32_t*)> on_ypr;  /* each YPR record */
    int32_t open_status = 1;
    /* Called, outside the driver lock, when the daemon asks for the close
     * status: the fake's way of blocking until the test says so. */
    std::function<void()> close_wait;

    /* What the daemon did. */
    int64_t now_ns = 1000000000;
    int mode = 0;
    bool pending = false;
    int64_t ready_ns = 0;
    int ioctl_calls = 0;
    int data_requests = 0;
    int resets = 0;
    std::vector<unsigned long> requests;
    std::vector<std::vector<int32_t>> ypr;
    // Virtual time of the record at the same index in ypr.
    std::vector<int64_t> ypr_ns;
    std::vector<int> modes;

    /* The daemon's two threads share the driver, as on the handset. */
    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }

    static FakeDriver*& current()
    {
        // The table holds plain function pointers, so its lambdas cannot capture an instance and
        // look it up here.
        static FakeDriver* d = nullptr;
        return d;
    }

    void install()
    {
        current() = this;
        // Static because VZD_SetOps receives its address and the table has to outlive this call.
        static const magd::VzdOps ops = {
            [](const char*, int) -> int {
                std::lock_guard<std::mutex> g(lock());
                FakeDriver* d = current();
                if (d->open_fail_errno) {
                    errno = d->open_fail_errno;
                    return -1;
                }
                return 77;
            },
            [](int, unsigned long req, void* arg, size_t size) -> int {
                FakeDriver* d = current();
                // Waiting with the lock held would deadlock: the other thread needs it to deliver
                // the very records a test may be waiting for.
                if (req == magd::VZ_IOC_GET_CLOSE_STATUS && d->close_wait)
                    d->close_wait();
                std::lock_guard<std::mutex> g(lock());
                return d->ioctl(req, arg, size);
            },
            [](int) -> int { return 0; },
            [](int64_t ms) {
                std::lock_guard<std::mutex> g(lock());
                current()->now_ns += ms * 1000000;
            },
            []() -> int64_t {
                std::lock_guard<std::mutex> g(lock());
                return current()->now_ns;
            },
            [](int64_t ns) {
                std::lock_guard<std::mutex> g(lock());
                current()->now_ns += ns;
            },
        };
        magd::VZD_SetOps(&ops);
    }

    static void uninstall()
    {
        // The device is shut down while the fake's table is still registered, and current() is
        // cleared last because the table's functions dereference it.
        magd::VZD_DeinitDevice();
        magd::VZD_SetOps(nullptr);
        current() = nullptr;
    }

    int ioctl(unsigned long req, void* arg, size_t size)
    {
        ioctl_calls++;
        requests.push_back(req);
        if (fail) {
            if (int e = fail(req)) {
                errno = e;
                return -1;
            }
        }
        uint8_t* b = static_cast<uint8_t*>(arg);
        switch (req) {
        case magd::VZ_IOC_RXDATA: {
            if (size != 16 || b[0] < 1 || b[0] > 15) {
                errno = EINVAL;
                return -1;
            }
            // Both values are copied out first because the reply overwrites the register number in
            // b[1]. For n = 2 and reg = 0 the reply is b[1] = 72 and b[2] = 5; the largest n, 15,
            // ends at b[15].
            int n = b[0], reg = b[1];
            for (int i = 0; i < n; i++) {
                int r = reg + i;
                b[1 + i] = r == 0 ? wia[0] : r == 1 ? wia[1]
                         : (r >= 0x60 && r <= 0x62 && mode == 0x1F) ? asa[r - 0x60] : 0;
            }
            return 0;
        }
        case magd::VZ_IOC_RESET:
            resets++;
            mode = 0;
            pending = false;
            return 0;
        case magd::VZ_IOC_SET_MODE:
            mode = b[0];
            // Records requested modes only. The return to 0 after a reset or a finished
            // measurement does not appear here.
            modes.push_back(mode);
            if (mode == 1 || mode == 0x10) {
                pending = true;
                // With the starting clock of 1000000000 and the default conv_ns, data is ready at
                // 1007000000.
                ready_ns = now_ns + conv_ns;
            }
            return 0;
        case magd::VZ_IOC_SET_YPR: {
            const int32_t* w = static_cast<const int32_t*>(arg);
            // The words are copied because the buffer belongs to the caller.
            ypr.emplace_back(w, w + magd::VZ_YPR_WORDS);
            ypr_ns.push_back(now_ns);
            if (on_ypr)
                on_ypr(w);
            return 0;
        }
        case magd::VZ_IOC_GET_INFO:
            memcpy(b, wia, 2);
            return 0;
        case magd::VZ_IOC_GET_CONF:
            memcpy(b, asa, 3);
            return 0;
        case magd::VZ_IOC_GET_DATA: {
            data_requests++;
            // Asking too early, or without a started measurement, gives EAGAIN, and the attempt
            // still counts in data_requests.
            if (!pending || never_ready || now_ns < ready_ns) {
                errno = EAGAIN;
                return -1;
            }
            // The mode chooses the counts, so it has to be read before it is cleared below.
            const int16_t* h = mode == 0x10 ? selftest : field;
            memset(b, 0, 9);
            b[0] = 1;
            for (int i = 0; i < 3; i++) {
                // Low byte first: -300 is 0xFED4, so z is sent as 0xD4 in b[5] and 0xFE in b[6].
                b[1 + 2 * i] = (uint8_t)((uint16_t)h[i] & 0xFF);
                b[2 + 2 * i] = (uint8_t)((uint16_t)h[i] >> 8);
            }
            b[8] = st2;
            // A result is handed out once; the next request gets EAGAIN until a new measurement is
            // started.
            pending = false;
            mode = 0;
            return 0;
        }
        case magd::VZ_IOC_GET_OPEN_STATUS:
            memcpy(b, &open_status, 4);
            return 0;
        case magd::VZ_IOC_GET_CLOSE_STATUS: {
            int32_t z = 0;
            memcpy(b, &z, 4);
            return 0;
        }
        case magd::VZ_IOC_GET_DELAY:
            if (size != 32) {
                errno = EINVAL;
                return -1;
            }
            memcpy(b, delays, 32);
            return 0;
        case magd::VZ_IOC_GET_LAYOUT:
            b[0] = layout;
            return 0;
        case magd::VZ_IOC_GET_ACC: {
            int16_t a[3] = {10, -20, 1024};
            memcpy(b, a, 6);
            return 0;
        }
        default:
            errno = ENOTTY;
            return -1;
        }
    }
};

/* Collects magd's log messages. */
struct LogCapture {
    // Shared by all captures, because the sink is a lambda without captures and cannot reach an
    // instance.
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> v;
        return v;
    }
    LogCapture()
    {
        lines().clear();
        magd::SetLogSink([](int prio, const char* text) {
            if (prio >= 4) {  /* info and above */
                std::lock_guard<std::mutex> g(mutex());
                lines().push_back(text);
            }
        });
    }
    // Removes the sink altogether, so an outer capture that is still alive receives nothing more.
    ~LogCapture() { magd::SetLogSink(nullptr); }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    bool contains(const std::string& s) const
    {
        std::lock_guard<std::mutex> g(mutex());
        for (const auto& l : lines())
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
};

}  // namespace magdtest
