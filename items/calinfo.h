/* calinfo.h -- the modem's radio calibration records and how the
 * calibration-information screen reads them. */
#pragma once

constexpr int CALI_MAX_BANDS = 8;   /* slots of the WCDMA band list */

/* 0 when every one of the count names occurs in reply and is followed, after
 * exactly one character (the separator), by word; -1 otherwise (logged). An
 * empty name matches at the start of the reply. */
int find_and_check(const char* reply, const char* const* names, int count, const char* word);
/* Fills names (CALI_MAX_BANDS slots, each at least 8 bytes) with the
 * supported WCDMA bands, asking "AT+SPFDDBAND=0,N" for bands 1, 2, 4, 5 and 8;
 * returns the number found. */
int find_support_bandx(char names[][8]);
