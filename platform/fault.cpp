/* fault.cpp -- the table of the seam's calls that HW_FAULT can fail, the
 * parser of its value and the counters (see fault.h). */
#include "platform/fault.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hw::fault {

namespace {

/* One row per CALL, in the order of enum Call. */
const CallInfo kCalls[kCallCount] = {
    {"open", "hw::open, hw::open_regular[_host]", EIO, false},
    {"fopen", "hw::fopen, hw::fopen_regular[_host]", EIO, false},
    {"opendir", "hw::opendir", EIO, false},
    {"read", "hw::read", EIO, true},
    {"write", "hw::write", EIO, true},
    {"fsync", "hw::fsync", EIO, false},
    {"ioctl", "hw::dev_ioctl", EIO, false},
    {"mmap", "hw::dev_mmap", ENOMEM, false},
    {"close", "hw::close (the descriptor is closed all the same)", EIO, false},
    {"poll", "hw::poll", EINTR, false},
    {"epoll_wait", "hw::epoll_wait", EINTR, false},
    {"select", "hw::select", EINTR, false},
    {"stat", "hw::stat", EIO, false},
    {"lstat", "hw::lstat", EIO, false},
    {"access", "hw::access", EIO, false},
    {"mkdir", "hw::mkdir", EIO, false},
    {"unlink", "hw::unlink", EIO, false},
    {"rmdir", "hw::rmdir", EIO, false},
    {"rename", "hw::rename", EIO, false},
    {"chmod", "hw::chmod", EIO, false},
    {"chown", "hw::chown", EIO, false},
    {"statfs", "hw::statfs", EIO, false},
    {"socket", "hw::socket", EMFILE, false},
    {"connect", "hw::connect", ECONNREFUSED, false},
    {"accept", "hw::accept", EAGAIN, false},
    {"property_get", "hw::property_get (gives the default)", EIO, false},
    {"property_set", "hw::property_set", EIO, false},
    {"system", "hw::system (-1, as when fork fails)", EAGAIN, false},
    {"popen", "hw::popen", EAGAIN, false},
    {"spawn", "hw::spawn, hw::spawn_output", EAGAIN, false},
    {"fork", "hw::fork_bound_child", EAGAIN, false},
    {"log", "hw::log_print, log_vprint, log_buf_write (one write to the logger)", EIO, false},
    {"settimeofday", "hw::settimeofday", EPERM, false},
    {"dlopen", "hw::dlopen (null, dlerror says why)", EIO, false},
    {"module", "hw::get_module", EIO, false},
    {"wake_lock", "hw::acquire_wake_lock, hw::release_wake_lock", EIO, false},
};

// Name and value pairs are searched in both directions: parse_err goes from name to value,
// err_name from value to name.
struct ErrName {
    const char* name;
    int value;
};
// Order matters where two names share a value. On Linux EAGAIN and EWOULDBLOCK are equal, so both
// names parse, but err_name stops at the earlier row and gives EAGAIN.
const ErrName kErrs[] = {
    {"EPERM", EPERM}, {"ENOENT", ENOENT}, {"EINTR", EINTR}, {"EIO", EIO}, {"ENXIO", ENXIO},
    {"EBADF", EBADF}, {"ECHILD", ECHILD}, {"EAGAIN", EAGAIN}, {"EWOULDBLOCK", EWOULDBLOCK},
    {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EBUSY", EBUSY}, {"EEXIST", EEXIST},
    {"ENODEV", ENODEV}, {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR}, {"EINVAL", EINVAL},
    {"ENFILE", ENFILE}, {"EMFILE", EMFILE}, {"ENOTTY", ENOTTY}, {"EFBIG", EFBIG},
    {"ENOSPC", ENOSPC}, {"EROFS", EROFS}, {"EPIPE", EPIPE}, {"ENAMETOOLONG", ENAMETOOLONG},
    {"ELOOP", ELOOP}, {"ENOSYS", ENOSYS}, {"EDQUOT", EDQUOT}, {"ETIMEDOUT", ETIMEDOUT},
    {"ECONNREFUSED", ECONNREFUSED}, {"ECONNRESET", ECONNRESET}, {"ENOTCONN", ENOTCONN},
    {"ECONNABORTED", ECONNABORTED}, {"EADDRINUSE", EADDRINUSE},
};

// parse refuses a longer list, which is what lets configure copy its result into the fixed g_specs
// array without a bounds check.
constexpr size_t kMaxSpecs = 64;

// Digits only: a sign, a space or an empty string is refused, and *out is written only on success.
// The 18-digit limit keeps the sum below 10^18, so the 64-bit multiplication cannot wrap.
bool parse_number(const std::string& s, uint64_t* out) {
    if (s.empty() || s.size() > 18) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

}  // namespace

// An index outside the table gets row 0, so the reference returned is valid for any int.
const CallInfo& info(int call) { return kCalls[call >= 0 && call < kCallCount ? call : 0]; }

// The row index doubles as the enum Call value, so kCalls must stay in enum order. The match is
// exact and case-sensitive.
int find(const std::string& name) {
    for (int i = 0; i < kCallCount; i++)
        if (name == kCalls[i].name) return i;
    return -1;
}

bool parse_err(const std::string& text, int* err) {
    if (text == "short") {
        *err = kShort;
        return true;
    }
    for (const auto& e : kErrs)
        if (text == e.name) {
            *err = e.value;
            return true;
        }
    // Numbers from 1 to 4095 pass. 0 must stay out because hit() returns 0 for "go on", and
    // kShort, being negative, can be reached only through the word "short".
    uint64_t v;
    if (parse_number(text, &v) && v >= 1 && v < 4096) {
        *err = static_cast<int>(v);
        return true;
    }
    return false;
}

// A value without a row comes back as decimal digits, which parse_err accepts again for 1 to 4095.
std::string err_name(int err) {
    if (err == kShort) return "short";
    for (const auto& e : kErrs)
        if (e.value == err) return e.name;
    return std::to_string(err);
}

bool parse(const std::string& text, std::vector<Spec>* out, std::string* error) {
    out->clear();
    size_t i = 0;
    // The bound is inclusive so that an empty last item is still looked at: "read:1," leaves i
    // equal to the size, yields "" and is refused. Without the trailing comma, i ends one past the
    // size and the loop stops.
    while (i <= text.size()) {
        size_t j = text.find(',', i);
        if (j == std::string::npos) j = text.size();
        std::string item = text.substr(i, j - i);
        i = j + 1;
        // Splits at each colon and keeps empty fields: "read:3:EINTR" gives three, while "read:3:"
        // gives an empty third one that parse_err then refuses.
        std::vector<std::string> f;
        size_t a = 0;
        for (;;) {
            size_t b = item.find(':', a);
            f.push_back(item.substr(a, b == std::string::npos ? std::string::npos : b - a));
            if (b == std::string::npos) break;
            a = b + 1;
        }
        if (f.size() < 2 || f.size() > 3) {
            *error = "\"" + item + "\" is not CALL:N[:ERRNO]";
            return false;
        }
        Spec s;
        s.call = find(f[0]);
        if (s.call < 0) {
            std::string names;
            for (const auto& c : kCalls) names += std::string(names.empty() ? "" : ", ") + c.name;
            *error = "unknown call \"" + f[0] + "\" (calls: " + names + ")";
            return false;
        }
        if (!parse_number(f[1], &s.n) || s.n == 0) {
            *error = "\"" + f[1] + "\" in \"" + item + "\" is not a call number (1, 2, ...)";
            return false;
        }
        // The default is EIO for each call, not the row's sweep_err: "poll:1" fails with EIO
        // although the table lists EINTR for poll.
        s.err = EIO;
        if (f.size() == 3 && !parse_err(f[2], &s.err)) {
            *error = "unknown errno \"" + f[2] + "\" in \"" + item + "\" (a name such as EIO or EINTR, a number, or short)";
            return false;
        }
        if (s.err == kShort && !kCalls[s.call].can_short) {
            *error = "\"short\" in \"" + item + "\": only read and write can be short";
            return false;
        }
        // Tested before the push, so the 64th fault is accepted and the 65th refused. After a
        // failure *out still holds the items parsed before the bad one.
        if (out->size() == kMaxSpecs) {
            *error = "more than " + std::to_string(kMaxSpecs) + " faults";
            return false;
        }
        out->push_back(s);
    }
    return true;
}

#ifdef HW_HANDSET_BUILD

bool configure(const std::string&, const std::string&, std::string* error) {
    *error = "a handset build has no fault injection";
    return false;
}
uint64_t count(int) { return 0; }

#else

namespace {
Spec g_specs[kMaxSpecs];
size_t g_nspecs = 0;
/* In memory, or the shared mapping of HW_FAULT_COUNTS: [0] the magic, then
 * one count per call. */
uint64_t g_local[1 + kCallCount];
uint64_t* g_counts = g_local;
}  // namespace

bool g_active = false;

// Parsing and mapping, the steps that can fail, come before any global is changed, so a refusal
// leaves the previous faults and counts in place.
bool configure(const std::string& text, const std::string& counts_file, std::string* error) {
    std::vector<Spec> specs;
    if (!text.empty() && !parse(text, &specs, error)) return false;
    uint64_t* counts = g_local;
    if (!counts_file.empty()) {
        /* Never truncated: a program that runs itself again (a child
         * re-executed with the same environment) joins the counts its
         * parent keeps, which still has them mapped. */
        int fd = ::open(counts_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        const size_t size = sizeof g_local;
        void* p = MAP_FAILED;
        struct stat st;
        // Only a file that is too short is resized, and that extends it with zeros: touching a
        // mapped page beyond the end of the file would raise SIGBUS.
        if (fd >= 0 && ::fstat(fd, &st) == 0 &&
            (st.st_size >= static_cast<off_t>(size) || ::ftruncate(fd, static_cast<off_t>(size)) == 0))
            p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // Saved before close(), which may overwrite errno; the mapping itself outlives the
        // descriptor.
        int err = errno;
        if (fd >= 0) ::close(fd);
        if (p == MAP_FAILED) {
            *error = "cannot keep counts in " + counts_file + ": " + strerror(err);
            return false;
        }
        counts = static_cast<uint64_t*>(p);
    }
    // With the flag down, hit() returns 0 without reaching the counters or the specs while they
    // are being replaced.
    g_active = false;
    if (g_counts != g_local) ::munmap(g_counts, sizeof g_local);
    g_counts = counts;
    // Counts in memory restart at zero each time, while a file is cleared only if it lacks the
    // magic. In a joined file that already has 5 reads, "read:6" therefore fails the very next
    // read.
    if (counts == g_local || __atomic_load_n(&g_counts[0], __ATOMIC_RELAXED) != kCountsMagic) {
        memset(g_counts, 0, sizeof g_local);
        g_counts[0] = kCountsMagic;
    }
    g_nspecs = specs.size();
    for (size_t k = 0; k < specs.size(); k++) g_specs[k] = specs[k];
    // A counts file alone raises the flag too, since calls must reach hit_slow to be counted even
    // with no fault to inject.
    g_active = g_nspecs > 0 || !counts_file.empty();
    return true;
}

uint64_t count(int call) {
    if (call < 0 || call >= kCallCount) return 0;
    return __atomic_load_n(&g_counts[1 + call], __ATOMIC_RELAXED);
}

// The increment returns the new value, so numbering starts at 1: with "read:3" two reads pass, the
// third fails and the fourth passes. Being atomic, it gives each number to a single caller, even
// among processes sharing the mapping. If two specs name the same call and number, the earlier one
// wins.
int hit_slow(Call c) {
    uint64_t n = __atomic_add_fetch(&g_counts[1 + c], 1, __ATOMIC_RELAXED);
    for (size_t k = 0; k < g_nspecs; k++)
        if (g_specs[k].call == c && g_specs[k].n == n) return g_specs[k].err;
    return 0;
}

namespace {
/* Before main: a bad HW_FAULT ends the program as a usage error would. */
const bool g_started = [] {
    const char* text = getenv("HW_FAULT");
    const char* counts = getenv("HW_FAULT_COUNTS");
    // A variable set to an empty string counts as unset.
    if ((!text || !*text) && (!counts || !*counts)) return false;
    std::string error;
    // getenv may have returned null for one of the two, and a std::string must not be built from a
    // null pointer.
    if (!configure(text ? text : "", counts ? counts : "", &error)) {
        fprintf(stderr, "%s: HW_FAULT: %s\n", program_invocation_short_name, error.c_str());
        exit(2);
    }
    return true;
}();
}  // namespace

#endif

}  // namespace hw::fault
