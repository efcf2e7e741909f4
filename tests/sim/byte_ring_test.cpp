/* byte_ring_test.cpp -- the block of bytes the logger model keeps its rings
 * in: whatever the sizes and the order of adds and removes, it holds the
 * same entries, byte for byte and in order, as a plain queue would. */
#include "sim/models/byte_ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

namespace {

std::deque<std::string> contents(const sim::ByteRing& r) {
    std::deque<std::string> out;
    r.each([&](const uint8_t* p, size_t n) { out.emplace_back(reinterpret_cast<const char*>(p), n); });
    return out;
}

/* Entries of a recognisable content: n bytes from the number i. */
std::string entry(size_t i, size_t n) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; k++) s[k] = static_cast<char>('a' + (i * 7 + k) % 26);
    return s;
}

/* Adds and removes as the logger does (add, then remove the oldest while
 * over a limit), for several limits and entry sizes, including empty
 * entries, entries larger than the size hint and limits below one entry.
 * The ring's entries, their count and their bytes always match the queue's. */
TEST(ByteRing, HoldsWhatAQueueHoldsAcrossMovesAndGrowth) {
    struct Case {
        size_t hint, limit, min_size, max_size;
    };
    const Case cases[] = {
        {1024, 1024, 0, 64},       /* many small entries, moved back often */
        {1024, 300, 100, 200},     /* one or two entries at a time */
        {64, 4096, 0, 1000},       /* a hint far too small: the block grows */
        {0, 100000, 1, 5000},      /* no hint at all */
        {4096, 10, 20, 40},        /* a limit below one entry: the newest goes too */
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        sim::ByteRing ring(c.hint);
        std::deque<std::string> model;
        size_t model_bytes = 0;
        std::mt19937 rng(7);
        std::uniform_int_distribution<size_t> size(c.min_size, c.max_size);
        for (size_t i = 0; i < 5000; i++) {
            std::string e = entry(i, size(rng));
            ring.push_back(e.data(), e.size());
            model.push_back(e);
            model_bytes += e.size();
            while (ring.bytes() > c.limit && !ring.empty()) ring.pop_front();
            while (model_bytes > c.limit && !model.empty()) {
                model_bytes -= model.front().size();
                model.pop_front();
            }
            ASSERT_EQ(ring.size(), model.size()) << i;
            ASSERT_EQ(ring.bytes(), model_bytes) << i;
            if (!model.empty()) {
                size_t n;
                const uint8_t* p = ring.front(&n);
                ASSERT_EQ(std::string(reinterpret_cast<const char*>(p), n), model.front()) << i;
            }
            if (i % 97 == 0) {
                ASSERT_EQ(contents(ring), model) << i;
            }
        }
        EXPECT_EQ(contents(ring), model);
    }
}

TEST(ByteRing, EachStopsAtItsLimitAndAnEmptiedRingStartsAfresh) {
    sim::ByteRing ring(16);
    for (int i = 0; i < 5; i++) ring.push_back(entry(i, 3).data(), 3);
    std::deque<std::string> first;
    ring.each([&](const uint8_t* p, size_t n) { first.emplace_back(reinterpret_cast<const char*>(p), n); }, 2);
    EXPECT_EQ(first, (std::deque<std::string>{entry(0, 3), entry(1, 3)}));
    while (!ring.empty()) ring.pop_front();
    EXPECT_EQ(ring.bytes(), 0u);
    ring.push_back("xyz", 3);
    EXPECT_EQ(contents(ring), std::deque<std::string>{"xyz"});
}

}  // namespace
