/* poll.h -- helpers of tests that watch programs work on their own
 * schedule: a bounded polling wait and a host directory's listing. */
#pragma once

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace simtest {

/* Waits (real time, bounded) until pred holds; the condition is a file or a
 * flag a program sets on its own schedule, so it is polled. The default
 * bound is generous: the whole suite may be running on two loaded cores. */
inline bool eventually(const std::function<bool()>& pred, int timeout_ms = 60000, int poll_ms = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return pred();
}

/* Names in a host directory, sorted, without hidden ones ("." and ".." too). */
inline std::vector<std::string> names_in(const std::string& host_dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(host_dir.c_str())) {
        while (struct dirent* de = readdir(d))
            if (de->d_name[0] != '.') out.push_back(de->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace simtest
