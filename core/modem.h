/* modem.h -- the modem's AT channels and the reply tokenizers.
 *
 * The modem is reached through serial-style character devices that take AT
 * commands ("/dev/stty_w1" channel 0, "/dev/stty_w4" channel 1). At start-up
 * modem_channel_thread opens them and prepares the modem; afterwards any
 * thread may run one exchange at a time with modem_send_at (exchanges are
 * serialised by one process-wide lock, because the reply reader is shared).
 */
#pragma once

#include <stddef.h>

constexpr int MODEM_MAX_CHANNELS = 2;
constexpr int MODEM_DEFAULT_TIMEOUT_S = 5;

/* Number of channels, from "ro.modem.w.count" (0 until the thread read it). */
extern int modem_count;
/* Open descriptor per channel, -1 while not open. */
extern int at_channel_fds[MODEM_MAX_CHANNELS];
/* The modem's answer to "AT+CGMR", NUL-terminated ("" until known). */
extern char modem_version[1024];

/* Channel device path by index, or nullptr. */
const char* modem_channel_path(int channel);

/* Program variant of the channel set-up: the "AT+SFUN=2" time-out in seconds
 * (hwcheck 30, benchtest 5) and the separator at_next_token splits at
 * (hwcheck ',', benchtest ' '). Set before the channel thread starts. */
void modem_set_variant(int sfun_timeout_s, char token_separator);

/* One AT exchange: sends command (no line end) and a carriage return on fd
 * (negative: channel 0), then collects the reply lines until one containing
 * "OK" (success) or "ERROR" (failure). Lines in between are appended, without
 * separators, to reply when reply and reply_size are both non-zero; reply is
 * always NUL-terminated and holds at most reply_size - 1 bytes. timeout is the
 * wait in seconds for each piece of reply data (0 or negative: 5). Returns the
 * number of bytes stored in reply, or -1 (write error, ERROR, time-out, reply
 * too long, channel closed). */
int modem_send_at(int fd, const char* command, char* reply, size_t reply_size, int timeout);

/* The start-up thread: reads the channel count, opens the channels (retrying
 * every 1000 s while a device is missing), sends "AT", "AT+SMMSWAP=0" (two
 * channels), "AT+SFUN=2" per channel and reads the version. Ends after that. */
void* modem_channel_thread(void* unused);
/* Starts modem_channel_thread detached; 0 or -1. */
int modem_start_channel_thread();
/* Waits until the thread started by modem_start_channel_thread has ended
 * (at once when it ended before or was never started), so that no AT command
 * is sent while the channels are being prepared; at most timeout_ms of
 * handset time, since the thread retries a missing device every 1000 s.
 * True when it has ended. */
bool modem_wait_channel_thread(int timeout_ms = 5000);

/* Tokenizers over a reply held in a writable buffer; cursor advances.
 * at_skip_prefix: moves past the first ':'; -1 if cursor is null or there is none.
 * at_next_token: skips white space and splits off the text up to the next
 *   separator (the cursor becomes null at the end); null if cursor was null.
 * at_next_int: the next token as a decimal integer; -1 if there is none or it
 *   does not start with a number. */
int at_skip_prefix(char** cursor);
char* at_next_token(char** cursor);
int at_next_int(char** cursor, int* out);

/* Forgets channels, version and buffered reply data (tests). */
void modem_reset_state();
