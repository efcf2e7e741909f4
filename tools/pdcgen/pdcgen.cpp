/* pdcgen.cpp -- writes a pdc.txt (the magnetometer's factory distortion
 * matrix in magd's scrambled, checked form) from nine coefficients, or reads
 * one back.
 *
 *   pdcgen [-o FILE] [--q14] M00 M01 M02 M10 M11 M12 M20 M21 M22
 *   pdcgen --check FILE
 *
 * Coefficients are row-major; plain numbers are factors (1.0 = identity
 * diagonal, range -2 < m < 2), with --q14 they are Q14 integers
 * (16384 = 1.0, -32768..32767). --check prints the matrix of a file, or fails
 * when its checks do not hold.
 */
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "magd/params.h"
#include "magd/pdc.h"
#include "magd/prms.h"

namespace {

int usage()
{
    fprintf(stderr,
            "usage: pdcgen [-o FILE] [--q14] M00 M01 M02 M10 M11 M12 M20 M21 M22\n"
            "       pdcgen --check FILE\n");
    return 2;
}

bool parse_coefficient(const char* s, bool q14, int16_t* out)
{
    char* end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    if (end == s || *end != '\0' || errno != 0 || !isfinite(v))
        return false;
    double q = q14 ? v : v * 16384.0;
    if (q14 && v != floor(v))
        return false;
    q = nearbyint(q);
    if (q < -32768.0 || q > 32767.0)
        return false;
    *out = (int16_t)q;
    return true;
}

int check(const char* path)
{
    magd::DaemonPrms p;
    magd::InitPrms(&p);
    if (!magd::LoadPDCFile(path, &p)) {
        fprintf(stderr, "pdcgen: %s: not a complete pdc file\n", path);
        return 1;
    }
    int16_t m[9];
    if (!magd::PdcDecode(p.pdc, m)) {
        fprintf(stderr, "pdcgen: %s: check bytes do not match, the daemon ignores it\n", path);
        return 1;
    }
    for (int r = 0; r < 3; r++)
        printf("%9.6f %9.6f %9.6f   (%6d %6d %6d)\n", m[3 * r] / 16384.0, m[3 * r + 1] / 16384.0,
               m[3 * r + 2] / 16384.0, m[3 * r], m[3 * r + 1], m[3 * r + 2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* out_path = nullptr;
    bool q14 = false;
    int16_t m[9];
    int n = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--check") == 0) {
            if (i + 2 != argc)
                return usage();
            return check(argv[i + 1]);
        } else if (strcmp(argv[i], "-o") == 0) {
            if (++i >= argc)
                return usage();
            out_path = argv[i];
        } else if (strcmp(argv[i], "--q14") == 0) {
            q14 = true;
        } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            printf("usage: pdcgen [-o FILE] [--q14] M00 M01 M02 M10 M11 M12 M20 M21 M22\n"
                   "       pdcgen --check FILE\n"
                   "\n"
                   "Writes magd's distortion-compensation file pdc.txt (a title line and 27\n"
                   "scrambled \"HPRMS%%d = N\" lines) for the 3x3 matrix given row by row, as\n"
                   "decimals (--q14: as Q14 integers, 16384 = 1.0), to standard output or FILE;\n"
                   "--check FILE decodes one and prints its matrix. On the handset the file is\n"
                   "/system/vendor/etc/pdc.txt.\n");
            return 0;
        } else {
            if (n >= 9 || !parse_coefficient(argv[i], q14, &m[n])) {
                fprintf(stderr, "pdcgen: bad coefficient \"%s\"\n", argv[i]);
                return 2;
            }
            n++;
        }
    }
    if (n != 9)
        return usage();

    FILE* fp = out_path ? fopen(out_path, "w") : stdout;
    if (!fp) {
        fprintf(stderr, "pdcgen: %s: %s\n", out_path, strerror(errno));
        return 1;
    }
    int ok = magd::PdcWriteFile(fp, m);
    if (fflush(fp) != 0)
        ok = 0;
    if (out_path && fclose(fp) != 0)
        ok = 0;
    if (!ok) {
        fprintf(stderr, "pdcgen: write failed: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
