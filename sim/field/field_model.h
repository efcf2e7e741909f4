/* field_model.h -- a pure, deterministic model of what a VZ3310 magnetometer
 * and the accelerometer beside it read on a handset that moves.
 *
 * World frame: x east, y magnetic north, z up. Device frame (Android): x to
 * the right edge, y to the top edge, z out of the screen. The attitude R(t)
 * maps device vectors to world vectors.
 *
 *   earth field (world)  B_w = F (0, cos I, -sin I)      F in uT, I inclination
 *   field, device frame  B_d = R^T B_w
 *   field, chip frame    B_c = L^-1 B_d                  L the mounting layout
 *   as the chip sees it  B_s = S B_c + h                 S soft iron, h hard iron (uT)
 *   raw counts           H   = round(B_s / 0.6 x 128 / ((asa & 63) + 128) + noise)
 *   accelerometer        a_d = R^T (0, 0, 1) x counts_per_g (+ noise), rounded:
 *                        device axes at every layout (the layout is the compass
 *                        chip's; the accelerometer's driver delivers device axes)
 *
 * 0.6 uT is one sensitivity-adjusted count, so a 50 uT field reads 833 in
 * the daemon's units (counts x 10). Counts beyond +-8190 set the overflow flag
 * and saturate. Noise is Gaussian with a standard deviation in counts, drawn
 * from a counter-based generator keyed on (seed, time, axis): at(t) is a pure
 * function of the parameters and t.
 *
 * True angles (degrees), from the attitude:
 *   heading  azimuth of the device's y axis projected on the horizontal,
 *            clockwise from magnetic north, 0..360
 *   pitch    asin(-a_y); positive when the top edge goes down; extended to
 *            +-180 when the screen faces down (a_z < 0)
 *   roll     asin(a_x); positive when the right edge rises, -90..90
 * where a is the unit "up" vector in device axes.
 */
#pragma once

#include <stdint.h>

#include <string>

namespace simfield {

/* How the device moves. Angles in degrees, times in seconds. */
struct Motion {
    enum Kind { FIXED, FIGURE8, TURN, TILT, SLOW_TURNS };
    Kind kind = FIXED;
    double heading = 0;     /* base attitude: heading, pitch, roll */
    double pitch = 0;
    double roll = 0;
    char axis = 'z';        /* TURN: device axis x, y or z */
    double rate_dps = 30;   /* TURN: degrees per second */
    double period_s = 8;    /* FIGURE8, TILT, SLOW_TURNS: one cycle */
    double amplitude = 60;  /* FIGURE8, TILT, SLOW_TURNS: largest swing */
};

/* Parses a motion: "fixed[:heading,pitch,roll]", "figure8[:period,amplitude]",
 * "turn[:axis,rate]", "tilt[:period,amplitude]", "slow[:period,amplitude]",
 * with base heading/pitch/roll after "@" ("turn:z,30@90,0,0"). False on
 * unknown text (m unchanged). */
bool ParseMotion(const std::string& text, Motion* m);

struct FieldParams {
    double earth_ut = 50.0;        /* field strength */
    double inclination_deg = 60.0; /* positive: the field points down (north) */
    double hard_iron_ut[3] = {0, 0, 0};            /* chip frame */
    double soft_iron[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  /* row-major, chip frame */
    double noise_counts = 0.0;     /* standard deviation of the raw counts */
    uint64_t seed = 1;
    uint8_t asa[3] = {128, 128, 128};  /* fuse ROM sensitivity values */
    int layout = 1;                /* 1..8: device = L(chip), as the daemon converts */
    double acc_counts_per_g = 1024.0;
    double acc_noise_counts = 0.0;
    Motion motion;
};

struct Sample {
    int16_t raw[3];        /* chip counts HX, HY, HZ */
    bool overflow;         /* a count went beyond +-8190 */
    int16_t acc[3];        /* accelerometer, device axes */
    double field_ut[3];    /* undistorted field, device axes */
    double chip_ut[3];     /* field the chip sees (distorted), chip axes */
    double heading;        /* true angles, degrees */
    double pitch;
    double roll;
};

constexpr double UT_PER_COUNT = 0.6;
constexpr int COUNT_LIMIT = 8190;

class FieldModel {
  public:
    explicit FieldModel(const FieldParams& p);
    /* The reading at handset time t_ms. */
    Sample at(int64_t t_ms) const;
    /* Attitude at t_ms: device-to-world rotation, row-major. */
    void attitude(int64_t t_ms, double r[9]) const;
    const FieldParams& params() const { return p_; }

    /* True angles of an attitude (see the file comment). */
    static void Angles(const double r[9], double* heading, double* pitch, double* roll);
    /* Attitude from heading, pitch and roll (degrees) as a rotation sequence,
     * R = Rz(-h) Rx(-p) Ry(-r): roll first about the device's y axis, then
     * pitch about x, then heading about the vertical. Angles() of it gives h
     * and p back exactly (|p| < 90) and a roll of asin(cos p sin r). */
    static void FromAngles(double heading, double pitch, double roll, double r[9]);
    /* out = L^-1 in for layout 1..8 (device axes to chip axes). */
    static void DeviceToChip(int layout, const double in[3], double out[3]);

  private:
    FieldParams p_;
    double gauss(int64_t t_ms, int stream) const;
};

}  // namespace simfield
