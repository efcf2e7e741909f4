/* gbtext.cpp -- UTF-8 to GB2312 for benchtest's screens and database names. */
#include "benchtest/gbtext.h"

#include <pthread.h>
#include <string.h>

#include <map>
#include <string>

#include "screen/font.h"

// Binary search, so the table must stay in ascending code point order. The 0 for a missing
// character is never a real code, which lets the caller test the result as a condition.
uint16_t eng_gb_code(uint32_t code_point) {
    int lo = 0, hi = eng_gb_table_size - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        uint32_t cp = eng_gb_table[mid].code_point;
        if (cp == code_point) return eng_gb_table[mid].gb;
        if (cp < code_point) lo = mid + 1;
        else hi = mid - 1;
    }
    return 0;
}

size_t eng_utf8_to_gb(const char* utf8, char* out, size_t size) {
    if (!out || size == 0) return 0;
    size_t n = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8 ? utf8 : "");
    int left = int(strlen(reinterpret_cast<const char*>(p)));
    while (left > 0) {
        uint32_t cp = 0;
        int used = font_decode_utf8(&cp, p, left);
        char bytes[2];
        size_t len = 1;
        if (used <= 0) {
            /* Invalid or cut short: one '?' for the bytes taken (at least one). */
            bytes[0] = '?';
            // A negative return gives the count of bad bytes to skip. A zero return consumes all
            // that is left, so the text ends with this one '?'.
            used = used < 0 ? -used : left;
            if (used == 0) used = 1;
        } else if (cp < 0x80) {
            bytes[0] = char(cp);
        } else if (uint16_t gb = eng_gb_code(cp)) {
            bytes[0] = char(gb >> 8);
            bytes[1] = char(gb & 0xFF);
            len = 2;
        } else {
            bytes[0] = '?';
        }
        // One byte stays reserved for the terminator, and a pair is never split. With size 5, two
        // pairs fill bytes 0 to 3 and a third stops the loop, since 4 + 2 >= 5.
        if (n + len >= size) break;
        memcpy(out + n, bytes, len);
        n += len;
        p += used;
        left -= used;
    }
    out[n] = 0;
    return n;
}

namespace {
pthread_mutex_t g_cache_lock = PTHREAD_MUTEX_INITIALIZER;
/* Node-based: the strings never move once inserted. */
std::map<std::string, std::string>* g_cache = nullptr;
}  // namespace

const char* eng_gb(const char* utf8) {
    if (!utf8) return "";
    pthread_mutex_lock(&g_cache_lock);
    if (!g_cache) g_cache = new std::map<std::string, std::string>;
    auto it = g_cache->find(utf8);
    if (it == g_cache->end()) {
        /* Two bytes per character at most: GB2312 is never longer than UTF-8. */
        std::string gb(strlen(utf8) + 1, '\0');
        // Trims the buffer to the converted length: one three-byte character gets 4 bytes, fills 2
        // and is kept as 2.
        gb.resize(eng_utf8_to_gb(utf8, gb.data(), gb.size()));
        it = g_cache->emplace(utf8, std::move(gb)).first;
    }
    // The pointer is used after the unlock, which holds only while entries are never erased or
    // changed.
    const char* s = it->second.c_str();
    pthread_mutex_unlock(&g_cache_lock);
    return s;
}
