/* logprint.h -- our own log-record decoding and formatting library.
 *
 * It reads the records the kernel logger devices hand out (one record per
 * read: a 20-byte logger_entry header, then the payload), decodes text
 * records (priority byte, tag, NUL, message, NUL) and binary event records
 * (u32 tag number, then typed values), filters them by tag and priority and
 * formats them as text lines ("threadtime" and the other usual layouts).
 *
 * The function names are those the log daemon's stream capture calls. The
 * library is pure: it touches no handset path itself (the caller resolves the
 * event tag map's path) and keeps no global state.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

/* Header of one logger record; the payload follows directly. */
struct logger_entry {
    uint16_t len;       /* payload length in bytes */
    uint16_t reserved;  /* padding, ignored */
    int32_t pid;        /* writer's process id */
    int32_t tid;        /* writer's thread id */
    int32_t sec;        /* time stamp, seconds since the epoch */
    int32_t nsec;       /* and nanoseconds */
};
static_assert(sizeof(logger_entry) == 20, "logger record header is 20 bytes");

/* Largest record a logger device hands out, header included. */
constexpr size_t LOGGER_ENTRY_MAX_LEN = 5120;

/* Android priorities. */
/* Fixed to int: a writer may put any byte in a record's priority, and every
 * value must be representable (shown as '?', filtered by its number). */
enum android_LogPriority : int {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT = 1,
    ANDROID_LOG_VERBOSE = 2,
    ANDROID_LOG_DEBUG = 3,
    ANDROID_LOG_INFO = 4,
    ANDROID_LOG_WARN = 5,
    ANDROID_LOG_ERROR = 6,
    ANDROID_LOG_FATAL = 7,
    ANDROID_LOG_SILENT = 8,
};

/* One decoded record. tag and message point into the record or into the
 * caller's scratch buffer; they live as long as those do. */
struct AndroidLogEntry {
    time_t tv_sec;
    long tv_nsec;
    android_LogPriority priority;
    int32_t pid;
    int32_t tid;
    const char* tag;
    size_t messageLen;
    const char* message;
};

enum AndroidLogPrintFormat {
    FORMAT_OFF = 0,
    FORMAT_BRIEF,       /* P/tag(  pid): message */
    FORMAT_PROCESS,     /* P(  pid) message  (tag) */
    FORMAT_TAG,         /* P/tag: message */
    FORMAT_THREAD,      /* P(  pid:  tid) message */
    FORMAT_RAW,         /* message */
    FORMAT_TIME,        /* MM-DD hh:mm:ss.mmm P/tag(  pid): message */
    FORMAT_THREADTIME,  /* MM-DD hh:mm:ss.mmm   pid   tid P tag     : message */
    FORMAT_LONG,        /* [ MM-DD hh:mm:ss.mmm   pid:  tid P/tag ]\nmessage\n\n */
};

struct AndroidLogFormat;
struct EventTagMap;

/* ---- Format object and filters --------------------------------------------- */

/* A new format: "brief" layout, every record passes. Never null unless out of
 * memory. */
AndroidLogFormat* android_log_format_new();
void android_log_format_free(AndroidLogFormat* format);
/* The layout named by text ("threadtime", "brief", ...); FORMAT_OFF when the
 * name is unknown. */
AndroidLogPrintFormat android_log_formatFromString(const char* text);
void android_log_setPrintFormat(AndroidLogFormat* format, AndroidLogPrintFormat value);
/* Adds filters from text: blank-separated "TAG:P" items, P one of V D I W E F S
 * (or a digit 2-8); "*" names every tag without its own filter; "TAG" alone
 * means TAG:V. Returns 0, or -1 (nothing added) when an item is malformed. */
int android_log_addFilterString(AndroidLogFormat* format, const char* text);
/* Non-zero when a record of this tag and priority passes the filters. */
int android_log_shouldPrintLine(AndroidLogFormat* format, const char* tag,
                                android_LogPriority priority);
/* The priority letter (V D I W E F S, '?' for anything else). */
char android_log_priorityChar(android_LogPriority priority);

/* ---- Record decoding --------------------------------------------------------- */

/* Decodes a text record. buf points at the header; the payload must be
 * followed by a NUL byte (at offset 20 + len). Returns 0, or -1 when the
 * payload is not a valid text record. */
int android_log_processLogBuffer(const logger_entry* buf, AndroidLogEntry* entry);

/* Decodes a binary event record: the tag number is looked up in map (a number
 * in brackets when it is unknown or map is null) and the typed values are
 * written as text into messageBuf (at most messageBufLen bytes, NUL included;
 * longer text is cut). Returns 0, or -1 on a malformed record. */
int android_log_processBinaryLogBuffer(const logger_entry* buf, AndroidLogEntry* entry,
                                       const EventTagMap* map, char* messageBuf,
                                       int messageBufLen);

/* ---- Line formatting ------------------------------------------------------------ */

/* Formats entry in the format's layout. A message of several lines gives one
 * output line per message line, each with the full prefix; trailing newlines
 * of the message are dropped. The text goes into defaultBuffer when it fits,
 * else into a malloc'ed block the caller frees (the return value tells which).
 * *outLength (when not null) gets the length without the terminating NUL.
 * Returns null on failure (out of memory, FORMAT_OFF). */
char* android_log_formatLogLine(AndroidLogFormat* format, char* defaultBuffer,
                                size_t defaultBufferSize, const AndroidLogEntry* entry,
                                size_t* outLength);

/* ---- Event tag map ------------------------------------------------------------------ */

/* Reads a tag map file: lines "NUMBER NAME [description]", '#' starts a
 * comment. fs_path is a host path (already resolved). Null when the file
 * cannot be read. */
EventTagMap* android_openEventTagMap(const char* fs_path);
void android_closeEventTagMap(EventTagMap* map);
/* The name of tag number tag, or null. */
const char* android_lookupEventTag(const EventTagMap* map, unsigned int tag);
