/* magd_params_faults_test.cpp -- magd's stored files under damage: values
 * out of range reset their form (and are never written back), and a FIFO or
 * directory in place of a file never blocks the daemon. */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "magd/params.h"
#include "platform/hw.h"
#include "tests/magd/fake_driver.h"
#include "tests/magd/param_lines.h"

using namespace magd;
using magdtest::LogCapture;
using magdtest::param_path;
using magdtest::read_lines;
using magdtest::write_lines;

namespace {


DaemonPrms calibrated()
{
    DaemonPrms p;
    InitPrms(&p);
    for (int f = 0; f < NUM_FORMS; f++) {
        p.hdst_form[f] = 3;
        for (int i = 0; i < 3; i++) {
            p.ho_form[f][i] = (int16_t)(-112 + 100 * i);
            p.href_form[f][i] = (int16_t)(410 - 300 * i);
            p.hbase_form[f][i] = 1000 * (i - 1);
        }
        for (int i = 0; i < DOEP_SAVED; i++)
            p.doe_form[f][i] = i == 0 ? 3.0f : 0.25f * (float)i;
    }
    p.ao[0] = 5;
    p.ao[1] = -6;
    p.ao[2] = 7;
    return p;
}

int count(const LogCapture&, const std::string& text)
{
    std::lock_guard<std::mutex> g(LogCapture::mutex());
    return (int)std::count_if(LogCapture::lines().begin(), LogCapture::lines().end(),
                              [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

bool form_is_reset(const DaemonPrms& p, int f)
{
    bool zero = p.hdst_form[f] == 0;
    for (int i = 0; i < 3; i++)
        zero = zero && p.ho_form[f][i] == 0 && p.href_form[f][i] == 0 && p.hbase_form[f][i] == 0;
    for (int i = 0; i < DOEP_SAVED; i++)
        zero = zero && p.doe_form[f][i] == 0.0f;
    return zero;
}

/* Each line replaced by a value its format or meaning does not allow. */
TEST(MagdStoredValues, OutOfRangeResetsTheFormAndIsNeverSavedBack)
{
    DaemonPrms good = calibrated();
    ASSERT_EQ(SaveParameters(&good), 1);
    const auto lines = read_lines(param_path());
    ASSERT_EQ(lines.size(), 55u);
    struct Case {
        int line;               /* index in the file */
        const char* text;
        int form;               /* the form that must be reset; -1: AO not taken */
    } cases[] = {
        {0, "HSUC_HDST_FORM0 = 7", 0},
        {26, "HSUC_HDST_FORM1 = -5", 1},
        {7, "HSUC_HBASE_FORM0.x = 2147483647", 0},
        {9, "HSUC_HBASE_FORM0.z = -2147483648", 0},
        {33, "HSUC_HBASE_FORM1.x = 99999999999", -2},   /* beyond int: the load fails */
        {4, "HFLUCV_HREF_FORM0.x = 32767", 0},
        {1, "HSUC_HO_FORM0.x = 40000", 0},              /* not a 16-bit value */
        {11, "DOEP_PRMS_FORM0[1] = nan", 0},
        {12, "DOEP_PRMS_FORM0[2] = inf", 0},
        {38, "DOEP_PRMS_FORM1[2] = 1e308", 1},
        {10, "DOEP_PRMS_FORM0[0] = 2.5", 0},            /* the level is a whole number */
        {10, "DOEP_PRMS_FORM0[0] = 4", 0},
        {52, "AO.x = 32768", -1},                       /* not a 16-bit value */
        {54, "AO.z = -40000", -1},
    };
    for (const auto& c : cases) {
        auto damaged = lines;
        damaged[c.line] = c.text;
        write_lines(param_path(), damaged);
        DaemonPrms p;
        InitPrms(&p);
        p.ao[0] = 99;
        int loaded;
        {
            LogCapture log;
            loaded = LoadParameters(&p);
            if (c.form != -2) {
                EXPECT_EQ(count(log, "out of range"), 1) << c.text;
            }
        }
        if (c.form == -2) {
            EXPECT_EQ(loaded, 0) << c.text;
            continue;
        }
        EXPECT_EQ(loaded, 1) << c.text;
        for (int f = 0; f < NUM_FORMS; f++)
            EXPECT_EQ(form_is_reset(p, f), f == c.form) << c.text << " form " << f;
        EXPECT_EQ(p.ao[0], c.form == -1 ? 99 : 5) << c.text;
        /* Saved back and read again: nothing out of range remains. */
        ASSERT_EQ(SaveParameters(&p), 1) << c.text;
        DaemonPrms q;
        InitPrms(&q);
        LogCapture log;
        EXPECT_EQ(LoadParameters(&q), 1) << c.text;
        EXPECT_EQ(count(log, "out of range"), 0) << c.text;
    }
}

/* A record that went out of range in memory is written reset. */
TEST(MagdStoredValues, SaveWritesNoValueOutOfRange)
{
    DaemonPrms p = calibrated();
    p.hdst_form[1] = 9;
    p.doe_form[0][3] = __builtin_nanf("");
    LogCapture log;
    ASSERT_EQ(SaveParameters(&p), 1);
    EXPECT_EQ(count(log, "out of range"), 2);
    DaemonPrms q;
    InitPrms(&q);
    ASSERT_EQ(LoadParameters(&q), 1);
    EXPECT_TRUE(form_is_reset(q, 0));
    EXPECT_TRUE(form_is_reset(q, 1));
    EXPECT_EQ(p.hdst_form[1], 9);   /* the caller's record is left alone */
}

/* The accelerometer offset is a 16-bit value: every one of them is taken on
 * load and saved as it is, the far ends too. */
TEST(MagdStoredValues, AccelerometerOffsetTakesEverySixteenBitValue)
{
    const int16_t values[] = {-32768, -8193, 8193, 30000, 32767};
    for (int16_t v : values) {
        DaemonPrms p = calibrated();
        p.ao[1] = v;
        {
            LogCapture log;
            ASSERT_EQ(SaveParameters(&p), 1);
            EXPECT_EQ(count(log, "out of range"), 0) << v;
        }
        DaemonPrms q;
        InitPrms(&q);
        LogCapture log;
        ASSERT_EQ(LoadParameters(&q), 1) << v;
        EXPECT_EQ(count(log, "out of range"), 0) << v;
        EXPECT_EQ(q.ao[1], v);
        EXPECT_EQ(q.ao[0], p.ao[0]);
    }
}

/* A FIFO or folder in place of a stored file: the open neither blocks nor
 * succeeds, and a save still goes through. alarm() turns a hang into a
 * failure instead of a stuck test. */
TEST(MagdStoredFiles, FifoOrFolderNeverBlocks)
{
    alarm(20);
    std::string pdc = hw::path(PDC_FILE);
    struct Case {
        std::string path;
        bool fifo;
    } cases[] = {{param_path(), true}, {param_path(), false}, {pdc, true}, {pdc, false}};
    for (const auto& c : cases) {
        ::unlink(c.path.c_str());
        ::rmdir(c.path.c_str());
        ASSERT_EQ(c.fifo ? mkfifo(c.path.c_str(), 0600) : ::mkdir(c.path.c_str(), 0700), 0);
        DaemonPrms p;
        InitPrms(&p);
        if (c.path == pdc) {
            EXPECT_EQ(LoadPDC(&p), 0) << c.path;
            EXPECT_EQ(p.pdc, nullptr);
        } else {
            EXPECT_EQ(LoadParameters(&p), 0) << c.path;
        }
        ::unlink(c.path.c_str());
        ::rmdir(c.path.c_str());
    }
    /* A FIFO left at the temporary name does not stop the save. */
    ASSERT_EQ(mkfifo((param_path() + ".tmp").c_str(), 0600), 0);
    DaemonPrms p = calibrated();
    EXPECT_EQ(SaveParameters(&p), 1);
    EXPECT_EQ(read_lines(param_path()).size(), 55u);
    alarm(0);
}

}  // namespace
