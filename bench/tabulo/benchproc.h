/* benchproc.h -- what the tabulo benchmarks share: wall time and starting
 * a program with extra environment and its output in a file, a temporary
 * handset root. */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace benchproc {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

/* A new temporary directory under $TMPDIR (or /tmp) named after the bench,
 * made the handset's root for this process and its children, with the
 * clock scaled by scale and SIGPIPE ignored; "" (after perror) when it cannot
 * be made. */
inline std::string enter_bench_root(const char* name, const char* scale) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        return "";
    }
    setenv("HANDSET_ROOT", tmpl.c_str(), 1);
    setenv("HANDSET_TIME_SCALE", scale, 1);
    signal(SIGPIPE, SIG_IGN);
    return tmpl;
}

/* Starts argv[0] with env added to this environment, standard output and
 * error into the file out; the child's pid. */
inline pid_t spawn_env(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& out) {
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& e : env) putenv(strdup(e.c_str()));
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

}  // namespace benchproc
