/* log.h -- magd's messages to the Android log, tag "MAGD2": errors at error
 * priority, traces at debug, the start banner at info. */
#pragma once

#include <string.h>

namespace magd {

/* Formats one message (bounded, 1024 bytes) and writes it to the log. */
void Log(int prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

/* Tests observe the messages through a sink (null: none). The sink also gets
 * debug messages. Set only while no daemon thread runs. */
using LogSink = void (*)(int prio, const char* text);
void SetLogSink(LogSink sink);

}  // namespace magd

#define MAGD_TAG "MAGD2"
#define MAGD_LOGE(...) ::magd::Log(6 /* error */, __VA_ARGS__)
#define MAGD_LOGI(...) ::magd::Log(4 /* info */, __VA_ARGS__)
#define MAGD_LOGD(...) ::magd::Log(3 /* debug */, __VA_ARGS__)
/* "%s:%d Error." -- function and check number. */
#define MAGD_ERR(fn, check) MAGD_LOGE("%s:%d Error.", (fn), (check))
/* "%s:%d %s Error (%s)." -- function, check number, failing call, errno text. */
#define MAGD_SYSERR(fn, check, call, err) \
    MAGD_LOGE("%s:%d %s Error (%s).", (fn), (check), (call), strerror(err))
