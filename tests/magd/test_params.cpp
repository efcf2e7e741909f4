/* test_params.cpp -- the parameter file, pdc.txt and the PDC stored form. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "param_lines.h"
#include "magd/params.h"
#include "magd/pdc.h"
#include "platform/hw.h"

using namespace magd;
using magdtest::LogCapture;
using magdtest::param_path;
using magdtest::read_lines;
using magdtest::write_lines;

namespace {

std::string pdc_path() { return hw::path(PDC_FILE); }

// Gives form, axis and index mostly distinct values, so that a swapped line or a wrong index shows
// up as a mismatch on reading back. Form 0 gets hdst 3 and form 1 gets 2.
DaemonPrms filled()
{
    DaemonPrms p;
    InitPrms(&p);
    for (int f = 0; f < NUM_FORMS; f++) {
        p.hdst_form[f] = 3 - f;
        for (int i = 0; i < 3; i++) {
            p.ho_form[f][i] = (int16_t)(-112 + 100 * i + f);
            p.href_form[f][i] = (int16_t)(410 - 300 * i - f);
            // The steps of 70000 give -70000, 0 and 70000 for form 0. The outer two do not fit in
            // 16 bits, so a narrowing on the way to the file or back would be caught.
            p.hbase_form[f][i] = 70000 * (i - 1) + f;
        }
        // The "- f" belongs to the second branch alone: element 0 is 3.0 in both forms, while
        // element 1 is 0.125 in form 0 and -0.875 in form 1.
        for (int i = 0; i < DOEP_SAVED; i++)
            p.doe_form[f][i] = (float)(i == 0 ? 3.0 : 1.0 / (i + 7) - f);
    }
    p.ao[0] = 5;
    p.ao[1] = -6;
    p.ao[2] = 7;
    return p;
}

}  // namespace

TEST(Params, SaveWritesFiftyFiveLinesThatReadBack)
{
    DaemonPrms a = filled();
    ASSERT_EQ(SaveParameters(&a), 1);
    auto lines = read_lines(param_path());
    // Each form takes 1 + 3 + 3 + 3 + 16 = 26 lines, so form 1 starts at index 26 and the three AO
    // lines at index 52.
    ASSERT_EQ(lines.size(), 55u);
    EXPECT_EQ(lines[0], "HSUC_HDST_FORM0 = 3");
    EXPECT_EQ(lines[1], "HSUC_HO_FORM0.x = -112");
    EXPECT_EQ(lines[4], "HFLUCV_HREF_FORM0.x = 410");
    EXPECT_EQ(lines[7], "HSUC_HBASE_FORM0.x = -70000");
    EXPECT_EQ(lines[10], "DOEP_PRMS_FORM0[0] =       3.000000000000");
    EXPECT_EQ(lines[26], "HSUC_HDST_FORM1 = 2");
    EXPECT_EQ(lines[52], "AO.x = 5");
    EXPECT_EQ(lines[54], "AO.z = 7");
    struct stat st;
    ASSERT_EQ(::stat(param_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    DaemonPrms b;
    InitPrms(&b);
    ASSERT_EQ(LoadParameters(&b), 1);
    for (int f = 0; f < NUM_FORMS; f++) {
        EXPECT_EQ(b.hdst_form[f], a.hdst_form[f]);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(b.ho_form[f][i], a.ho_form[f][i]);
            EXPECT_EQ(b.href_form[f][i], a.href_form[f][i]);
            EXPECT_EQ(b.hbase_form[f][i], a.hbase_form[f][i]);
        }
        // The matrix passes through decimal text and float, so it is compared with a tolerance;
        // the integers must match exactly.
        for (int i = 0; i < DOEP_SAVED; i++)
            EXPECT_NEAR(b.doe_form[f][i], a.doe_form[f][i], 1e-6) << f << " " << i;
    }
    EXPECT_EQ(b.ao[0], 5);
    EXPECT_EQ(b.ao[2], 7);
}

/* A damaged file fails the load; the reader stops at the first bad line and
 * leaves AO as it was. */
TEST(Params, DamagedFilesFailAndKeepAo)
{
    DaemonPrms a = filled();
    ASSERT_EQ(SaveParameters(&a), 1);
    auto good = read_lines(param_path());

    struct Case {
        const char* what;
        std::vector<std::string> lines;
        const char* message;
    };
    auto key5 = good;
    // Index 3 holds the z line of form 0. The log message names the key the reader expected, not
    // the one it found.
    key5[3] = "HSUC_HO_FORM0.y = 240";  /* where HSUC_HO_FORM0.z is expected */
    // 52 lines are two complete forms of 26, so the file ends exactly where AO.x should follow.
    auto truncated = std::vector<std::string>(good.begin(), good.begin() + 52);
    auto longkey = good;
    longkey[0] = std::string(70, 'H') + " = 3";
    std::vector<Case> cases = {
        {"key mismatch", key5, "LoadInt: strncmp (HSUC_HO_FORM0.z) error."},
        {"ends after form 1", truncated, "LoadInt:1 Error."},
        {"key over 63 characters", longkey, "LoadInt:1 Error."},
    };
    for (const Case& c : cases) {
        write_lines(param_path(), c.lines);
        LogCapture log;
        DaemonPrms b;
        InitPrms(&b);
        // Neither value occurs in the file, where AO.x is 5 and form 0's ho x is -112, so 99
        // surviving proves that AO was not loaded.
        b.ao[0] = 99;
        b.ho_form[0][0] = 1234;
        EXPECT_EQ(LoadParameters(&b), 0) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what;
        EXPECT_TRUE(log.contains("LoadParameters:3 Error.")) << c.what;
        EXPECT_EQ(b.ao[0], 99) << c.what;
        // A failed load promises nothing about the form fields, so the reset is what brings them
        // to a known state. It must leave AO alone.
        ResetFormParameters(&b);
        EXPECT_EQ(b.ho_form[0][0], 0);
        EXPECT_EQ(b.ao[0], 99);
    }
}

TEST(Params, MissingFileFailsTheLoad)
{
    ::unlink(param_path().c_str());
    LogCapture log;
    DaemonPrms b;
    InitPrms(&b);
    EXPECT_EQ(LoadParameters(&b), 0);
    EXPECT_TRUE(log.contains("LoadParameters:1 fopen Error (No such file or directory)."));
}

/* A save that cannot complete keeps the previous calibration on disk. */
TEST(Params, FailedSaveKeepsThePreviousFile)
{
    DaemonPrms a = filled();
    ASSERT_EQ(SaveParameters(&a), 1);
    auto before = read_lines(param_path());
    /* The temporary file cannot be created: its name is taken by a folder. */
    ASSERT_EQ(::mkdir((param_path() + ".tmp").c_str(), 0700), 0);
    // Differs from the 5 on disk, so even a partly written new file would fail the comparison
    // below.
    a.ao[0] = 42;
    EXPECT_EQ(SaveParameters(&a), 0);
    EXPECT_EQ(read_lines(param_path()), before);
    ::rmdir((param_path() + ".tmp").c_str());
}

TEST(Pdc, EncodeDecodeRoundTripAndChecks)
{
    // Includes both ends of the int16 range and zero, so sign and high byte must both survive the
    // encoding.
    const int16_t m[9] = {16384, -120, 33, 250, 15000, -32768, 0, 32767, 17000};
    uint8_t b[PDC_BYTES];
    PdcEncode(m, b);
    int16_t out[9];
    ASSERT_TRUE(PdcDecode(b, out));
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(out[i], m[i]);
    /* Any single changed byte breaks a check or the matrix it carries. */
    for (int i = 0; i < PDC_BYTES; i++) {
        uint8_t c[PDC_BYTES];
        memcpy(c, b, sizeof(c));
        c[i] ^= 0x10;
        int16_t o[9];
        EXPECT_FALSE(PdcDecode(c, o)) << "byte " << i;
    }
    uint8_t zeros[PDC_BYTES] = {};
    EXPECT_FALSE(PdcDecode(zeros, out));
}

TEST(Pdc, LoadReadsTwentySevenLowBytes)
{
    const int16_t m[9] = {16384, 0, 0, 0, 16384, 0, 0, 0, 16384};
    FILE* fp = fopen(pdc_path().c_str(), "w");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(PdcWriteFile(fp, m), 1);
    // Closing flushes the buffered lines before LoadPDC reads the file by its own path.
    fclose(fp);
    DaemonPrms p;
    InitPrms(&p);
    ASSERT_EQ(LoadPDC(&p), 1);
    // On success pdc points into the same struct, so a plain copy of the struct would still point
    // at the original's bytes.
    ASSERT_EQ(p.pdc, p.pdc_bytes);
    int16_t out[9];
    EXPECT_TRUE(PdcDecode(p.pdc, out));
    EXPECT_EQ(out[4], 16384);

    /* 300 is stored as its low byte, 44. */
    auto lines = read_lines(pdc_path());
    // 300 is 256 + 44. Index 1 is the first value line, as HPRMS0 comes after one leading line.
    lines[1] = "HPRMS0 = 300";
    write_lines(pdc_path(), lines);
    ASSERT_EQ(LoadPDC(&p), 1);
    EXPECT_EQ(p.pdc_bytes[0], 44);

    /* A missing line clears everything. */
    lines.pop_back();
    write_lines(pdc_path(), lines);
    // The same struct was loaded successfully just before, so a null pdc here shows that the
    // failure cleared it rather than that it was never set.
    EXPECT_EQ(LoadPDC(&p), 0);
    EXPECT_EQ(p.pdc, nullptr);
    EXPECT_EQ(p.pdc_bytes[0], 0);
}

/* The tool writes what the daemon reads. */
TEST(PdcGen, WritesAFileTheDaemonAccepts)
{
    std::string out = pdc_path();
    std::string cmd = hw::shell_quote(std::string(HW_BIN_DIR) + "/pdcgen") + " -o " + hw::shell_quote(out) +
                      " 1 0 0 0 1.02 -0.5 0 0.01 0.98 2>/dev/null";
    ASSERT_EQ(::system(cmd.c_str()), 0);
    DaemonPrms p;
    InitPrms(&p);
    ASSERT_EQ(LoadPDC(&p), 1);
    int16_t m[9];
    ASSERT_TRUE(PdcDecode(p.pdc, m));
    // Coefficients are scaled by 16384 and rounded to nearest: 1.02 gives 16711.68, stored as
    // 16712, and 0.98 gives 16056.32, stored as 16056.
    const int16_t expect[9] = {16384, 0, 0, 0, 16712, -8192, 0, 164, 16056};
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(m[i], expect[i]) << i;
    // 2.5 would scale to 40960, beyond int16; nan is no number to scale, "0x" has no digits after
    // its prefix, and 1e400 overflows a double.
    for (const char* coefficient : {"2.5", "nan", "0x", "1e400"}) {
        std::string bad = hw::shell_quote(std::string(HW_BIN_DIR) + "/pdcgen") + " 1 0 0 0 " + coefficient +
                          " 0 0 0 1 >/dev/null 2>&1";
        // system returns a wait status, not the exit code, so the 2 has to be extracted from it.
        EXPECT_EQ(WEXITSTATUS(::system(bad.c_str())), 2) << coefficient;
    }
}
