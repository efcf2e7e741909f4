/* clock.cpp -- sleeps, time-outs and the handset's clocks, with the time
 * scale HANDSET_TIME_SCALE and, in simulation, the simulator's clock offset. */
#include "platform/hw.h"
#include "platform/hw_internal.h"
#include "platform/fault.h"

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace hw {

double time_scale() {
    const char* s = getenv("HANDSET_TIME_SCALE");
    if (!s || !*s) return 1.0;
    /* Waits in busy loops ask on every pass: the text is parsed again only
     * when it differs from the last one this thread parsed. */
    thread_local char last_text[32];
    thread_local double last_value = 1.0;
    if (strcmp(s, last_text) == 0) return last_value;
    char* end = nullptr;
    double v = strtod(s, &end);
    /* Nonsense (0, negative, text) would stop or reverse time: ignore it. */
    if (*end || !(v > 0) || !isfinite(v)) v = 1.0;
    if (strlen(s) < sizeof last_text) {
        memcpy(last_text, s, strlen(s) + 1);
        last_value = v;
    }
    return v;
}

namespace {

/* Real milliseconds for a handset time-out; a positive time-out never
 * becomes 0 (which would turn a wait into a busy poll). */
int64_t real_ms(int64_t handset_ms) {
    if (handset_ms <= 0) return handset_ms;
    double r = ceil(static_cast<double>(handset_ms) / time_scale());
    return r < 1 ? 1 : static_cast<int64_t>(r);
}

void sleep_real_ns(int64_t ns) {
    if (ns <= 0) return;
    struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

void sleep_ms(int64_t ms) {
    if (ms <= 0) return;
    sleep_real_ns(static_cast<int64_t>(static_cast<double>(ms) * 1e6 / time_scale()));
}

unsigned sleep(unsigned seconds) {
    sleep_ms(static_cast<int64_t>(seconds) * 1000);
    return 0;
}

int usleep(uint64_t us) {
    if (us) sleep_real_ns(static_cast<int64_t>(static_cast<double>(us) * 1e3 / time_scale()));
    return 0;
}

int64_t monotonic_ns() {
    /* 64 bits hold 292 years of nanoseconds; 32-bit ARM has no __int128. */
    int64_t ns = detail::real_now_ns();
    double scale = time_scale();
    if (scale == 1.0) return static_cast<int64_t>(ns);
    return static_cast<int64_t>(static_cast<long double>(ns) * scale);
}

int64_t monotonic_ms() { return monotonic_ns() / 1000000; }

int poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) {
    if (int f = fault::hit(fault::POLL)) return detail::fault_fail(f);
    return ::poll(fds, nfds, static_cast<int>(real_ms(timeout_ms)));
}

int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout_ms) {
    if (int f = fault::hit(fault::EPOLL_WAIT)) return detail::fault_fail(f);
    return ::epoll_wait(epfd, events, maxevents, static_cast<int>(real_ms(timeout_ms)));
}

int select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout) {
    if (int f = fault::hit(fault::SELECT)) return detail::fault_fail(f);
    if (!timeout) return ::select(nfds, r, w, e, nullptr);
    double scale = time_scale();
    int64_t us = static_cast<int64_t>(timeout->tv_sec) * 1000000 + timeout->tv_usec;
    int64_t real_us = us > 0 ? static_cast<int64_t>(ceil(static_cast<double>(us) / scale)) : 0;
    struct timeval tv = {static_cast<time_t>(real_us / 1000000),
                         static_cast<suseconds_t>(real_us % 1000000)};
    int rc = ::select(nfds, r, w, e, &tv);
    /* Report the time left in handset time, as Linux select does. */
    int64_t left = static_cast<int64_t>(static_cast<double>(tv.tv_sec * 1000000 + tv.tv_usec) * scale);
    timeout->tv_sec = static_cast<time_t>(left / 1000000);
    timeout->tv_usec = static_cast<suseconds_t>(left % 1000000);
    return rc;
}

int cond_timedwait_ms(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t timeout_ms) {
    /* Condition variables made with default attributes wait on CLOCK_REALTIME. */
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t ns = timeout_ms > 0 ? static_cast<int64_t>(static_cast<double>(timeout_ms) * 1e6 / time_scale()) : 0;
    ts.tv_sec += static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec += static_cast<long>(ns % 1000000000);
    if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000;
    }
    return pthread_cond_timedwait(cond, mutex, &ts);
}

namespace {

/* Handset clock minus host clock, in microseconds (simulation only). */
/* The simulator's clock offset, read from its file at most once a
 * millisecond (real time) per root: the simulator stamps every log record
 * with the handset's time, and a file read per record was most of its
 * cost. This process's own settimeofday forgets the kept value at once;
 * another program's change shows within the millisecond. */
std::mutex& g_offset_lock = *new std::mutex;
struct KeptOffset {
    std::string root;
    int64_t value = 0;
    int64_t read_ns = 0;
    bool valid = false;
};
KeptOffset& g_offset = *new KeptOffset;
/* As the root's lock (root.cpp): a child forked while another thread reads
 * the clock must not inherit the lock held (its first clock read would wait
 * for ever). Nothing else is locked under it. */
const int g_offset_fork_guard = pthread_atfork([] { g_offset_lock.lock(); }, [] { g_offset_lock.unlock(); },
                                               [] { g_offset_lock.unlock(); });

/* root: hw::root(), looked up once by the caller. The kept value is
 * checked before any path is put together: this runs for every record the
 * simulator's logger stamps. */
int64_t clock_offset_us(const std::string& root) {
    const int64_t now = detail::real_now_ns();
    {
        std::lock_guard<std::mutex> lock(g_offset_lock);
        if (g_offset.valid && g_offset.root == root && now - g_offset.read_ns < 1000000)
            return g_offset.value;
    }
    std::string text = detail::read_file(root + "/.handsim/clock_offset");
    int64_t value = text.empty() ? 0 : strtoll(text.c_str(), nullptr, 10);
    std::lock_guard<std::mutex> lock(g_offset_lock);
    g_offset.root = root;
    g_offset.value = value;
    g_offset.read_ns = now;
    g_offset.valid = true;
    return value;
}

void forget_clock_offset() {
    std::lock_guard<std::mutex> lock(g_offset_lock);
    g_offset.valid = false;
}

}  // namespace

int gettimeofday(struct timeval* tv) {
    if (::gettimeofday(tv, nullptr) != 0) return -1;
    const std::string& in = root();
    if (in.empty()) return 0;   /* not simulated */
    int64_t us = static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec + clock_offset_us(in);
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    if (tv->tv_usec < 0) {
        tv->tv_usec += 1000000;
        tv->tv_sec--;
    }
    return 0;
}

time_t time(time_t* t) {
    struct timeval tv;
    gettimeofday(&tv);
    if (t) *t = tv.tv_sec;
    return tv.tv_sec;
}

struct tm* localtime_r(const time_t* t, struct tm* out) { return ::localtime_r(t, out); }

int settimeofday(const struct timeval* tv) {
    if (!tv || tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
        errno = EINVAL;
        return -1;
    }
    if (int f = fault::hit(fault::SETTIMEOFDAY)) return detail::fault_fail(f);
    if (!simulated()) return ::settimeofday(tv, nullptr);
    /* The scenario may refuse the change, as a kernel refuses a caller
     * without the capability. */
    auto values = detail::read_settings(detail::sim_dir() + "/scenario");
    auto settable = values.find("clock.settable");
    if (settable != values.end() && (settable->second == "0" || settable->second == "false" ||
                                     settable->second == "no" || settable->second == "off")) {
        errno = EPERM;
        return -1;
    }
    /* Never the host's clock: keep the difference for every program of the root. */
    struct timeval host;
    ::gettimeofday(&host, nullptr);
    int64_t off = (static_cast<int64_t>(tv->tv_sec) - host.tv_sec) * 1000000 + (tv->tv_usec - host.tv_usec);
    forget_clock_offset();
    bool written = detail::write_file_atomic(detail::sim_dir() + "/clock_offset", std::to_string(off) + "\n");
    forget_clock_offset();
    if (!written) {
        errno = EIO;
        return -1;
    }
    return 0;
}

}  // namespace hw
