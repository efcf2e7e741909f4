/* hw.h -- the platform seam: the one place that knows handset from simulation.
 *
 * On a handset (HANDSET_ROOT unset or empty) every call here is the plain
 * system call or Android service. In simulation (HANDSET_ROOT=DIR) absolute
 * paths resolve under DIR, device nodes are Unix sockets served by handsim,
 * and actions that would reach the host (clock, power, mounts) go to the
 * simulator instead. Everything outside platform/ and sim/ reaches the
 * handset only through these functions.
 *
 * Return conventions follow the system calls they stand for: -1 and errno
 * on failure unless a function says otherwise.
 */
#pragma once

#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <dirent.h>
#include <time.h>

#include <string>

namespace hw {

/* ---- Root ---------------------------------------------------------------- */

/* True when HANDSET_ROOT is set and non-empty. */
bool simulated();
/* The root directory ("" on a handset). */
const std::string& root();
/* HANDSET_ROOT followed by abs (abs itself on a handset). abs must be absolute;
 * a relative path is returned unchanged. */
std::string path(const char* abs);
inline std::string path(const std::string& abs) { return path(abs.c_str()); }
/* The resolution follows symbolic links inside the root as the kernel does
 * under RESOLVE_IN_ROOT: a link's absolute target starts again at the root and
 * ".." stops there, so no link planted in the tree leads out of it. path()
 * follows a final link too; path_nofollow() leaves it (for lstat, unlink,
 * rename and O_NOFOLLOW opens). */
std::string path_nofollow(const char* abs);
/* Bounded C form for fixed buffers: writes the resolved path into buf and
 * returns buf, or nullptr when it does not fit. */
char* path(const char* abs, char* buf, size_t size);

/* ---- Files and device nodes ------------------------------------------------ */

/* Opens a file or device node. In simulation a node served by handsim (a Unix
 * socket in the tree) is connected and registered for dev_ioctl/dev_mmap;
 * anything else is opened as a plain file under the root. Close-on-exec. */
int open(const char* abs, int flags, mode_t mode = 0);
/* ioctl with the real size of the argument buffer, so that requests whose
 * number does not encode the size travel the simulator's side channel intact.
 * size 0 passes arg as an integer value. */
int dev_ioctl(int fd, unsigned long request, void* arg, size_t size);
/* mmap of a device opened with hw::open (the framebuffer). */
void* dev_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
/* Closes a descriptor from hw::open and drops its side channel. */
int close(int fd);

/* read, write and fsync on a descriptor (from hw::open, a stored file, a
 * socket): the system calls, through the seam so that their failures can be
 * injected in simulation (platform/fault.h). */
ssize_t read(int fd, void* buf, size_t count);
ssize_t write(int fd, const void* buf, size_t count);
int fsync(int fd);

/* A stored file (parameters, results, configuration, work copies): opened with
 * O_NONBLOCK so that a FIFO, socket or device planted in its place cannot hang
 * the open, and kept only when it is a regular file; O_NONBLOCK is cleared
 * again before returning. Anything else gives -1 with errno EISDIR for a
 * directory, EINVAL otherwise (ENXIO for a FIFO opened to write with no
 * reader). Close-on-exec. fopen_regular takes fopen's modes ("r", "w", "a",
 * "r+", "w+", "a+"; "b" and "e" are accepted); new files get mode 0666 less
 * the umask. */
int open_regular(const char* abs, int flags, mode_t mode = 0);
FILE* fopen_regular(const char* abs, const char* mode);
/* The same on a path already resolved (from hw::path). */
int open_regular_host(const char* host, int flags, mode_t mode = 0);
FILE* fopen_regular_host(const char* host, const char* mode);

/* Descriptor-relative access for folders other users may write to.
 * open_dir opens the directory at abs (read-only, close-on-exec); unless
 * follow_last is set a final symbolic link is refused (ELOOP or ENOTDIR)
 * instead of followed. open_beneath opens rel below the directory dirfd as
 * openat(2) does, but follows no symbolic link at any level (ELOOP) and never
 * leaves dirfd (an absolute rel or a ".." gives EXDEV): openat2 with
 * RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS where the kernel has it, else a walk
 * one component at a time with O_NOFOLLOW. Close-on-exec. */
int open_dir(const char* abs, bool follow_last = false);
int open_beneath(int dirfd, const char* rel, int flags, mode_t mode = 0);

/* Plain-file helpers on resolved paths. */
FILE* fopen(const char* abs, const char* mode);
DIR* opendir(const char* abs);
int stat(const char* abs, struct ::stat* st);
int lstat(const char* abs, struct ::stat* st);
int access(const char* abs, int mode);
int mkdir(const char* abs, mode_t mode);
int unlink(const char* abs);
int rmdir(const char* abs);
int rename(const char* from_abs, const char* to_abs);
int chmod(const char* abs, mode_t mode);
/* chown. In simulation the tree belongs to the simulator's user: an owner the
 * host does not let that user give (EPERM, or an id its user namespace does
 * not map, EINVAL) counts as given. */
int chown(const char* abs, uid_t owner, gid_t group);
/* statfs; in simulation the scenario may override the free and total sizes
 * (see docs/simulator.md, "statfs.*" values) so that low-space paths run. */
int statfs(const char* abs, struct ::statfs* st);

/* ---- Android log ------------------------------------------------------------ */

enum LogPriority {
    LOG_UNKNOWN = 0, LOG_DEFAULT = 1, LOG_VERBOSE = 2, LOG_DEBUG = 3,
    LOG_INFO = 4, LOG_WARN = 5, LOG_ERROR = 6, LOG_FATAL = 7, LOG_SILENT = 8,
};
enum LogBuffer { LOG_ID_MAIN = 0, LOG_ID_RADIO = 1, LOG_ID_EVENTS = 2, LOG_ID_SYSTEM = 3 };

/* __android_log_print: one record (priority, tag, text) to the main buffer.
 * Simulation: a record written to the logger device /dev/log/main; with no
 * logger device, a line "P/TAG( pid): text" on standard error. */
int log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int log_vprint(int prio, const char* tag, const char* fmt, va_list ap);
/* One record to a given buffer, text as it stands. */
int log_buf_write(int buffer, int prio, const char* tag, const char* text);

/* ---- System properties ------------------------------------------------------ */

constexpr size_t PROP_NAME_MAX = 32;
constexpr size_t PROP_VALUE_MAX = 92;
/* Copies the value (or default_value, or "") into value, which holds
 * PROP_VALUE_MAX bytes; returns its length. */
int property_get(const char* key, char* value, const char* default_value);
/* 0 on success, -1 on failure. */
int property_set(const char* key, const char* value);

/* ---- Shell tools -------------------------------------------------------------- */

/* Every tool below runs for at most tool_limit_ms() (handset ms) unless a
 * call gives its own bound: past it the tool (with anything it started) gets
 * SIGTERM, then SIGKILL a grace later, and the wait returns the status of a
 * child killed by a signal; tool_timed_out() then says it was the bound.
 * The bound is the program's: TOOL_LIMIT_MS unless it set another (the test
 * programs, whose operator waits on every tool, set ITEM_TOOL_LIMIT_MS). */
constexpr int64_t TOOL_LIMIT_MS = 600000;      /* 10 min: an archive of the logs */
constexpr int64_t ITEM_TOOL_LIMIT_MS = 30000;  /* 30 s */
int64_t tool_limit_ms();
/* Sets the program's bound (ms > 0); call it at start-up. */
void set_tool_limit_ms(int64_t ms);

/* system(): runs cmd with /bin/sh, with the root's /system/bin and
 * /system/xbin first on PATH. Every path or other text the caller puts in
 * cmd goes through shell_quote or shell_path (a root may hold spaces, quotes,
 * `$` or `;`). Returns the wait status as system() does. */
int system(const char* cmd);
/* The same, stopped after limit_ms (handset ms; 0 or less: no bound). */
int system(const char* cmd, int64_t limit_ms);
/* True when the last system, spawn, spawn_to, spawn_output or pclose of the
 * calling thread stopped its child at the bound. */
bool tool_timed_out();
/* s in single quotes: one word for /bin/sh whatever it holds. */
std::string shell_quote(const std::string& s);
/* A handset path resolved under the root (path()) and quoted for the shell. */
std::string shell_path(const char* abs);
inline std::string shell_path(const std::string& abs) { return shell_path(abs.c_str()); }
/* popen()/pclose() with the same PATH. */
FILE* popen(const char* cmd, const char* mode);
int pclose(FILE* f);
/* Runs argv[0] (looked up on the same PATH) with an argument vector: no shell
 * ever sees the arguments. Waits and returns the wait status, or -1. */
int spawn(const char* const argv[]);
/* As spawn, with the child's standard output on out_fd (a file the caller
 * opened, so that the child never opens the output by name). */
int spawn_to(const char* const argv[], int out_fd);
/* As spawn, with the child's standard output collected into out (at most
 * size - 1 bytes, NUL-terminated). */
int spawn_output(const char* const argv[], char* out, size_t size);

/* ---- Clock ----------------------------------------------------------------------
 * HANDSET_TIME_SCALE (default 1) speeds up simulated time: a sleep of N ms takes
 * N / scale ms of real time and monotonic time runs scale times faster, so long
 * time-outs can be tested quickly. Every sleep and time-out of the programs goes
 * through these functions. */

double time_scale();
void sleep_ms(int64_t ms);
unsigned sleep(unsigned seconds);
int usleep(uint64_t us);
/* Monotonic time in scaled milliseconds / nanoseconds. */
int64_t monotonic_ms();
int64_t monotonic_ns();
/* poll/epoll_wait/select/condition waits whose time-outs are in scaled time. */
int poll(struct pollfd* fds, nfds_t nfds, int timeout_ms);
int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout_ms);
int select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout);
/* Waits on cond for at most timeout_ms; returns 0 or ETIMEDOUT like
 * pthread_cond_timedwait. */
int cond_timedwait_ms(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t timeout_ms);

/* The handset's wall clock. In simulation: host time plus the offset the
 * simulator keeps, so that setting the clock never touches the host. */
int gettimeofday(struct timeval* tv);
time_t time(time_t* t);
struct tm* localtime_r(const time_t* t, struct tm* out);
/* Sets the handset's clock (settimeofday; in simulation, the offset). */
int settimeofday(const struct timeval* tv);

/* ---- Power ------------------------------------------------------------------------ */

/* Power off or reboot the handset: flush the file systems and ask the kernel.
 * On a handset the call returns only when the kernel refused (-1, errno set,
 * logged), so the caller can go on. In simulation the simulator records the
 * request, the call logs it and ends the program with status 0. */
int power_off();
int reboot();

/* ---- Sockets, modules, wake locks ------------------------------------------------------ */

/* An abstract-namespace socket name: name itself on a handset, a name made
 * unique to the root in simulation. */
std::string abstract_name(const char* name);
/* socket, connect and accept4, the system calls (through the seam for the
 * same reason as read and write). */
int socket(int domain, int type, int protocol);
int connect(int fd, const struct sockaddr* addr, socklen_t len);
int accept(int fd, struct sockaddr* addr, socklen_t* len, int flags);
/* dlopen of a library given by its absolute handset path. */
void* dlopen(const char* abs, int flags);
/* Wake locks by name (the /sys/power/wake_lock and wake_unlock files). */
int acquire_wake_lock(const char* name);
int release_wake_lock(const char* name);

}  // namespace hw
