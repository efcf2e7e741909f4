/* log.cpp -- magd's log writer. */
#include "magd/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>

#include "platform/hw.h"

namespace magd {

namespace {
std::atomic<LogSink> g_sink{nullptr};
}

void SetLogSink(LogSink sink) { g_sink.store(sink); }

void Log(int prio, const char* fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The sink is loaded once into a local, so the null test and the call use the same pointer
    // even if SetLogSink stores another in between.
    if (LogSink sink = g_sink.load())
        sink(prio, text);
    hw::log_buf_write(hw::LOG_ID_MAIN, prio, MAGD_TAG, text);
}

}  // namespace magd
