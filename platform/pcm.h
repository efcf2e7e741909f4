/* pcm.h -- PCM playback and capture on the kernel's ALSA PCM device interface.
 *
 * The subset of the tinyalsa calls the audio items use: open a PCM device
 * ("/dev/snd/pcmC<card>D<device>p", or "c" with PCM_IN) through the platform
 * seam, set its hardware and software parameters from a pcm_config, prepare
 * and start it. pcm_open never returns null: a PCM that failed to open is
 * not ready, and pcm_get_error says why. The ioctl structures are the
 * kernel's for the build target, so the same code serves the handset's
 * 32-bit kernel and the PC.
 */
#pragma once

#include <stddef.h>

/* pcm_open flags. */
#define PCM_OUT 0x00000000
#define PCM_IN 0x10000000

enum pcm_format {
    PCM_FORMAT_S16_LE = 0,
    PCM_FORMAT_S32_LE,
    PCM_FORMAT_S8,
    PCM_FORMAT_S24_LE,
};

struct pcm_config {
    unsigned int channels;
    unsigned int rate;
    unsigned int period_size;    /* frames per period */
    unsigned int period_count;   /* periods in the buffer */
    enum pcm_format format;
    /* 0 picks the usual value: start at half the buffer, stop when the
     * whole buffer has run dry, no silence filling. */
    unsigned int start_threshold;
    unsigned int stop_threshold;
    unsigned int silence_threshold;
};

struct pcm;

/* Opens the device and applies config (rewritten with what the driver
 * chose). Returns the PCM, ready or not; null only when out of memory. */
struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags,
                     const struct pcm_config* config);
/* 1 when the device is open and configured. */
int pcm_is_ready(const struct pcm* pcm);
/* Prepares and starts the stream: 0, or -1 with the error text set. */
int pcm_start(struct pcm* pcm);
/* The text of the last failure ("" when none). */
const char* pcm_get_error(const struct pcm* pcm);
/* Closes the device and frees the PCM (null is allowed). 0. */
int pcm_close(struct pcm* pcm);

/* Bits per sample of a format (0 for an unknown one). */
unsigned int pcm_format_to_bits(enum pcm_format format);
