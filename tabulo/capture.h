/* capture.h -- tabulo's point-in-time captures and the workers behind them:
 * snapshots (snapshot.cpp), the crash-directory watch (notify.cpp), the
 * kernel memory-leak scans (kmemleak.cpp) and framebuffer screenshots
 * (screenshot.cpp). Paths are handset paths. */
#pragma once

#include <string>

#include "tabulo/tabulo.h"

/* One snap entry into path, or into misc/BASE.log of the dated directory
 * when path is null or empty. */
void exec_or_dump_content(LogEntry* entry, const char* path);
/* The same, only while logging is enabled and misc is on. */
void exec_snap_if_enabled(LogEntry* entry, const char* path);
/* Every entry of level 6 or less into one new misc/snapshot_hh-mm-ss.log. */
void capture_all(LogEntry* list);
/* The first snap entry whose name begins with prefix, into its own file;
 * 0, or -1 when no entry matches. */
int capture_by_name(const char* prefix);
/* The level-6 entries, then the Android log and the kernel log, into path. */
void capture_all_for_notify(const char* path);
/* A capture for an application crash (misc/javacrash/snapshot_hh-mm-ss.log). */
void handle_javacrash_file();
/* Level-7 entries, each into its own file (a fresh start). */
void exec_startup_snaps();

/* One step of the periodic snapshot timer: adds elapsed seconds to every
 * periodic entry, captures the due ones, and returns the seconds until the
 * nearest next one (0: none is periodic). */
int snapshot_next_due(int elapsed);
void* snapshot_log_handler(void*);
void* notify_log_handler(void*);
void* kmemleak_handler(void*);

/* A new file for a capture at path, which lies below a log root: made with
 * O_EXCL below the root's descriptor and no symbolic link followed on the
 * way, so that nothing outside the logs and nothing existing is written.
 * Null with errno (EACCES when path is under no log root). */
FILE* create_capture_file(const char* path);
/* Names of captures that must never replace one another: candidate n of
 * dir/STEM SUFFIX is "STEM SUFFIX" for n 0, "STEM_TAG SUFFIX" for 1 and
 * "STEM_TAG-n SUFFIX" after that. */
constexpr int CAPTURE_NAME_TRIES = 100;
char* capture_name(char* buf, size_t size, const char* dir, const char* stem, const char* tag,
                   const char* suffix, int n);
/* The first candidate that does not exist yet, made as create_capture_file
 * makes a file, its path left in buf; null with errno. */
FILE* create_unique_capture(char* buf, size_t size, const char* dir, const char* stem, const char* tag,
                            const char* suffix);

/* JPEG of the framebuffer page the panel shows into path: 0, or -1 when
 * the framebuffer or path cannot be used. Does nothing (0) unless
 * screenshots are on. */
int screen_shot(const char* path);

/* Runs "COMMAND >> PATH" with the resolved path quoted for the shell. */
void run_appending(const char* command, const char* path);
