/* pcm.cpp -- the PCM calls of pcm.h on the kernel's ALSA PCM ioctls. */
#include "platform/pcm.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sound/asound.h>

#include "platform/hw.h"

// Opens a PCM device node, settles its hardware and then its software parameters with the driver,
// and starts or drops the stream, all through one heap-allocated struct. pcm_open hands that
// struct back even when setup fails, so callers test pcm_is_ready and read the reason with
// pcm_get_error. The descriptor is the state the calls share: it is -1 until the node opens and
// again after a failed setup, and pcm_start and pcm_close go by it. Nothing here locks, and
// pcm_close must be the last call because it frees the struct.
struct pcm {
    int fd;                    /* -1 when not open */
    unsigned int flags;
    struct pcm_config config;
    char error[128];
};

namespace {

/* The structures handed to the driver must have the kernel's layout of the
 * target: 32-bit ARM's snd_pcm_uframes_t is 4 bytes wide, a PC's 8. */
#if defined(__arm__)
static_assert(sizeof(snd_pcm_hw_params) == 604, "hw_params layout of the 32-bit kernel");
static_assert(sizeof(snd_pcm_sw_params) == 104, "sw_params layout of the 32-bit kernel");
#elif defined(__x86_64__) || defined(__aarch64__)
static_assert(sizeof(snd_pcm_hw_params) == 608, "hw_params layout of the 64-bit kernel");
static_assert(sizeof(snd_pcm_sw_params) == 136, "sw_params layout of the 64-bit kernel");
#endif

void set_error(struct pcm* p, int err, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void set_error(struct pcm* p, int err, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(p->error, sizeof p->error, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, so n of 128 or more means the text was cut and no
    // room is left for the errno text.
    if (err && n >= 0 && (size_t)n < sizeof p->error)
        snprintf(p->error + n, sizeof p->error - (size_t)n, ": %s", strerror(err));
}

snd_mask* param_mask(snd_pcm_hw_params* p, int n) {
    // The enum numbers masks and intervals in one sequence while each array starts at 0, hence the
    // subtraction. n is not range-checked.
    return &p->masks[n - SNDRV_PCM_HW_PARAM_FIRST_MASK];
}
snd_interval* param_interval(snd_pcm_hw_params* p, int n) {
    return &p->intervals[n - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
}

/* Every mask full and every interval open: the driver may choose anything
 * that is not set below. */
void params_init(snd_pcm_hw_params* p) {
    memset(p, 0, sizeof *p);
    for (int n = SNDRV_PCM_HW_PARAM_FIRST_MASK; n <= SNDRV_PCM_HW_PARAM_LAST_MASK; n++) {
        snd_mask* m = param_mask(p, n);
        // Opens values 0 to 63; the higher words of the mask stay zero from the memset.
        m->bits[0] = ~0u;
        m->bits[1] = ~0u;
    }
    for (int n = SNDRV_PCM_HW_PARAM_FIRST_INTERVAL; n <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL; n++) {
        snd_interval* i = param_interval(p, n);
        i->min = 0;
        i->max = ~0u;
    }
    // Asks the driver to refine every parameter, not just those set later.
    p->rmask = ~0u;
    p->cmask = 0;
    p->info = ~0u;
}

/* A mask holding the one value bit. */
void param_set_mask(snd_pcm_hw_params* p, int n, unsigned int bit) {
    snd_mask* m = param_mask(p, n);
    memset(m->bits, 0, sizeof m->bits);
    // The mask is an array of 32-bit words: value 10 sets bit 10 of word 0, value 35 would set bit
    // 3 of word 1.
    m->bits[bit >> 5] |= 1u << (bit & 31);
}

/* An interval of exactly one integer value. */
void param_set_int(snd_pcm_hw_params* p, int n, unsigned int value) {
    snd_interval* i = param_interval(p, n);
    i->min = value;
    i->max = value;
    i->integer = 1;
}

unsigned int param_get_int(snd_pcm_hw_params* p, int n) {
    snd_interval* i = param_interval(p, n);
    // 0 means the interval is not marked as an integer; pcm_open then keeps the size it asked for.
    return i->integer ? i->max : 0;
}

// The two enums number formats differently, so a cast would not do: PCM_FORMAT_S8 is 2, which the
// kernel reads as S16_LE.
unsigned int alsa_format(enum pcm_format f) {
    switch (f) {
    case PCM_FORMAT_S32_LE: return SNDRV_PCM_FORMAT_S32_LE;
    case PCM_FORMAT_S8: return SNDRV_PCM_FORMAT_S8;
    case PCM_FORMAT_S24_LE: return SNDRV_PCM_FORMAT_S24_LE;
    case PCM_FORMAT_S16_LE:
    default: return SNDRV_PCM_FORMAT_S16_LE;
    }
}

int pcm_ioctl(struct pcm* p, unsigned long request, void* arg, size_t size) {
    int r;
    do {
        r = hw::dev_ioctl(p->fd, request, arg, size);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

unsigned int pcm_format_to_bits(enum pcm_format format) {
    switch (format) {
    case PCM_FORMAT_S32_LE:
    // A 24-bit sample travels in a 32-bit word, so a stereo frame takes 64 bits, not 48.
    case PCM_FORMAT_S24_LE: return 32;
    case PCM_FORMAT_S8: return 8;
    case PCM_FORMAT_S16_LE: return 16;
    }
    return 0;
}

struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags,
                     const struct pcm_config* config) {
    struct pcm* p = static_cast<struct pcm*>(calloc(1, sizeof(struct pcm)));
    if (!p) return nullptr;
    // calloc leaves 0 here, which is a valid descriptor; without this an early return would look
    // ready and pcm_close would close descriptor 0.
    p->fd = -1;
    p->flags = flags;
    if (!config) {
        set_error(p, 0, "no pcm configuration");
        return p;
    }
    p->config = *config;

    char node[64];
    snprintf(node, sizeof node, "/dev/snd/pcmC%uD%u%c", card, device, (flags & PCM_IN) ? 'c' : 'p');
    p->fd = hw::open(node, O_RDWR);
    if (p->fd < 0) {
        set_error(p, errno, "cannot open device '%s'", node);
        return p;
    }

    struct pcm_config& c = p->config;
    unsigned int bits = pcm_format_to_bits(c.format);
    snd_pcm_hw_params hp;
    params_init(&hp);
    param_set_mask(&hp, SNDRV_PCM_HW_PARAM_ACCESS, SNDRV_PCM_ACCESS_RW_INTERLEAVED);
    param_set_mask(&hp, SNDRV_PCM_HW_PARAM_FORMAT, alsa_format(c.format));
    param_set_mask(&hp, SNDRV_PCM_HW_PARAM_SUBFORMAT, SNDRV_PCM_SUBFORMAT_STD);
    param_set_int(&hp, SNDRV_PCM_HW_PARAM_SAMPLE_BITS, bits);
    param_set_int(&hp, SNDRV_PCM_HW_PARAM_FRAME_BITS, bits * c.channels);
    param_set_int(&hp, SNDRV_PCM_HW_PARAM_CHANNELS, c.channels);
    param_set_int(&hp, SNDRV_PCM_HW_PARAM_RATE, c.rate);
    param_set_int(&hp, SNDRV_PCM_HW_PARAM_PERIOD_SIZE, c.period_size);
    param_set_int(&hp, SNDRV_PCM_HW_PARAM_PERIODS, c.period_count);
    // The driver writes its choices back into hp, and the thresholds below depend on them, so this
    // request has to come before the software parameters.
    if (pcm_ioctl(p, SNDRV_PCM_IOCTL_HW_PARAMS, &hp, sizeof hp) < 0) {
        set_error(p, errno, "cannot set hw params");
        goto fail;
    }
    /* The driver may have chosen other sizes: go on with its choice. */
    if (unsigned v = param_get_int(&hp, SNDRV_PCM_HW_PARAM_PERIOD_SIZE)) c.period_size = v;
    if (unsigned v = param_get_int(&hp, SNDRV_PCM_HW_PARAM_PERIODS)) c.period_count = v;

    {
        // The enclosing braces end the scope of buffer before the fail label; C++ rejects a goto
        // that jumps past an initialised variable still in scope.
        snd_pcm_uframes_t buffer = (snd_pcm_uframes_t)c.period_size * c.period_count;
        // With 4 periods of 1024 frames the buffer is 4096, so a zero start threshold becomes 2048
        // and a zero stop threshold 4096.
        if (!c.start_threshold) c.start_threshold = (unsigned)(buffer / 2);
        if (!c.stop_threshold) c.stop_threshold = (unsigned)buffer;
        snd_pcm_sw_params sp;
        memset(&sp, 0, sizeof sp);
        sp.tstamp_mode = SNDRV_PCM_TSTAMP_NONE;
        sp.period_step = 1;
        sp.avail_min = 1;
        sp.start_threshold = c.start_threshold;
        sp.stop_threshold = c.stop_threshold;
        sp.silence_threshold = c.silence_threshold;
        sp.silence_size = 0;
        sp.xfer_align = c.period_size / 2;
        /* The largest multiple of the buffer size that stays below INT_MAX. */
        snd_pcm_uframes_t boundary = buffer ? buffer : 1;
        while (boundary * 2 <= (snd_pcm_uframes_t)INT_MAX - buffer) boundary *= 2;
        // Reached by doubling, so it is the buffer size times a power of two: 4096 ends at
        // 1073741824. An empty buffer starts from 1, since doubling 0 would never end.
        sp.boundary = boundary;
        if (pcm_ioctl(p, SNDRV_PCM_IOCTL_SW_PARAMS, &sp, sizeof sp) < 0) {
            set_error(p, errno, "cannot set sw params");
            goto fail;
        }
    }
    return p;

fail:
    // The error text is already stored, so close may change errno. Resetting fd keeps pcm_close
    // from closing the same number again.
    hw::close(p->fd);
    p->fd = -1;
    return p;
}

int pcm_is_ready(const struct pcm* pcm) { return pcm && pcm->fd >= 0; }

int pcm_start(struct pcm* p) {
    // Leaves the error text alone, so the reason recorded by pcm_open survives.
    if (!pcm_is_ready(p)) return -1;
    // The kernel starts a stream only from the prepared state.
    if (pcm_ioctl(p, SNDRV_PCM_IOCTL_PREPARE, nullptr, 0) < 0) {
        set_error(p, errno, "cannot prepare channel");
        return -1;
    }
    if (pcm_ioctl(p, SNDRV_PCM_IOCTL_START, nullptr, 0) < 0) {
        set_error(p, errno, "cannot start channel");
        return -1;
    }
    return 0;
}

// The text lives inside the struct: the next failure overwrites it and pcm_close frees it.
const char* pcm_get_error(const struct pcm* pcm) { return pcm ? pcm->error : "no pcm"; }

int pcm_close(struct pcm* p) {
    if (!p) return 0;
    if (p->fd >= 0) {
        // Discards frames still queued instead of waiting for them to play; the result is ignored
        // because the descriptor is closed either way.
        pcm_ioctl(p, SNDRV_PCM_IOCTL_DROP, nullptr, 0);
        hw::close(p->fd);
    }
    free(p);
    return 0;
}
