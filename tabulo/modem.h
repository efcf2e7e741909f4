/* modem.h -- the modem worker: cp0..cp3 log capture, the low-power ring,
 * assert and memory dumps, and the monitor of the modemd and wcnd notices;
 * the Bluetooth snoop switch and the packet-capture child.
 *
 * cp entries are stream entries whose name begins "cp0" .. "cp3" (W, TD,
 * WCN and LTE processors). Their input is a log channel (cp1, cp3) or the
 * diag channel (cp0, cp2); the diag channel also answers the memory dump
 * request "3\n".
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>

#include "tabulo/tabulo.h"

constexpr size_t CP_READ_SIZE = 32768;             /* one read of a log or diag channel */
constexpr size_t LOW_POWER_RING_SIZE = 2097152;    /* newest cp0 output kept in low power */
constexpr uint32_t TIMESYNC_MAGIC = 0x12345678;
/* A dump ends after this many reads in a row that bring nothing (end of
 * file or a failure), one second apart, and after this many failed waits in
 * a row; the dump file keeps what arrived. */
constexpr int DUMP_MAX_EMPTY_READS = 5;
constexpr int DUMP_MAX_WAIT_ERRORS = 10;
/* Fewer chunks than this from the diag channel: the /proc image is taken too. */
constexpr int DUMP_MIN_CHUNKS = 10;
/* A dump is complete after this long without anything from the channel. */
constexpr int DUMP_SILENCE_MS = 3000;

/* The bounds of one memory dump. A dump cut short by one of them (or by a
 * stop, or by a dump file that cannot be written) keeps what it wrote and is
 * logged as incomplete with the count of bytes written. */
struct DumpBounds {
    int requests = 10;                      /* tries of "3\n", one second apart */
    int max_seconds = 120;                  /* from the request on (handset time) */
    long long max_bytes = 256LL << 20;      /* written to the dump file */
};
extern DumpBounds g_dump_bounds;            /* tests make them smaller */

/* What the daemon knows about one processor. */
struct CpInfo {
    const char* name;           /* "cp0" .. "cp3" */
    const char* enable_prop;    /* "persist.modem.w.enable" ... */
    const char* log_prop;       /* log channel property, null: the diag channel is read */
    const char* diag_prop;      /* diag channel property */
    const char* timesync;       /* time-sync channel, null: none */
    const char* proc_mem;       /* memory image under /proc */
    const char* proc_dump_fmt;  /* name of the /proc image without ".log" (in root/dated/N/) */
};

/* The processor of a cp entry (by the first three letters of its name), or null. */
const CpInfo* cp_info_of(const char* name);

/* Appended to a cp log file each time it is opened: 16 bytes, little-endian. */
struct TimeSyncRecord {
    uint32_t magic;     /* TIMESYNC_MAGIC */
    uint32_t seconds;   /* channel's seconds + local time-zone offset in s */
    uint32_t word1;     /* as read from the channel */
    uint32_t word2;
};
static_assert(sizeof(TimeSyncRecord) == 16, "the record crosses to readers of the file");
/* The record for a 12-byte channel read and a zone offset in hours. */
TimeSyncRecord timesync_record(const unsigned char raw[12], int zone_hours);
/* The record as the 16 bytes stored in the file. */
void timesync_bytes(const TimeSyncRecord& r, unsigned char out[16]);

/* The low-power ring: the newest cp0 output, zeroed at allocation. */
struct LowPowerRing {
    std::unique_ptr<unsigned char[]> data;  /* LOW_POWER_RING_SIZE bytes */
    size_t pos = 0;                         /* write position */
    bool wrapped = false;                   /* set once the ring has wrapped */

    bool allocate();
    /* Adds one read (at most CP_READ_SIZE bytes): at the write position when
     * it fits before the end, else the rest of the ring is zeroed and the
     * data goes to the start. */
    void append(const void* bytes, size_t n);
    /* Writes the ring oldest first (from the write position to the end when
     * wrapped, then from the start to the write position). 0 or -1. */
    int write_to(FILE* f) const;
};

/* ---- Operations -------------------------------------------------------------- */

void handle_init_modem_state(LogEntry* entry);
void open_modem_devices(LogEntry* entry);
/* Closes the entry's log and diag channels (once when they are the same). */
void close_modem_devices(LogEntry* entry);
/* Unix stream socket to an abstract-namespace server; descriptor or -1. */
int connect_socket_server(const char* name);
/* Maps the start of a notice to a cp entry and makes it modem_current;
 * null when no processor or no entry matches. */
LogEntry* find_modem_entry(const char* text);
/* The SIPC state files, copied into misc/sipc/ for a notice about entry's
 * processor; a copy made in the same second as an earlier one gets the
 * processor's name (and a counter) instead of replacing it. */
void handle_dump_zephal_sipc_info(const LogEntry* entry);
void write_modem_version(LogEntry* entry);
void write_modem_timestamp(LogEntry* entry, const char* path);
/* Local hour minus UTC hour, folded into -12..12. */
int get_timezone();
void handle_socket_modem(const char* text);
void handle_socket_wcn(const char* text);
/* The memory dump of one entry through its diag channel, into a new
 * cpN/cpN_memory_...log (with the /proc image when few chunks came). Runs
 * in a thread of its own while the worker goes on reading the other
 * channels; the caller switches the entry off afterwards. */
void handle_dump_modem_memory(LogEntry* entry);
void handle_dump_modem_memory_from_proc(LogEntry* entry);

void* modem_log_handler(void*);
void* handle_modem_state_monitor(void*);

/* Entry point for the command socket (low-power dump request): the next
 * cp0 read writes the ring to /data/log. */
void modem_request_ring_dump();

/* ---- Bluetooth snoop and packet capture (btsnoop.cpp, tcpcap.cpp) ---------------- */

constexpr const char* BT_STACK_CONF = "/data/misc/bluedroid/bt_stack.conf";
constexpr const char* TCP_TOOL = "/system/bin/tcp";

/* Rewrites bt_stack.conf with BtSnoopLogOutput=value and, when dir is not
 * null, BtSnoopFileName=dir. 0, or -1 when the file is missing or cannot be
 * replaced (it is then left as it was). */
int operate_bt_status(const char* value, const char* dir);
/* The new text of the file for its old text. */
std::string bt_conf_rewrite(const std::string& text, const char* value, const char* dir);
/* Entry point for reload and the clear command: snoop output off when the
 * bt worker runs. */
void bt_snoop_off();
void* bt_log_handler(void*);
void* tcp_log_handler(void*);
