/* log_fallback.cpp -- the log calls of the measurement processing, for
 * builds without the platform library: a line "P/TAG: text" on stderr. */
#include <stdarg.h>
#include <stdio.h>

#include "platform/hw.h"

namespace hw {

int log_vprint(int prio, const char* tag, const char* fmt, va_list ap)
{
    static const char letters[] = "??VDIWEFS";
    char c = prio >= 0 && prio <= 8 ? letters[prio] : '?';
    fprintf(stderr, "%c/%s: ", c, tag);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    return 0;
}

int log_buf_write(int buffer, int prio, const char* tag, const char* text)
{
    (void)buffer;
    static const char letters[] = "??VDIWEFS";
    char c = prio >= 0 && prio <= 8 ? letters[prio] : '?';
    fprintf(stderr, "%c/%s: %s\n", c, tag, text);
    return 0;
}

int log_print(int prio, const char* tag, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return r;
}

}  // namespace hw
