/* byte_ring.h -- entries of any size kept oldest first in one block of
 * bytes, for the logger model's rings (the device buffers and the history
 * of `log` and `wait`).
 *
 * Each entry is its size (u32) and its bytes. New entries go at the end of
 * the block and the oldest leave from the front; when an entry no longer
 * fits at the end, the live entries move back to the start of the block
 * (and the block grows when even that leaves too little room). The block
 * is kept at least twice the live bytes, so an entry's bytes are moved at
 * most about once, every entry is contiguous, and adding one costs no
 * allocation once the block has its size: a record touches only the bytes
 * just after the last one, instead of a fresh allocation per record. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace sim {

class ByteRing {
  public:
    /* live_hint: the live bytes expected at most (the block starts at twice that). */
    explicit ByteRing(size_t live_hint = 0) : hint_(live_hint) {}

    /* Room for a new newest entry of size bytes, to be filled by the caller
     * before the ring is used again. */
    uint8_t* append(size_t size) {
        const size_t need = kPrefix + size;
        if (tail_ + need > buf_.size()) make_room(need);
        uint32_t s = static_cast<uint32_t>(size);
        memcpy(&buf_[tail_], &s, kPrefix);
        uint8_t* at = &buf_[tail_ + kPrefix];
        tail_ += need;
        count_++;
        return at;
    }
    void push_back(const void* data, size_t size) {
        if (size) memcpy(append(size), data, size);
        else append(0);
    }

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    /* Bytes of the entries themselves, without their size prefixes. */
    size_t bytes() const { return tail_ - head_ - kPrefix * count_; }

    /* The oldest entry (the ring is not empty). */
    const uint8_t* front(size_t* size) const {
        uint32_t s;
        memcpy(&s, &buf_[head_], kPrefix);
        *size = s;
        return &buf_[head_ + kPrefix];
    }
    void pop_front() {
        size_t s;
        front(&s);
        head_ += kPrefix + s;
        if (--count_ == 0) head_ = tail_ = 0;
    }

    /* fn(const uint8_t* data, size_t size) for every entry (at most limit
     * of them), oldest first. */
    template <class Fn>
    void each(Fn&& fn, size_t limit = SIZE_MAX) const {
        for (size_t at = head_; at < tail_ && limit; limit--) {
            uint32_t s;
            memcpy(&s, &buf_[at], kPrefix);
            fn(static_cast<const uint8_t*>(&buf_[at + kPrefix]), static_cast<size_t>(s));
            at += kPrefix + s;
        }
    }

  private:
    static constexpr size_t kPrefix = sizeof(uint32_t);

    void make_room(size_t need) {
        const size_t live = tail_ - head_;
        size_t want = 2 * (live + need);
        if (want < 2 * hint_) want = 2 * hint_;
        if (buf_.size() < want) {
            std::vector<uint8_t> bigger(want);
            if (live) memcpy(bigger.data(), &buf_[head_], live);
            buf_.swap(bigger);
        } else if (live) {
            memmove(buf_.data(), &buf_[head_], live);
        }
        head_ = 0;
        tail_ = live;
    }

    std::vector<uint8_t> buf_;
    size_t head_ = 0, tail_ = 0;   /* live entries are buf_[head_, tail_) */
    size_t count_ = 0;
    size_t hint_;
};

}  // namespace sim
