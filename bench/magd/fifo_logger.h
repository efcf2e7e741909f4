/* fifo_logger.h -- a logger for the magd benchmarks that costs a system
 * call per record and nothing more: /dev/log/main of a temporary handset
 * root is a FIFO, drained by a thread that reads without blocking and
 * sleeps between reads, so a record's write wakes nobody. (A link to the
 * host's /dev/null would not do: handset paths resolve inside the root, so
 * the log layer would find no logger and print every line to standard
 * error.) Sets HANDSET_ROOT for the process. */
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

class FifoLogger {
  public:
    /* False (with a message) when the root or the FIFO could not be made. */
    bool start()
    {
        /* In memory where there is such a file system: a FIFO's writes
         * update its times, which on a journalling disk costs a block
         * write per record. */
        char shm[] = "/dev/shm/magdbench.XXXXXX", tmp[] = "/tmp/magdbench.XXXXXX";
        char* tmpl = mkdtemp(shm) ? shm : tmp;
        if (tmpl == tmp && !mkdtemp(tmp)) {
            perror("mkdtemp");
            return false;
        }
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/dev/log");
        const std::string logger = root_ + "/dev/log/main";
        rd_ = mkfifo(logger.c_str(), 0600) == 0 ? open(logger.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        if (rd_ < 0) {
            perror("logger FIFO");
            return false;
        }
        fcntl(rd_, F_SETPIPE_SZ, 1 << 20);   /* room for a few ms of lines between two drains */
        drain_ = std::thread([this] {
            static char buf[1 << 16];
            const struct timespec pause = {0, 2000000};
            while (!done_.load(std::memory_order_relaxed)) {
                while (read(rd_, buf, sizeof buf) > 0) {
                }
                nanosleep(&pause, nullptr);
            }
        });
        setenv("HANDSET_ROOT", root_.c_str(), 1);
        return true;
    }

    ~FifoLogger()
    {
        done_ = true;
        if (drain_.joinable())
            drain_.join();
        if (rd_ >= 0)
            close(rd_);
        std::error_code ec;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ec);
    }

  private:
    std::string root_;
    int rd_ = -1;
    std::atomic<bool> done_{false};
    std::thread drain_;
};
