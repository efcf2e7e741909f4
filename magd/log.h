/* log.h -- magd's messages to the Android log, tag "MAGD2". */
#pragma once

#include <string.h>
#include <sys/stat.h>

#include "platform/hw.h"

#define MAGD_TAG "MAGD2"
#define MAGD_LOGE(...) hw::log_print(hw::LOG_ERROR, MAGD_TAG, __VA_ARGS__)
#define MAGD_LOGI(...) hw::log_print(hw::LOG_INFO, MAGD_TAG, __VA_ARGS__)
#define MAGD_LOGD(...) hw::log_print(hw::LOG_DEBUG, MAGD_TAG, __VA_ARGS__)
/* "%s:%d Error." -- function and check number. */
#define MAGD_ERR(fn, check) MAGD_LOGE("%s:%d Error.", (fn), (check))
/* "%s:%d %s Error (%s)." -- function, check number, failing call, errno text. */
#define MAGD_SYSERR(fn, check, call, err) \
    MAGD_LOGE("%s:%d %s Error (%s).", (fn), (check), (call), strerror(err))
