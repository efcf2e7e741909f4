/* feeds.h -- the viewer's side panels as JSON: the Android log tail and
 * magd's orientation beside the simulator's true one.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <mutex>
#include <string>

#include "sim/device.h"
#include "sim/models/orientation.h"

namespace sim {

/* Valid UTF-8 as it stands, anything else as U+FFFD, JSON-escaped and quoted. */
std::string json_string(const std::string& s);

/* The newest Android log records, numbered from 1 in arrival order, for
 * GET /log?after=N. Filled by the server's log observer, read by the HTTP
 * thread. */
class LogTail {
  public:
    explicit LogTail(size_t capacity) : capacity_(capacity) {}
    void add(const Server::LogRecord& r);
    /* {"next":S,"first":F,"records":[...]}: the records numbered above
     * after, at most limit of them (the oldest first). next is the number to
     * ask after next time; first the oldest still kept, so a reader that
     * fell behind the ring sees that records were dropped. */
    std::string json_after(uint64_t after, size_t limit) const;

  private:
    struct Entry {
        uint64_t seq;
        Server::LogRecord rec;
    };
    size_t capacity_;
    mutable std::mutex lock_;
    std::deque<Entry> ring_;
    uint64_t last_seq_ = 0;
};

/* {"present":false} without a magnetometer, else its readout: records,
 * rate, age of the last record, magd's azimuth, pitch and roll in degrees,
 * its accuracy, and the true heading, pitch and roll. */
std::string mag_json(bool present, const MagReadout& m);

}  // namespace sim
