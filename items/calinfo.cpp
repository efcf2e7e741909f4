/* calinfo.cpp -- the calibration information screen "- 校准信息".
 *
 * Information only: asks the modem once for the GSM and WCDMA calibration
 * and final-test records and shows one line per verdict, then waits for
 * "返回". Its result is never stored in the results table; the run record
 * gets the flags read, in a step of their own.
 */
#include "items/calinfo.h"

#include <stdio.h>
#include <string.h>

#include "core/corelog.h"
#include "core/modem.h"
#include "core/runrecord.h"
#include "core/testcore.h"
#include "items/items.h"
#include "screen/ui.h"

namespace {

// Turns two modem replies into PASS or Fail lines on one screen. test_calinfo_start resets the row
// cursor, waits for the modem channel thread, then runs the GSM query and the WCDMA query in turn.
// Each query sends one AT command, gives up with a single message when the reply is unusable, and
// otherwise passes the same reply to find_and_check once per verdict. The WCDMA query first calls
// find_support_bandx, which sends further commands to learn which band names to look for.
// show_line draws each line and moves the shared cursor cali_row.
const char* const kGsmCali[] = {
    "PCS AGC calibrated", "PCS APC calibrated", "DCS AGC calibrated",
    "DCS APC calibrated", "EGSM AGC calibrated", "EGSM APC calibrated",
    "850 AGC calibrated", "850 APC calibrated", "GSM AFC calibrated",
};
const char* const kGsmFinal[] = {"PCS Final Test", "DCS Final Test", "GSM Final Test", "850 Final Test"};
const char* const kWcdmaFinal[] = {"Final Test"};
constexpr int kGsmCaliCount = sizeof kGsmCali / sizeof kGsmCali[0];
constexpr int kGsmFinalCount = sizeof kGsmFinal / sizeof kGsmFinal[0];

int cali_row = 4;   /* line cursor of the screen (item thread only) */
bool cali_all_pass = true;   /* every verdict read and PASS */

// Flips after each line, so the GSM lines are visible while the WCDMA requests still run. The
// cursor moves by exactly one row whatever ui_show_text returns, so a text has to fit on one row.
void show_line(const char* text) {
    ui_set_color(COLOR_WHITE);
    ui_show_text(cali_row, 1, text);
    cali_row++;
    fb_flip();
}

/* Shows one verdict line and records it as a flag under name. */
void show_verdict(const char* fn, const char* name, const char* fmt, int result) {
    rr_measure_flag(name, result == 0, true);
    if (result != 0) cali_all_pass = false;
    char line[64];
    snprintf(line, sizeof line, fmt, result == 0 ? "PASS" : "Fail");
    if (result != 0) CORE_LOG("[%s]: %s\n\n", fn, line);
    show_line(line);
}

/* One network's calibration record from the modem into reply. When the
 * modem does not answer (logged as "get <what> fail") or answers empty or
 * with an error, the screen says so and the answer is false. */
bool read_cali(const char* fn, const char* at, const char* net, const char* what, char* reply, size_t size) {
    memset(reply, 0, size);
    bool sent = modem_send_at(-1, at, reply, size, 0) >= 0;
    if (!sent) CORE_LOG("[%s]: get %s fail\n\n", fn, what);
    else if (reply[0] == 0 || strstr(reply, "ERR")) CORE_LOG("[%s]: get cali error info\n\n", fn);
    else return true;
    char line[64];
    snprintf(line, sizeof line, "%s Failed to get cali", net);
    show_line(line);
    rr_error("calibration-unreadable", line);
    cali_all_pass = false;
    return false;
}

void get_GSM_cali() {
    char reply[1024];
    if (!read_cali("get_GSM_cali", "AT+SGMR=0,0,3,0", "GSM", "GSM", reply, sizeof reply)) return;
    show_verdict("get_GSM_cali", "gsm-calibrated", "GSM Calibrated %s", find_and_check(reply, kGsmCali, kGsmCaliCount, "Pass"));
    show_verdict("get_GSM_cali", "gsm-final-test", "GSM Final Test %s", find_and_check(reply, kGsmFinal, kGsmFinalCount, "Pass"));
}

void get_WCDMA_cali() {
    char reply[1024];
    if (!read_cali("get_WCDMA_cali", "AT+SGMR=0,0,3,1", "WCDMA", "WCDMA cali", reply, sizeof reply)) return;
    char bands[CALI_MAX_BANDS][8];
    int found = find_support_bandx(bands);
    for (int i = 0; i < CALI_MAX_BANDS; i++) CORE_LOG("[supportband%d]:%s\n\n", i, bands[i]);
    const char* names[CALI_MAX_BANDS];
    for (int i = 0; i < CALI_MAX_BANDS; i++) names[i] = bands[i];
    /* No supported band leaves one empty name, which is checked too. */
    int count = found > 0 ? found : 1;
    show_verdict("get_WCDMA_cali", "wcdma-calibrated", "WCDMA Calibrated %s", find_and_check(reply, names, count, "Pass"));
    show_verdict("get_WCDMA_cali", "wcdma-final-test", "WCDMA Final Test %s", find_and_check(reply, kWcdmaFinal, 1, "Pass"));
}

}  // namespace

int find_and_check(const char* reply, const char* const* names, int count, const char* word) {
    size_t wlen = strlen(word);
    for (int i = 0; i < count; i++) {
        // Only the first occurrence of a name is judged. In "PCS AGC calibrated:Pass" the name
        // takes 18 characters, after points at the colon and text at "Pass". Which separator it is
        // does not matter, and longer text such as "Passed" matches too.
        const char* at = strstr(reply, names[i]);
        if (!at) {
            CORE_LOG("[%s]: get cali error info, %s\n\n", "find_and_check", names[i]);
            return -1;
        }
        const char* after = at + strlen(names[i]);
        /* The separator must be there: a name at the very end of the reply
         * has nothing after it to compare. */
        const char* text = *after ? after + 1 : after;
        if (*after == 0 || strncmp(text, word, wlen) != 0) {
            CORE_LOG("[%s]: %s, %s\n\n", "find_and_check", names[i], text);
            return -1;
        }
    }
    return 0;
}

int find_support_bandx(char names[][8]) {
    static const int kBands[] = {1, 2, 4, 5, 8};
    // All slots are emptied first because the caller logs every one, including those left unused.
    for (int i = 0; i < CALI_MAX_BANDS; i++) names[i][0] = 0;
    int found = 0;
    for (int band : kBands) {
        char cmd[32], reply[1024];
        snprintf(cmd, sizeof cmd, "AT+SPFDDBAND=0,%d", band);
        memset(reply, 0, sizeof reply);
        if (modem_send_at(-1, cmd, reply, sizeof reply, 0) < 0) {
            CORE_LOG("[%s]: get AT_CMD_SPFDDBAND%d_TEST fail\n\n", "find_support_bandx", band);
            // Wipes whatever a failed request left behind, so byte 16 below reads as 0 and the
            // loop goes on to the next band.
            memset(reply, 0, sizeof reply);
        }
        if (reply[0] == 0 || strstr(reply, "ERR")) {
            if (band == 1)
                CORE_LOG("[%s]: get support band1 error info\n\n", "find_support_bandx");
            else
                CORE_LOG("[%s]: get support band%d  error info\n\n", "find_support_bandx", band);
        }
        // Names are packed from slot 0 in query order: if only bands 1 and 5 answer '1' here, the
        // slots hold "BAND1" and "BAND5" and 2 is returned.
        if (reply[16] == '1' && found < CALI_MAX_BANDS) snprintf(names[found++], 8, "BAND%d", band);
    }
    return found;
}

int test_calinfo_start(void) {
    ui_clear_screen();
    ui_show_title("- 校准信息");
    CORE_LOG("%s start\n", "test_calinfo_start");
    cali_row = 4;
    cali_all_pass = true;
    /* The screen records no result, but the line wants its flags: a step
     * of their own, passed when every flag read PASS. */
    rr_step_start("- 校准信息");
    modem_wait_channel_thread();
    get_GSM_cali();
    get_WCDMA_cali();
    rr_step_end(cali_all_pass ? RR_PASS : RR_FAIL);
    hw::sleep_ms(100);
    ui_wait_softkey(nullptr, nullptr, "返回");
    CORE_LOG("%s end\n", "test_calinfo_start");
    return RESULT_NA;
}
