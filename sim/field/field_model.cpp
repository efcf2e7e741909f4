/* field_model.cpp -- earth field, distortion, motion and noise of the
 * simulated magnetometer and accelerometer. */
#include "sim/field/field_model.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace simfield {

namespace {

constexpr double kPi = 3.14159265358979323846;
inline double rad(double deg) { return deg * kPi / 180.0; }
inline double deg(double r) { return r * 180.0 / kPi; }

void mul(const double a[9], const double b[9], double out[9])
{
    double t[9];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            t[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    memcpy(out, t, sizeof(t));
}

/* Right-handed rotation by angle a (radians) about a unit axis. */
void rot(char axis, double a, double out[9])
{
    double c = cos(a), s = sin(a);
    static const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    memcpy(out, I, sizeof(I));
    switch (axis) {
    case 'x': out[4] = c; out[5] = -s; out[7] = s; out[8] = c; break;
    case 'y': out[0] = c; out[2] = s; out[6] = -s; out[8] = c; break;
    default: out[0] = c; out[1] = -s; out[3] = s; out[4] = c; break;
    }
}

/* R^T v */
void mul_t(const double r[9], const double v[3], double out[3])
{
    for (int i = 0; i < 3; i++)
        out[i] = r[i] * v[0] + r[3 + i] * v[1] + r[6 + i] * v[2];
}

/* SplitMix64: a counter-based source, so a draw depends only on its key. */
uint64_t mix(uint64_t z)
{
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double unit(uint64_t bits) { return ((double)(bits >> 11) + 0.5) / 9007199254740992.0; }

int16_t saturate(double v, bool* over)
{
    long r = lround(v);
    if (r > COUNT_LIMIT) {
        *over = true;
        return COUNT_LIMIT;
    }
    if (r < -COUNT_LIMIT) {
        *over = true;
        return -COUNT_LIMIT;
    }
    return (int16_t)r;
}

int16_t clamp16(double v)
{
    long r = lround(v);
    return (int16_t)(r > 32767 ? 32767 : r < -32768 ? -32768 : r);
}

/* Layout matrices: device = L chip. */
void layout_matrix(int layout, double m[9])
{
    static const double L[8][9] = {
        {1, 0, 0, 0, 1, 0, 0, 0, 1},    /* (x, y, z) */
        {0, 1, 0, -1, 0, 0, 0, 0, 1},   /* (y, -x, z) */
        {-1, 0, 0, 0, -1, 0, 0, 0, 1},  /* (-x, -y, z) */
        {0, -1, 0, 1, 0, 0, 0, 0, 1},   /* (-y, x, z) */
        {-1, 0, 0, 0, 1, 0, 0, 0, -1},  /* (-x, y, -z) */
        {0, 1, 0, 1, 0, 0, 0, 0, -1},   /* (y, x, -z) */
        {1, 0, 0, 0, -1, 0, 0, 0, -1},  /* (x, -y, -z) */
        {0, -1, 0, -1, 0, 0, 0, 0, -1}, /* (-y, -x, -z) */
    };
    int i = (layout >= 1 && layout <= 8) ? layout - 1 : 0;
    memcpy(m, L[i], sizeof(L[i]));
}

bool parse_numbers(const char* s, double* v, int max, int* n)
{
    *n = 0;
    while (*s && *n < max) {
        char* end;
        v[*n] = strtod(s, &end);
        if (end == s)
            return false;
        (*n)++;
        s = end;
        if (*s == ',')
            s++;
        else if (*s)
            return false;
    }
    return *s == '\0';
}

}  // namespace

bool ParseMotion(const std::string& text, Motion* out)
{
    Motion m;
    std::string body = text, base;
    size_t at = body.find('@');
    if (at != std::string::npos) {
        base = body.substr(at + 1);
        body = body.substr(0, at);
    }
    std::string kind = body, args;
    size_t colon = body.find(':');
    if (colon != std::string::npos) {
        kind = body.substr(0, colon);
        args = body.substr(colon + 1);
    }
    double v[3];
    int n = 0;
    if (kind == "fixed") {
        m.kind = Motion::FIXED;
        if (!parse_numbers(args.c_str(), v, 3, &n))
            return false;
        if (n > 0) m.heading = v[0];
        if (n > 1) m.pitch = v[1];
        if (n > 2) m.roll = v[2];
    } else if (kind == "turn") {
        m.kind = Motion::TURN;
        std::string a = args;
        if (!a.empty() && (a[0] == 'x' || a[0] == 'y' || a[0] == 'z')) {
            m.axis = a[0];
            a = a.substr(1);
            if (!a.empty() && a[0] == ',')
                a = a.substr(1);
        }
        if (!parse_numbers(a.c_str(), v, 1, &n))
            return false;
        if (n > 0) m.rate_dps = v[0];
    } else if (kind == "figure8" || kind == "tilt" || kind == "slow") {
        m.kind = kind == "figure8" ? Motion::FIGURE8 : kind == "tilt" ? Motion::TILT
                                                                       : Motion::SLOW_TURNS;
        if (kind == "slow")
            m.amplitude = 90;
        if (!parse_numbers(args.c_str(), v, 2, &n))
            return false;
        if (n > 0) m.period_s = v[0];
        if (n > 1) m.amplitude = v[1];
        if (m.period_s <= 0)
            return false;
    } else {
        return false;
    }
    if (!base.empty()) {
        if (!parse_numbers(base.c_str(), v, 3, &n))
            return false;
        if (n > 0) m.heading = v[0];
        if (n > 1) m.pitch = v[1];
        if (n > 2) m.roll = v[2];
    }
    *out = m;
    return true;
}

FieldModel::FieldModel(const FieldParams& p) : p_(p) {}

void FieldModel::FromAngles(double heading, double pitch, double roll, double r[9])
{
    double a[9], b[9], c[9];
    rot('z', -rad(heading), a);
    rot('x', -rad(pitch), b);
    rot('y', -rad(roll), c);
    mul(a, b, r);
    mul(r, c, r);
}

void FieldModel::Angles(const double r[9], double* heading, double* pitch, double* roll)
{
    /* Columns of R are the device axes in world coordinates; the rows' z
     * components give "up" in device axes. */
    double up[3] = {r[6], r[7], r[8]};
    double yx = r[1], yy = r[4];  /* device y axis: east and north components */
    double h = deg(atan2(yx, yy));
    if (h < 0)
        h += 360.0;
    if (h >= 360.0)
        h -= 360.0;
    double ay = up[1] > 1 ? 1 : up[1] < -1 ? -1 : up[1];
    double ax = up[0] > 1 ? 1 : up[0] < -1 ? -1 : up[0];
    double p = deg(asin(-ay));
    if (up[2] < 0)
        p = (p < 0 ? -180.0 : 180.0) - p;
    *heading = h;
    *pitch = p;
    *roll = deg(asin(ax));
}

void FieldModel::DeviceToChip(int layout, const double in[3], double out[3])
{
    double l[9];
    layout_matrix(layout, l);
    mul_t(l, in, out);  /* signed permutation: the inverse is the transpose */
}

void FieldModel::attitude(int64_t t_ms, double r[9]) const
{
    const Motion& m = p_.motion;
    double t = (double)t_ms / 1000.0;
    double w = 2.0 * kPi / m.period_s;
    switch (m.kind) {
    case Motion::FIXED:
        FromAngles(m.heading, m.pitch, m.roll, r);
        break;
    case Motion::TURN: {
        double base[9], turn[9];
        FromAngles(m.heading, m.pitch, m.roll, base);
        rot(m.axis, rad(m.rate_dps * t), turn);  /* about the device's own axis */
        mul(base, turn, r);
        break;
    }
    case Motion::FIGURE8:
        /* The calibration gesture: the top edge draws a figure eight (roll at
         * the cycle, pitch at twice it) while the heading turns once every
         * three cycles, so the field vector covers the sphere. */
        FromAngles(m.heading + 120.0 * t / m.period_s * 1.0,
                   m.amplitude * 0.75 * sin(2.0 * w * t), m.amplitude * sin(w * t), r);
        break;
    case Motion::TILT:
        /* Pitch swings +-amplitude; roll follows at half the amplitude and
         * twice the rate. The heading stays. */
        FromAngles(m.heading, m.pitch + m.amplitude * sin(w * t),
                   m.roll + 0.5 * m.amplitude * sin(2.0 * w * t), r);
        break;
    case Motion::SLOW_TURNS:
        /* Heading swings +-amplitude about the base, flat otherwise. */
        FromAngles(m.heading + m.amplitude * sin(w * t), m.pitch, m.roll, r);
        break;
    }
}

double FieldModel::gauss(int64_t t_ms, int stream) const
{
    uint64_t key = mix(p_.seed ^ mix((uint64_t)t_ms * 8 + (uint64_t)stream));
    double u1 = unit(mix(key)), u2 = unit(mix(key + 1));
    return sqrt(-2.0 * log(u1)) * cos(2.0 * kPi * u2);
}

Sample FieldModel::at(int64_t t_ms) const
{
    Sample s;
    memset(&s, 0, sizeof(s));
    double r[9];
    attitude(t_ms, r);

    double inc = rad(p_.inclination_deg);
    double bw[3] = {0.0, p_.earth_ut * cos(inc), -p_.earth_ut * sin(inc)};
    mul_t(r, bw, s.field_ut);
    double chip[3];
    DeviceToChip(p_.layout, s.field_ut, chip);
    for (int i = 0; i < 3; i++) {
        s.chip_ut[i] = p_.soft_iron[3 * i] * chip[0] + p_.soft_iron[3 * i + 1] * chip[1] +
                       p_.soft_iron[3 * i + 2] * chip[2] + p_.hard_iron_ut[i];
        double counts = s.chip_ut[i] / UT_PER_COUNT * 128.0 / (double)((p_.asa[i] & 63) + 128);
        if (p_.noise_counts > 0)
            counts += p_.noise_counts * gauss(t_ms, i);
        s.raw[i] = saturate(counts, &s.overflow);
    }

    /* The accelerometer comes in device axes at every layout, as the
     * accelerometer's own driver hands it to the sensor framework, which
     * relays it to the compass driver; the layout is the compass chip's
     * alone. */
    double up[3] = {r[6], r[7], r[8]};
    for (int i = 0; i < 3; i++) {
        double a = up[i] * p_.acc_counts_per_g;
        if (p_.acc_noise_counts > 0)
            a += p_.acc_noise_counts * gauss(t_ms, 3 + i);
        s.acc[i] = clamp16(a);
    }
    Angles(r, &s.heading, &s.pitch, &s.roll);
    return s;
}

}  // namespace simfield
