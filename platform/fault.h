/* fault.h -- failures injected into the seam's calls (simulation builds).
 *
 * HW_FAULT=CALL:N[:ERRNO][,CALL:N[:ERRNO]...] in a program's environment
 * makes the N-th call of the seam function CALL fail with ERRNO (EIO when not
 * given). ERRNO is a name (EIO, ENOSPC, EINTR, EAGAIN ...), a number, or
 * "short" for read and write: the call moves fewer bytes than asked. The
 * names are the table in fault.cpp; docs/faults.md lists them. The variable
 * is read once, before main; a name the table does not know, a bad N or
 * ERRNO ends the program at once with a message on standard error and exit
 * status 2 (a usage error).
 *
 * HW_FAULT_COUNTS=FILE (a host path) counts every call of the table into
 * FILE: a shared mapping of kCountsMagic and one 64-bit count per CALL in
 * table order, kept current while the program runs (forked children add to
 * the same counts, and so does the program run again by itself with the
 * same environment: the file is joined, never truncated), so it holds even
 * after a kill. faultsweep reads it.
 *
 * A handset build has neither: hit() is then a constant 0. Calls pay one
 * test of a flag that is false unless one of the variables is set.
 */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace hw::fault {

enum Call : int {
    OPEN, FOPEN, OPENDIR, READ, WRITE, FSYNC, IOCTL, MMAP, CLOSE,
    POLL, EPOLL_WAIT, SELECT,
    STAT, LSTAT, ACCESS, MKDIR, UNLINK, RMDIR, RENAME, CHMOD, CHOWN, STATFS,
    SOCKET, CONNECT, ACCEPT,
    PROPERTY_GET, PROPERTY_SET,
    SYSTEM, POPEN, SPAWN, FORK,
    LOG, SETTIMEOFDAY, DLOPEN, MODULE, WAKE_LOCK,
    kCallCount
};

/* hit()'s answer for a short read or write. */
constexpr int kShort = -1;
constexpr uint64_t kCountsMagic = 0x48574643'00000001ull;   /* "HWFC", layout 1 */

struct CallInfo {
    const char* name;       /* the CALL of HW_FAULT */
    const char* functions;  /* the seam functions it counts */
    int sweep_err;          /* the failure faultsweep injects: the realistic one */
    bool can_short;         /* "short" applies */
};
const CallInfo& info(int call);
/* The call of that name, or -1. */
int find(const std::string& name);
/* An errno name or number, "short" as kShort; false when unknown. */
bool parse_err(const std::string& text, int* err);
/* The name of an errno value ("EIO"), or "short". */
std::string err_name(int err);

struct Spec {
    int call;
    uint64_t n;
    int err;   /* errno, or kShort */
};
/* Parses a HW_FAULT value; false with *error saying what is wrong. */
bool parse(const std::string& text, std::vector<Spec>* out, std::string* error);

/* Arms text (a HW_FAULT value; "" disarms) and counts into counts_file ("":
 * in memory, from 0; a file that holds counts already is joined). What the start-up does with the environment;
 * tests call it directly. false with *error set (nothing armed). */
bool configure(const std::string& text, const std::string& counts_file, std::string* error);
/* The count of call so far. */
uint64_t count(int call);

#ifndef HW_HANDSET_BUILD
extern bool g_active;
int hit_slow(Call c);
#endif

/* Counts a call of c: 0 to go on, else the failure to give (an errno, or
 * kShort). */
inline int hit(Call c) {
#ifdef HW_HANDSET_BUILD
    (void)c;
    return 0;
#else
    if (__builtin_expect(!g_active, 1)) return 0;
    return hit_slow(c);
#endif
}

}  // namespace hw::fault
