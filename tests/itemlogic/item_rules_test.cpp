/* The items' judging rules: the calibration-flag and SIM reply parsers, the
 * calibration record check, the charger limits, the gravity window, the
 * proximity/light event rules and the touch frame's rectangles. */
#include <limits.h>
#include <string.h>

#include <gtest/gtest.h>

#include "items/alsps.h"
#include "items/calinfo.h"
#include "items/charge.h"
#include "items/gsensor.h"
#include "items/simcard.h"
#include "items/tp.h"
#include "tests/core/tmproot.h"

namespace {

/* Log lines need a handset root. */
const std::string& kRoot = test_root();

TEST(ChargeCalibration, Bit9OfTheHexTokenAfterTheColon) {
    struct {
        const char* reply;
        int cali;
        const char* token;
    } cases[] = {
        {"+SGMR: 0x200", 1, "0x200"},
        {"+SGMR: 0x1FF", 0, "0x1FF"},
        {"+SGMR: 200", 1, "200"},      /* without the prefix, still hexadecimal */
        {"+SGMR: 1ff", 0, "1ff"},
        {"+SGMR:\r\n \t0x20b\r\nOK", 1, "0x20b"},
        {"+SGMR: 0x2zz", 0, "0x2zz"},  /* conversion stops at the first non-hex character */
        {"+SGMR: 0x0123456789abcdef200", 1, "0x0123456789abc"},   /* token cut to 15 characters */
        {"+SGMR: -200", 0, "-200"},    /* no sign: "-" is not a hex digit */
    };
    for (const auto& c : cases) {
        char token[16] = "";
        unsigned value = 0;
        EXPECT_EQ(charge_parse_adccali(c.reply, token, &value), c.cali) << c.reply;
        EXPECT_STREQ(token, c.token) << c.reply;
    }
    EXPECT_EQ(charge_parse_adccali("+SGMR 0x200", nullptr, nullptr), -1);   /* no colon */
    EXPECT_EQ(charge_parse_adccali("+SGMR:  \r\n", nullptr, nullptr), -1);  /* no token */
    EXPECT_EQ(charge_parse_adccali("", nullptr, nullptr), -1);
}

TEST(ChargeRules, EdgesOfEveryRule) {
    EXPECT_FALSE(charge_batvol_ok(3400));
    EXPECT_TRUE(charge_batvol_ok(3401));
    EXPECT_FALSE(charge_battemp_ok(149));
    EXPECT_TRUE(charge_battemp_ok(150));
    EXPECT_TRUE(charge_battemp_ok(550));
    EXPECT_FALSE(charge_battemp_ok(551));
    EXPECT_FALSE(charge_battemp_ok(-10));
    EXPECT_FALSE(charge_chrvol_ok(4499));
    EXPECT_TRUE(charge_chrvol_ok(4500));
    EXPECT_TRUE(charge_chrvol_ok(5500));
    EXPECT_FALSE(charge_chrvol_ok(5501));

    charge_readings r = {};
    r.batvol = 3850;
    r.battemp = 250;
    r.chrvol = 6000;   /* out of range, judged only while current flows */
    r.usbin = 1;
    strcpy(r.current, "-5");
    EXPECT_TRUE(charge_passes(&r));
    strcpy(r.current, "450");
    EXPECT_FALSE(charge_passes(&r));
    r.chrvol = 5000;
    EXPECT_TRUE(charge_passes(&r));
    r.usbin = 0;
    EXPECT_FALSE(charge_passes(&r));   /* not charging */
    r.acin = 1;
    EXPECT_TRUE(charge_passes(&r));
}

TEST(SimReply, FieldsAfterTheColon) {
    struct {
        const char* reply;
        int ret, state, pin, type;
    } cases[] = {
        {"+EUICC: 0,0,1", 0, 0, 0, 1},
        {"+EUICC:  2 , 3,  255", 0, 2, 3, 255},
        {"+EUICC: 1", 0, 1, 0, 0},            /* missing fields keep their values */
        {"+EUICC: 1,x,5", 0, 1, 0, 5},        /* not a number gives 0 */
        {"+EUICC: ,,7", 0, 0, 0, 7},
        {"+EUICC: 99999999999,0,0", 0, INT_MAX, 0, 0},
        {"+CPIN: READY", -1, -1, 0, 0},       /* not an EUICC reply: unchanged */
        {"", -1, -1, 0, 0},
    };
    for (const auto& c : cases) {
        sim_status s;
        sim_status_reset(&s);
        EXPECT_EQ(sim_parse_euicc(c.reply, &s), c.ret) << c.reply;
        EXPECT_EQ(s.state, c.state) << c.reply;
        EXPECT_EQ(s.pin, c.pin) << c.reply;
        EXPECT_EQ(s.type, c.type) << c.reply;
    }
    sim_status ok[] = {{0, 0, 0}, {2, 0, 1}, {2, 0, 254}};
    sim_status bad[] = {{-1, 0, 0}, {1, 0, 1}, {2, 0, 255}, {3, 0, 1}};
    for (auto& s : ok) EXPECT_TRUE(sim_status_ok(&s)) << s.state << "," << s.type;
    for (auto& s : bad) EXPECT_FALSE(sim_status_ok(&s)) << s.state << "," << s.type;
}

TEST(CalibrationRecords, EveryNameFollowedBySeparatorAndWord) {
    const char* gsm[] = {"PCS AGC calibrated", "GSM AFC calibrated"};
    EXPECT_EQ(find_and_check("PCS AGC calibrated:PassGSM AFC calibrated:Pass", gsm, 2, "Pass"), 0);
    EXPECT_EQ(find_and_check("PCS AGC calibrated:PassGSM AFC calibrated:Fail", gsm, 2, "Pass"), -1);
    EXPECT_EQ(find_and_check("PCS AGC calibrated:Pass", gsm, 2, "Pass"), -1);   /* name missing */
    EXPECT_EQ(find_and_check("PCS AGC calibrated:Pas", gsm, 1, "Pass"), -1);
    /* A name at the very end of the reply has no separator or word after it. */
    char tail[] = "PCS AGC calibrated";
    EXPECT_EQ(find_and_check(tail, gsm, 1, "Pass"), -1);
    /* An empty name matches at the start: the text from the second character. */
    const char* none[] = {""};
    EXPECT_EQ(find_and_check("xPass", none, 1, "Pass"), 0);
    EXPECT_EQ(find_and_check("Final Test:Pass", none, 1, "Pass"), -1);
}

TEST(GravityRule, MagnitudeBetween9701And10099) {
    const gsensor_variant* v = &gsensor_hwcheck;
    for (int32_t in : {9701, -9701, 10099, -10099, 9900}) EXPECT_TRUE(gsensor_in_window(in, v)) << in;
    for (int32_t out : {9700, -9700, 10100, -10100, 0, INT32_MIN, INT32_MAX})
        EXPECT_FALSE(gsensor_in_window(out, v)) << out;
    const gsensor_variant other = {"/dev/other", 0, 965, 1083};
    EXPECT_TRUE(gsensor_in_window(-965, &other));
    EXPECT_FALSE(gsensor_in_window(1084, &other));
}

TEST(ProximityLight, SecondDistanceEventAndLightAboveTheThreshold) {
    alsps_state s;
    alsps_reset(&s);
    EXPECT_EQ(s.proximity, 1);
    struct input_event ev = {};
    ev.type = EV_ABS;
    ev.code = ABS_DISTANCE;
    ev.value = 0;
    EXPECT_EQ(alsps_apply_event(&s, &ev, ALSPS_LIGHT_THRESHOLD), 1);
    EXPECT_EQ(s.proximity, 0);
    EXPECT_FALSE(s.proximity_passed);
    EXPECT_EQ(alsps_apply_event(&s, &ev, ALSPS_LIGHT_THRESHOLD), 1);
    EXPECT_TRUE(s.proximity_passed);

    ev.code = ABS_MISC;
    ev.value = 11;
    EXPECT_EQ(alsps_apply_event(&s, &ev, ALSPS_LIGHT_THRESHOLD), 2);
    EXPECT_FALSE(s.light_passed);
    ev.value = 29;
    alsps_state b;
    alsps_reset(&b);
    alsps_apply_event(&b, &ev, 29);   /* another program's threshold */
    EXPECT_FALSE(b.light_passed);
    ev.value = 12;
    alsps_apply_event(&s, &ev, ALSPS_LIGHT_THRESHOLD);
    EXPECT_TRUE(s.light_passed);
    ev.value = 0;
    alsps_apply_event(&s, &ev, ALSPS_LIGHT_THRESHOLD);
    EXPECT_TRUE(s.light_passed);   /* sticky */

    ev.type = EV_KEY;
    EXPECT_EQ(alsps_apply_event(&s, &ev, ALSPS_LIGHT_THRESHOLD), 0);
}

TEST(TouchFrame, RectangleUnderAPoint) {
    tp_frame f;
    tp_frame_init(&f, 480, 800);
    EXPECT_EQ(f.rect_w, 48);
    EXPECT_EQ(f.rect_h, 34);
    EXPECT_EQ(f.touched, 4);
    EXPECT_EQ(tp_frame_mark(&f, -1, 10), nullptr);
    /* x = rect_w still belongs to the left column. */
    EXPECT_EQ(tp_frame_mark(&f, 48, 40), &f.left[1]);
    EXPECT_EQ(tp_frame_mark(&f, 48, 40), nullptr);   /* already done */
    /* The frame ends at y 782: column touches below give index 23. */
    EXPECT_EQ(tp_frame_mark(&f, 10, 781), &f.left[22]);
    EXPECT_EQ(tp_frame_mark(&f, 10, 782), nullptr);
    EXPECT_EQ(tp_frame_mark(&f, 470, 790), nullptr);
    EXPECT_EQ(tp_frame_mark(&f, 432, 100), &f.right[2]);
    EXPECT_EQ(tp_frame_mark(&f, 480, 100), nullptr);   /* past the last column */
    /* y = rect_h in the middle belongs to the top row. */
    EXPECT_EQ(tp_frame_mark(&f, 100, 34), &f.top[2]);
    EXPECT_EQ(tp_frame_mark(&f, 100, 748), &f.bottom[2]);
    EXPECT_EQ(tp_frame_mark(&f, 150, 782), &f.bottom[3]);   /* the bottom edge is inside */
    EXPECT_EQ(tp_frame_mark(&f, 200, 783), nullptr);
    EXPECT_EQ(tp_frame_mark(&f, 100, 400), nullptr);   /* the middle of the screen */
    EXPECT_EQ(f.touched, 10);

    /* Columns alone leave the 16 inner row rectangles. */
    tp_frame_init(&f, 480, 800);
    for (int k = 0; k < 23; k++) {
        tp_frame_mark(&f, 10, 34 * k + 5);
        tp_frame_mark(&f, 470, 34 * k + 5);
    }
    EXPECT_EQ(f.touched, 50);
    EXPECT_FALSE(tp_frame_complete(&f));
    for (int k = 1; k < 9; k++) {
        tp_frame_mark(&f, 48 * k + 20, 5);
        tp_frame_mark(&f, 48 * k + 20, 34 * 22 + 5);
    }
    EXPECT_EQ(f.touched, 66);
    EXPECT_TRUE(tp_frame_complete(&f));
}

}  // namespace
