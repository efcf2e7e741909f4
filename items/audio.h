/* audio.h -- the audio items' shared procedures: sound card lookup, mixer
 * playback, the modem's audio loop, the headset switch and key, the FM
 * receiver and its audio route.
 *
 * hwcheck's receiver, loopback, headset and FM items are built on these;
 * benchtest's variants call the same procedures with their differences in
 * an audio_variant record (mixer control of the receiver path, log names,
 * the loop command's log line).
 */
#pragma once

#include <stdint.h>

/* What differs between the programs' audio items. */
struct audio_variant {
    int receiver_control;          /* mixer control of the receiver path (90; benchtest 89) */
    const char* playback_name;     /* function named in the playback worker's log lines */
    int loop_log_bench;            /* 1: benchtest's loop-command log line, at warning priority */
};
extern const audio_variant audio_variant_hwcheck;

/* Sample the playback modes play. */
extern const char* const AUDIO_SAMPLE_FILE;   /* "/system/media/benchtest_sample.wav" */
/* Name of the sound card the items route. */
extern const char* const AUDIO_CARD_NAME;     /* "vtrxphone" */

/* The card number the link "/proc/asound/NAME" names ("cardN", exactly 5
 * characters), or -1. */
int get_card_num_by_name(const char* name);

/* Request of a playback worker: mode 0 loudspeaker, any other the receiver
 * (the FM route is started with 1); the item sets stop to 1 to end it. */
struct playback_request {
    int mode;
    volatile int stop;
    const audio_variant* variant;  /* null: hwcheck's */
    volatile int failed;           /* set by the thread: a playback was killed or stopped at its bound */
};
/* Loudspeaker or receiver playback: switches the path on, plays the sample
 * again and again until stop, switches the path off. */
void* playback_thread(void* request);
/* FM to headset route: I2S port to the voice-band codec, FM downlink PCM,
 * mixer path; kept until stop or *running (may be null) drops to 0, then
 * undone. */
struct fm_route_request {
    playback_request base;
    volatile int* running;
};
void* fm_playback_thread(void* request);

/* The modem's audio loop (AT+SPVLOOP); the answer is not examined. */
void at_cmd_audio_loop(int enable, int mode, int volume, int type, int format, int delay);
void at_cmd_audio_loop_v(const audio_variant* v, int enable, int mode, int volume, int type,
                         int format, int delay);
/* Loop modes. */
enum {
    AUDIO_LOOP_RECEIVER = 0,       /* microphone to receiver */
    AUDIO_LOOP_SPEAKER = 1,        /* microphone to loudspeaker */
    AUDIO_LOOP_HEADSET_MIC = 2,    /* headset with microphone */
    AUDIO_LOOP_HEADSET = 4,        /* headset without microphone */
};
/* On in a mode (volume 8, type 2, format 3, delay 0), and off. */
void audio_loop_on(const audio_variant* v, int mode);
void audio_loop_off(const audio_variant* v);

/* Headset switch "/sys/class/switch/h2w/state" and key device. */
extern const char* const HEADSET_STATE_FILE;
extern const char* const HEADSET_KEY_DEVICE;  /* "headset-keyboard" */
/* Reads the switch (up to 8 bytes from offset 0): its value, or previous
 * when the read fails (logged "[%s]: read fd fail error[%d]=%x\n" with
 * who). */
int headset_read_state(int fd, int previous, const char* who);
/* Waits up to timeout_ms for one key record of the headset key device.
 * 1 with the record's type, code and value, 0 when none came, -1 on a
 * read error or a short record (logged "%s: read event too small %d\n"). */
int headset_read_key(int fd, int timeout_ms, int* type, int* code, int* value);
/* The key value a record means: value for a key record of 226 or 107,
 * else -1. */
int headset_key_value(int type, int code, int value);

/* FM receiver "/dev/Kelvo_FM" and its requests (each takes an int). */
extern const char* const FM_DEVICE;
enum : unsigned long {
    FM_IOCTL_ENABLE = 0x40045200,   /* 1 on, 0 off */
    FM_IOCTL_VOLUME = 0x40045207,   /* 0 mute .. 9 */
    FM_IOCTL_TUNE = 0x40045202,     /* frequency, 100 kHz units */
    FM_IOCTL_RSSI = 0x4004520A,     /* receives dBm */
};
/* Seek request (write, 'R' 4, 16 bytes): the station found comes back in
 * reserved. */
struct fm_seek_request {
    int32_t freq;        /* start, 100 kHz units */
    int32_t direction;   /* 1 up */
    int32_t timeout;     /* ms */
    int32_t reserved;    /* frequency found */
};
static_assert(sizeof(fm_seek_request) == 16, "the driver's seek record");
constexpr unsigned long FM_IOCTL_SEEK = 0x40105204;
constexpr int FM_TEST_FREQ = 875;   /* 87.5 MHz */
constexpr int FM_RSSI_LIMIT = -105; /* weaker than this fails */
/* One request with an int argument: 0, or -1 with errno. */
int fm_request(int fd, unsigned long request, int* value);
/* A seek: the ioctl's result (0 found, else failed), the record updated. */
int fm_seek(int fd, fm_seek_request* request);
/* Switches the receiver off (enable 0) and closes it: 0, or -1 when
 * disabling or closing failed (logged; the descriptor is closed in every
 * case). */
int fm_close_receiver(int fd);
