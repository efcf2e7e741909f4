/* hw_internal.h -- helpers shared inside platform/ and with sim/. */
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <map>
#include <vector>
#include <string>

namespace hw::detail {

/* Lexical normalisation of an absolute path ("..", ".", "//"). */
std::string normalize(const std::string& abs);
/* abs (a handset path) resolved inside the host directory root as
 * openat2(RESOLVE_IN_ROOT) would: links followed inside the root, ".."
 * stopping there. Returns the handset path without the root, "" after a loop
 * of links. */
std::string resolve_in_root(const std::string& root, const std::string& abs, bool follow_last);

/* open_beneath's walk for kernels without openat2 (tests run it on any). */
int open_beneath_walk(int dirfd, const char* rel, int flags, mode_t mode);

/* Reads a "name = value" file ('#' starts a comment line); missing file gives
 * an empty map. */
std::map<std::string, std::string> read_settings(const std::string& host_path);
/* Parses the same format from text. */
std::map<std::string, std::string> parse_settings(const std::string& text);

/* Writes text to host_path atomically (temporary file and rename). */
bool write_file_atomic(const std::string& host_path, const std::string& text);
/* Whole file, or "" with *ok false. */
std::string read_file(const std::string& host_path, bool* ok = nullptr);

/* The simulator's files under the root. */
std::string sim_dir();   /* ROOT/.handsim */

/* Sends one verb to the running simulator's control socket; returns the
 * verb's exit status (or -1 when no simulator answers) and its text. */
int ctl_request(const std::string& root, const std::vector<std::string>& args,
                std::string* out, int timeout_ms);

/* True when fd came from hw::open of a node served by handsim. */
bool is_served(int fd);
/* Closes a descriptor this process inherited across fork, without the
 * shutdown hw::close does: the connection is shared with the parent, which
 * still uses it. */
int close_inherited(int fd);

/* CLOCK_MONOTONIC in nanoseconds: real time, never scaled by
 * HANDSET_TIME_SCALE (spins, time-outs of the simulator's own plumbing). */
inline int64_t real_now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/* FNV-1a, 32 bits. */
uint32_t fnv1a(const std::string& s);

}  // namespace hw::detail

namespace hw::detail {
/* Control-socket line: arguments joined by tabs, with "\\", "\t" and "\n"
 * escaped, ended by a newline. */
std::string encode_args(const std::vector<std::string>& args);
bool decode_args(const std::string& line, std::vector<std::string>* args);
}  // namespace hw::detail
