/* armhf_e2e_test.cpp -- the handset's own builds of hwcheck, tabulo and magd
 * (32-bit ARM, run under qemu-arm) against this PC's handsim: each program
 * reads and writes the simulator's devices in its platform's structure
 * sizes (16-byte input events, the 68-byte fixed framebuffer information,
 * logger records, the magnetometer's records).
 *
 * HW_ARMHF_BIN_DIR names the armhf build's bin/ (make test-armhf sets it). */
#include <gtest/gtest.h>
#include <dirent.h>
#include <elf.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stdio.h>
#include <jpeglib.h>

#include "platform/hw.h"
#include "tabulo/command.h"
#include "tests/items/itemfix.h"
#include "tests/support/poll.h"
#include "tests/support/simfixture.h"

namespace {

std::string armhf_dir() {
    const char* d = getenv("HW_ARMHF_BIN_DIR");
    return d ? d : "";
}

/* True when the file is a 32-bit little-endian ARM executable. */
bool is_arm32(const std::string& path) {
    std::string head = simtest::slurp(path).substr(0, sizeof(Elf32_Ehdr));
    if (head.size() < sizeof(Elf32_Ehdr)) return false;
    Elf32_Ehdr eh;
    memcpy(&eh, head.data(), sizeof eh);
    return memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS32 &&
           eh.e_ident[EI_DATA] == ELFDATA2LSB && eh.e_machine == EM_ARM;
}

/* The command that runs the armhf build of a program under qemu-arm, with
 * the multiarch armhf system as its root. */
std::vector<std::string> armhf(const std::string& name) {
    return {"qemu-arm", "-L", "/", armhf_dir() + "/" + name};
}

void expect_armhf_build(const std::string& name) {
    ASSERT_FALSE(armhf_dir().empty()) << "set HW_ARMHF_BIN_DIR to the armhf build's bin/ (make test-armhf)";
    ASSERT_TRUE(is_arm32(armhf_dir() + "/" + name)) << armhf_dir() << "/" << name << " is not a 32-bit ARM program";
}

using simtest::eventually;
using simtest::names_in;

/* ---- hwcheck: the keypad's 16-byte events and the framebuffer ---------------- */

constexpr uint32_t kHighlightText = shot::rgb(17, 9, 14);
constexpr uint32_t kMenuText = shot::rgb(255, 255, 255);

class ArmhfHwcheck : public itemtest::ItemTest {};

TEST_F(ArmhfHwcheck, AKeyMovesTheHighlightAndTheScreenshotShowsIt) {
    expect_armhf_build("hwcheck");
    if (HasFatalFailure()) return;
    /* The fixture runs hwcheck, named bare, from HW_ARMHF_BIN_DIR under qemu-arm. */
    boot();
    launch();
    if (HasFatalFailure()) return;
    /* The top menu: its first entry highlighted, the second in menu text. */
    shot::Image first = screen();
    int row = -1;
    for (int r = 0; r < 12 && row < 0; r++)
        if (shows(first, r, 0, "- PCBA测试", kHighlightText)) row = r;
    ASSERT_GE(row, 0) << "no highlighted first entry on the screen\n" << sim->log("FACTORY");
    EXPECT_TRUE(shows(first, row + 1, 0, "- 整机测试", kMenuText));

    /* Volume down (the keypad's record as the armhf program reads it) moves
     * the highlight one entry down. */
    key(itemtest::K_DOWN);
    EXPECT_TRUE(wait_shows(row + 1, 0, "- 整机测试", kHighlightText, 60)) << sim->log("FACTORY");
    EXPECT_TRUE(shows(row, 0, "- PCBA测试", kMenuText));
}

/* ---- tabulo: logger records in, its files out ----------------------------------- */

TEST(ArmhfTabulo, ALogRecordReachesItsFile) {
    expect_armhf_build("tabulo");
    if (HasFatalFailure()) return;
    simtest::SimOptions o;
    o.time_scale = 50;
    simtest::SimFixture sim(o);
    ASSERT_TRUE(sim.ok()) << sim.error();
    setenv("HANDSET_ROOT", sim.root().c_str(), 1);
    auto tabulo = sim.start(armhf("tabulo"), {"SECOND_STORAGE_TYPE=0", "EXTERNAL_STORAGE=/storage/sdcard0"});
    ASSERT_TRUE(tabulo);
    ASSERT_TRUE(sim.wait_log("tabulo use internal storage", 60)) << tabulo->output();

    std::string dir;
    ASSERT_TRUE(eventually([&] {
        for (const auto& n : names_in(sim.path("/sdcard/tabulo")))
            if (n.rfind("20", 0) == 0) dir = "/sdcard/tabulo/" + n;
        return !dir.empty();
    })) << tabulo->output();
    auto current = [&](const std::string& sub, const std::string& base) {
        for (const auto& n : names_in(sim.path(dir + "/" + sub)))
            if (n.rfind("0-" + base + "-", 0) == 0) return sim.read_file(dir + "/" + sub + "/" + n);
        return std::string();
    };
    auto file_has = [&](const std::string& sub, const std::string& base, const std::string& text) {
        return eventually([&] { return current(sub, base).find(text) != std::string::npos; });
    };
    /* The worker reads once its banner is in the kernel file. */
    ASSERT_TRUE(file_has("kernel", "kernel", "============")) << tabulo->output();

    hw::log_print(hw::LOG_WARN, "PROBE", "from the PC, %d", 42);
    ASSERT_TRUE(file_has("android", "main", "from the PC, 42")) << current("android", "main");
    std::string main_text = current("android", "main");
    const std::string line = " " + std::to_string(getpid()) + " ";
    /* The record's pid, priority and tag came through the 20-byte header. */
    EXPECT_NE(main_text.find(line), std::string::npos) << main_text;
    EXPECT_NE(main_text.find(" W PROBE   : from the PC, 42\n"), std::string::npos) << main_text;
    /* And the armhf program's own records reached the simulator's logger. */
    EXPECT_NE(main_text.find(" E TABULO  : main: tabulo begin to work."), std::string::npos) << main_text;
    tabulo->stop();
    unsetenv("HANDSET_ROOT");
}

/* The command socket from the PC's tabuloctl, and a screenshot that reads
 * the framebuffer's fixed information in the handset's size and maps it. */
TEST(ArmhfTabulo, AScreenshotHasTheScreensSize) {
    expect_armhf_build("tabulo");
    if (HasFatalFailure()) return;
    simtest::SimOptions o;
    o.time_scale = 50;
    simtest::SimFixture sim(o);
    ASSERT_TRUE(sim.ok()) << sim.error();
    ASSERT_TRUE(sim.write_file("/data/local/tmp/tabulo/tabulo.conf",
                               "enable\nvar\tlogpath\tinternal\nvar\tscreenshot\tenable\n"
                               "stream\tmain\ton\t0\t3\nmisc\tmisc\ton\t0\t5\n"));
    auto tabulo = sim.start(armhf("tabulo"), {"SECOND_STORAGE_TYPE=0", "EXTERNAL_STORAGE=/storage/sdcard0"});
    ASSERT_TRUE(tabulo);
    ASSERT_TRUE(sim.wait_for_file(COMMAND_SOCKET, 60)) << tabulo->output();
    auto ctl = [&](const std::string& verb) { return sim.run({"tabuloctl", verb}).out; };
    /* Captures answer FAIL until the dated directory is ready. */
    ASSERT_TRUE(eventually([&] { return ctl("capture") == "OK\n"; })) << sim.log("TABULO");
    ASSERT_EQ(ctl("screenshot"), "OK\n") << sim.log("TABULO");

    std::string jpg;
    for (const auto& n : names_in(sim.path("/sdcard/tabulo")))
        if (n.rfind("20", 0) == 0)
            for (const auto& f : names_in(sim.path("/sdcard/tabulo/" + n + "/misc")))
                if (f.rfind("screenshot_", 0) == 0) jpg = sim.path("/sdcard/tabulo/" + n + "/misc/" + f);
    ASSERT_FALSE(jpg.empty()) << sim.log("TABULO");
    FILE* f = fopen(jpg.c_str(), "rb");
    ASSERT_TRUE(f);
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    EXPECT_EQ(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
    EXPECT_EQ(cinfo.image_width, 480u);   /* the default screen, 480x854 */
    EXPECT_EQ(cinfo.image_height, 854u);
    jpeg_destroy_decompress(&cinfo);
    fclose(f);
    tabulo->stop();
}

/* ---- magd: the magnetometer's requests and records, its parameter file ---------- */

std::map<std::string, std::string> mag_state(simtest::SimFixture& sim) {
    auto r = sim.handsim({"mag"});
    std::map<std::string, std::string> m;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        size_t sp = line.find(' ');
        if (sp != std::string::npos) m[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return m;
}

TEST(ArmhfMagd, MeasuresAndWritesItsParameterFile) {
    expect_armhf_build("magd");
    if (HasFatalFailure()) return;
    simtest::SimOptions opts;
    opts.scenario = {"mag.delay3 = 20", "mag.field_ut = 50", "mag.inclination = 60",
                     "mag.motion = fixed:90,0,0"};
    simtest::SimFixture sim(opts);
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto magd = sim.start(armhf("magd"));
    ASSERT_TRUE(sim.wait_log("open status request 1 waiting", 60)) << magd->output();

    ASSERT_TRUE(sim.set("mag.enable", "1"));
    auto w = sim.handsim({"mag", "wait", "30", "60"});
    ASSERT_EQ(w.status, 0) << w.err << sim.log("MAGD2");
    /* Facing east, flat: 50 uT at 60 degrees down is (-417, 0, -722) in
     * device units, gravity 1024 on z; the YPR record has 23 words. */
    std::istringstream rec_in(mag_state(sim)["last_ypr"]);
    std::vector<long> rec;
    for (long v; rec_in >> v;) rec.push_back(v);
    ASSERT_EQ(rec.size(), 23u);
    EXPECT_NEAR(rec[3], 1024, 1);
    EXPECT_NEAR(rec[5], -417, 3);
    EXPECT_NEAR(rec[6], 0, 3);
    EXPECT_NEAR(rec[7], -722, 3);

    ASSERT_TRUE(sim.set("mag.enable", "0"));
    ASSERT_TRUE(sim.wait_log("open status request 2 waiting", 60)) << sim.log("MAGD2");
    std::string file = sim.read_file("/data/misc/magd_set.txt");
    std::istringstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 55u) << file;
    EXPECT_EQ(lines[0].rfind("HSUC_HDST_FORM0 = ", 0), 0u) << file;
    EXPECT_EQ(lines[25].rfind("DOEP_PRMS_FORM0[15] = ", 0), 0u) << file;
    EXPECT_EQ(lines[52].rfind("AO.x = ", 0), 0u) << file;
    magd->stop();
}

}  // namespace
