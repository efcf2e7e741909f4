/* samples.h -- deterministic field samples for the estimator tests. */
#pragma once

#include <math.h>
#include <stdint.h>

namespace magcal_test {

/* A small counter-based generator: the same seed gives the same sequence. */
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    double Uniform()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return ((double)(s >> 11) + 0.5) / 9007199254740992.0;
    }
    double Gauss()
    {
        double u1 = Uniform(), u2 = Uniform();
        return sqrt(-2.0 * log(u1)) * cos(6.283185307179586 * u2);
    }
    /* A direction uniformly distributed on the unit sphere. */
    void Direction(double d[3])
    {
        double z = 2 * Uniform() - 1, a = 6.283185307179586 * Uniform();
        double r = sqrt(1 - z * z);
        d[0] = r * cos(a);
        d[1] = r * sin(a);
        d[2] = z;
    }
};

inline int16_t Round16(double v)
{
    return (int16_t)lround(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

/* centre + S (radius x direction) + noise, rounded to the daemon's units.
 * S is a row-major 3x3 shape (null: identity). */
inline void OnEllipsoid(Rng& rng, const double centre[3], double radius, const double* S,
                        double noise, int16_t out[3])
{
    double d[3];
    rng.Direction(d);
    for (int i = 0; i < 3; i++) {
        double v = S ? S[3 * i] * d[0] + S[3 * i + 1] * d[1] + S[3 * i + 2] * d[2] : d[i];
        out[i] = Round16(centre[i] + radius * v + noise * rng.Gauss());
    }
}

}  // namespace magcal_test
