/* tabulo.h -- the log capture daemon's shared records, state and operations.
 *
 * One process-wide DaemonState and the entry lists built from the
 * configuration file. Words that several threads read and write are atomics
 * used as plain 32-bit loads and stores; the one thing that needs a lock is an
 * entry's output file, which the writing worker, the five-second flush and the
 * request threads all touch (file_lock).
 *
 * All paths here are handset paths ("/sdcard/tabulo/..."); the platform seam
 * resolves them.
 */
#pragma once

#include <stdint.h>

#include <pthread.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/hw.h"
#include "tabulo/logprint.h"

/* Kinds of configuration entries. */
enum EntryKind { ENTRY_STREAM = 1, ENTRY_MISC = 2, ENTRY_SNAP = 6, ENTRY_NOTIFY = 10 };

/* Daemon states. */
enum { STATE_DISABLED = 0, STATE_ENABLED = 1, STATE_LOW_POWER = 2 };

constexpr const char* INTERNAL_LOGPATH = "/sdcard/tabulo";    /* internal log root */
constexpr const char* WORK_DIR = "/data/local/tmp/tabulo/";    /* work copy's directory */
constexpr const char* WORK_CONFIG = "/data/local/tmp/tabulo/tabulo.conf";
constexpr const char* SYSTEM_CONFIG = "/system/etc/tabulo.conf";           /* debuggable builds */
constexpr const char* SYSTEM_CONFIG_USER = "/system/etc/tabulo.conf.user"; /* user builds */
constexpr const char* EVENT_TAG_MAP = "/system/etc/event-log-tags";
constexpr size_t FILE_BUF_SIZE = 65536;                        /* stdio buffer per stream file */
constexpr int EXTERNAL_ROTATE_BYTES = 268435456;               /* 256 MiB per file on the card */

/* One stream, misc, snap or notify line of the configuration. */
struct LogEntry {
    LogEntry* next = nullptr;        /* next record of the same list */
    int kind = 0;                    /* EntryKind */
    std::atomic<int> off{0};         /* 1: switched off (snap: elapsed-seconds counter) */
    int level = 0;                   /* level column */
    int interval = 0;                /* snap: period in s; notify: inotify watch id */
    std::string opt;                 /* snap: option column ("cmd..." = command) */
    int size = 0;                    /* stream/misc: size column, reported only */
    std::string name;                /* name column */
    std::string subdir;              /* directory under the dated log directory */
    std::string base;                /* base name of the entry's files (= name) */
    std::string content;             /* snap: command or file; notify: directory */
    int fd = -1;                     /* stream: input descriptor, -1 when closed */
    int dump_fd = -1;                /* modem entries: diag channel */
    FILE* file = nullptr;            /* stream: current output file */
    std::unique_ptr<char[]> file_buf;/* FILE_BUF_SIZE stdio buffer of file */
    int written = 0;                 /* bytes in the current output file */
    /* Output is buffered here, not in stdio (the file is unbuffered): bytes
     * a failed write did not take stay in pending for the next attempt, and
     * what the retries gave up on is counted in lost, announced by the next
     * write that succeeds. */
    std::string pending;             /* bytes not yet in the file */
    long long lost = 0;              /* bytes dropped since the last good write */
    int64_t file_retry_ms = 0;       /* monotonic time of the next open attempt */
    int file_backoff_ms = 0;         /* pause before that attempt, doubled per failure */
    int64_t source_retry_ms = 0;     /* stream: next reopen of a failed input */
    int last_capture = 0;            /* notify: seconds of the last capture */
    struct timeval event_time {};    /* notify: time of the last event */
    /* Serialises writing, rotating, reopening and flushing of file. */
    pthread_mutex_t file_lock = PTHREAD_MUTEX_INITIALIZER;
};

/* The process-wide state. */
struct DaemonState {
    std::atomic<int> state{STATE_ENABLED};   /* 0 disabled, 1 enabled, 2 low power */
    int step = 0;                            /* "tabulo.step" at start */
    int reloaded = 0;                        /* "tabulo.reload" at start */
    const char* config_logpath = INTERNAL_LOGPATH;   /* log root the file asks for */
    const char* current_logpath = nullptr;   /* log root in use */
    char external_root[128] = {};            /* external mount directory */
    char external_dir[128] = {};             /* external_root + "/tabulo" */
    char log_dir_name[128] = {};             /* current dated directory's name */
    int internal_log_size_kb = 5120;         /* rotation size on internal storage */
    int screenshot_enabled = 1;
    int kmemleak_on = 0;
    std::atomic<int> kmemleak_scan_off_sent{0};

    /* Running flags, one per worker, set while its loop runs. */
    std::atomic<int> stream_running{0};
    std::atomic<int> snapshot_running{0};
    std::atomic<int> notify_running{0};
    std::atomic<int> bt_running{0};
    std::atomic<int> tcp_running{0};
    std::atomic<int> modem_running{0};
    std::atomic<int> kmemleak_started{0};
    std::atomic<int> init_done{0};

    std::atomic<int> cp_dump_request{0};
    /* The cp entry the last matched modem notice named; the notices
     * themselves wait in the modem worker's queue (modem.cpp). */
    std::atomic<LogEntry*> modem_current{nullptr};

    /* Formatter state, created and used by the stream worker alone. */
    EventTagMap* event_tag_map = nullptr;
    AndroidLogFormat* log_format = nullptr;
    AndroidLogPrintFormat print_format = FORMAT_OFF;

    /* Lists built by the parser: head first, later lines right after it. */
    LogEntry* stream_list = nullptr;
    LogEntry* snap_list = nullptr;
    LogEntry* notify_list = nullptr;
    LogEntry* misc = nullptr;                /* the one misc record, or null */
};

extern DaemonState g_daemon;

/* Entry points of the workers and helpers of later subsystems. Each is null
 * until the file that implements it registers itself (a static initialiser
 * setting its pointer); start-up calls whatever is present, in its order. */
struct TabuloHooks {
    void (*start_command_socket)() = nullptr;       /* listening thread */
    void (*exec_startup_snaps)() = nullptr;         /* level-7 snap entries */
    void (*capture_all)() = nullptr;                /* one capture of every snap entry */
    void* (*snapshot_worker)(void*) = nullptr;
    void* (*notify_worker)(void*) = nullptr;
    void* (*bt_worker)(void*) = nullptr;
    void* (*tcp_worker)(void*) = nullptr;
    void* (*modem_worker)(void*) = nullptr;
    void* (*kmemleak_worker)(void*) = nullptr;
    void (*bt_snoop_off)() = nullptr;               /* reload while bt runs */
    /* Called by gen_outfd for cp entries before their file is opened. */
    void (*before_cp_open)(LogEntry* entry, const char* path) = nullptr;
};

extern TabuloHooks g_hooks;

/* Logs an error-priority "TABULO" message "FUNC: text [errno]\n"; errno is
 * taken before the arguments are evaluated and kept. TLOG names the calling
 * function; TLOG_AS names the given one, for helpers that report on behalf of
 * the operation whose messages they print (the stream worker, the signal
 * handlers, main). */
#define TLOG_AS(func, fmt, ...)                                                     \
    do {                                                                            \
        int tlog_errno_ = errno;                                                    \
        hw::log_print(hw::LOG_ERROR, "TABULO", "%s: " fmt " [%d]\n",                \
                      func __VA_OPT__(, ) __VA_ARGS__, tlog_errno_);                \
        errno = tlog_errno_;                                                        \
    } while (0)
#define TLOG(fmt, ...) TLOG_AS(__func__, fmt __VA_OPT__(, ) __VA_ARGS__)

/* ---- Configuration (config.cpp) ---------------------------------------------- */

int parse_config();
/* The work folder (workdir.cpp): a descriptor of it once it is owned by
 * tabulo's user and writable by no one else (anything else there is moved
 * aside and a fresh folder made), or -1 (logged). */
int open_work_dir();
/* The work copy, read-only, under the same rule; a missing or moved-aside
 * copy is replaced by a copy of shipped (the process ends when shipped does
 * not exist). Null when no work copy can be used. */
FILE* open_work_config(const char* shipped);
/* Splits at the next TAB run: terminates the current field and returns the
 * next one, or logs "FIELD is null!" and returns null when no TAB follows. */
char* parse_string(char* p, const char* field);
int parse_3_entries(char* line);
int parse_4_entries(char* line);
int parse_5_entries(char* line);
int parse_6_entries(char* line);
/* Sub-directory of a stream entry chosen from the start of its name. */
const char* stream_subdir(const char* name);
/* True when the misc record exists and is on; a missing misc line means off. */
bool misc_on();

/* ---- Log files and rotation (logfile.cpp) ---------------------------------------- */

/* True when path lies on internal storage (begins with "/sdcard/tabulo"). */
bool is_internal(const char* path);
/* buf := root/dated/subdir, made 0777; ends the process when it cannot be made. */
char* gen_logpath(char* buf, size_t size, const LogEntry* entry);
/* buf := path of the entry's current file ("0-base-..." reused when present). */
char* gen_logfile(char* buf, size_t size, const LogEntry* entry);
/* Opens the entry's current file, unbuffered (the entry buffers); written :=
 * its size. */
FILE* gen_outfd(LogEntry* entry);
/* Rotates the entry's file when it has reached the limit of its storage.
 * Caller holds file_lock. */
void check_rotate(LogEntry* entry);
void rotatelogs(int keep, LogEntry* entry);
void file_name_rotate(LogEntry* entry, int keep, const char* dir);
/* Renumbers the entry's older files in dir to 1, 2, 3, ... in their order
 * (a gap closed, a number held twice split), as a rotation cut short by a
 * crash may leave them. Run when a stream starts. */
void repair_numbering(LogEntry* entry, const char* dir);
/* Copies src to dst (handset paths). 0, or -1 when either cannot be opened. */
int cp_file(const char* src, const char* dst);
/* Older files kept per stream on the storage in use: 1 internal, 9 on the card. */
int rotate_keep();
/* Moves the entry's current file (0-...) to 1-... with the older ones, as a
 * rotation does; for a writer that truncates the file it is given. True when
 * there was a current file. */
bool retire_current_file(LogEntry* entry);
/* Writes all of data, repeating after EINTR. */
ssize_t write_all(int fd, const void* data, size_t length);
/* Rotation limit in bytes of the entry's storage (64-bit: large internal
 * sizes must not overflow). */
long long rotate_limit_bytes();

/* ---- Start-up and storage (startup.cpp) -------------------------------------------- */

[[noreturn]] void tabulo_main();
/* Ends the process with status 0 after flushing what can be flushed. */
[[noreturn]] void tabulo_exit();
void setup_signals();
void handle_tabulo_property();
void init_external_storage();
int sdcard_mounted();
void handler_internal_log_size();
/* The internal rotation size for a free-space figure in KiB; 0 when the space
 * is not enough for logging at all. */
int internal_log_size_for(unsigned long long free_kb);
void handle_top_logdir();
void create_log_dir();
void handler_last_dir();
void use_ori_log_dir();
void handle_uboot_log();
void check_available_volume();
void reload(int flush);
void flush_streams();
/* Start-ups that end before the daemon is set up (a process restarted by
 * init) are counted in SETUP_TRIES_PROP; after two in a row on external
 * storage the next start uses internal storage and says so in the log.
 * apply_setup_fallback is called once the storage is chosen, setup_done once
 * every worker runs. */
constexpr const char* SETUP_TRIES_PROP = "tabulo.setup_tries";
void apply_setup_fallback();
void setup_done();
/* Removes path (file, symbolic link or directory tree) without following
 * symbolic links. 0, or -1 with errno. */
int remove_tree(const char* path);
/* Renames path (a file, link or folder others may have planted) to
 * "path.untrusted-SECONDS[-N]" and logs why; 0, or -1 (logged) when it
 * cannot be moved. */
int move_aside(const char* path, const char* why);
/* At start: a log root that is a symbolic link (or not a directory) is
 * moved aside, so that a fresh folder is made in its place and nothing is
 * written or removed through the link; false, with logging disabled, when
 * it cannot be moved. */
bool use_log_root();
/* Builds "root/dated[/rest]" into buf. */
char* log_dir_path(char* buf, size_t size, const char* rest);
/* The handset's local time now, broken down (names of captured files). */
inline struct tm local_now() {
    time_t now = hw::time(nullptr);
    struct tm tm {};
    hw::localtime_r(&now, &tm);
    return tm;
}

/* ---- Stream worker (stream.cpp) ------------------------------------------------------ */

int open_device(LogEntry* entry, const char* path);
void write_time_banner(LogEntry* entry);
void write_lost_marker(LogEntry* entry);
/* Appends text to the entry's output buffer and writes the buffer out once
 * it holds STREAM_FLUSH_BYTES; counts it in written and rotates. A
 * file that cannot be opened is tried again on its own schedule (1 s, then
 * doubling up to 30 s) without ever pausing the caller; a failed write keeps
 * the bytes for the next attempt. Once STREAM_PENDING_MAX bytes wait, the
 * oldest whole lines are given up and counted; the next write that succeeds
 * begins with the lost marker and that count. Returns 0, or -1 when text was
 * given up. Caller does not hold file_lock. */
int stream_write(LogEntry* entry, const char* text, size_t length);
/* Writes the entry's buffer out (the main loop's flush, exit). Caller holds
 * file_lock. 0 when nothing is left waiting. */
int stream_flush(LogEntry* entry);
constexpr size_t STREAM_FLUSH_BYTES = 64 * 1024;
constexpr size_t STREAM_PENDING_MAX = 1024 * 1024;
void* stream_log_handler(void*);

/* Kernel lines: each line of a read gets the time prefix; text after the last
 * newline is carried into the next read (and forced out as a line of its own
 * once it exceeds KMSG_CARRY_MAX). Output goes to emit in pieces of at most
 * KMSG_OUT_SIZE bytes, each ending at a line end. */
constexpr size_t KMSG_IN_SIZE = 5120;
constexpr size_t KMSG_OUT_SIZE = 10240;
constexpr size_t KMSG_CARRY_MAX = 4096;
struct KmsgCarry {
    char text[KMSG_CARRY_MAX + 1] = {};
    size_t len = 0;
};
void kmsg_prefix_lines(KmsgCarry* carry, const char* in, size_t n, const char* prefix,
                       void (*emit)(void* ctx, const char* text, size_t len), void* ctx);
/* The kernel time prefix "MM-DD hh:mm:ss.mmm " of the handset's local time. */
void kmsg_time_prefix(char* buf, size_t size);

/* Outcome of decoding one logger read. */
enum RecordResult { RECORD_LINE, RECORD_DROPPED, RECORD_BAD_LENGTH };
/* Decodes and formats one logger read of n bytes (buf holds n + 1 bytes).
 * RECORD_LINE: *line (line_buf, or a heap block the caller frees) holds
 * *line_len bytes. RECORD_BAD_LENGTH: *expected and *got are the header's
 * payload length and n - 20. */
RecordResult format_logger_record(char* buf, size_t n, bool events, AndroidLogFormat* format,
                                  const EventTagMap* map, char* line_buf, size_t line_buf_size,
                                  char** line, size_t* line_len, int* expected, int* got);
/* Filter text for the main entry's level ("*:D" for unknown levels). */
const char* filter_for_level(int level);

/* ---- Tests ------------------------------------------------------------------------------ */

/* Drops every list and puts DaemonState back to its initial values. */
void tabulo_reset_state();
