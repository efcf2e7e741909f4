/* display_test.cpp -- the simulated display and input devices, driven by
 * programs on the platform seam and by the handsim verbs. */
#include <gtest/gtest.h>

#include <png.h>
#include <stdlib.h>
#include <string.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hw_input.h"
#include "tests/support/simfixture.h"

using simtest::SimFixture;
using simtest::SimOptions;

namespace {

// The record size as text, taken from this build's own input_event. The probe prints its sizeof in
// each "dev" line and the byte count of each read in each "ev" line, so comparing with this also
// shows that a read returned one record, although the probe offers room for four.
const std::string kRecord = std::to_string(sizeof(input_event));

// Options that set nothing but the panel, as "WIDTHxHEIGHTxDEPTH"; tests that also need a scenario
// start from a plain SimOptions or add to this one.
SimOptions screen(const std::string& size) {
    SimOptions o;
    o.screen = size;
    return o;
}

// A decoded screenshot: rgb holds three bytes per pixel, row after row without padding. The
// default value, 0x0 with no bytes, stands for a picture that could not be decoded.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    /* True when every pixel is (r, g, b). */
    bool all(uint8_t r, uint8_t g, uint8_t b) const {
        // Without this an empty picture would skip the loop and count as being of any colour, so a
        // failed decode would pass.
        if (rgb.empty()) return false;
        for (size_t i = 0; i < rgb.size(); i += 3)
            if (rgb[i] != r || rgb[i + 1] != g || rgb[i + 2] != b) return false;
        return true;
    }
};

// Uses libpng's two-step simplified reader: the first call parses the header and fills in the
// size, the second converts the pixels to the format chosen in between. Failure at either step
// gives an empty Picture.
Picture decode(const std::string& data) {
    Picture p;
    png_image img;
    // The simplified API requires a zeroed structure with the version set before the first call.
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return p;
    // The format has to be set before PNG_IMAGE_SIZE, which works from it: 120x80 in RGB needs 120
    // * 80 * 3 = 28800 bytes.
    img.format = PNG_FORMAT_RGB;
    p.rgb.resize(PNG_IMAGE_SIZE(img));
    // A row stride of 0 means tightly packed rows, which is the layout Picture relies on. On
    // failure a fresh Picture is returned instead of p, because p.rgb is already sized and
    // zero-filled and would pass for a black screen.
    if (!png_image_finish_read(&img, nullptr, p.rgb.data(), 0, nullptr)) return Picture();
    p.width = (int)img.width;
    p.height = (int)img.height;
    return p;
}

/* The displayed page, or with ago > 0 the page shown that many pans ago
 * (or with pan > 0 the page that pan showed). */
Picture shot(SimFixture& sim, int ago = 0, long pan = 0) {
    // The file lies beside the handset root, not in it, and each call reuses the name. The pixels
    // are read into memory, so a Picture taken earlier is unaffected by a later shot.
    std::string file = sim.root() + "/../shot.png";
    std::vector<std::string> verb = {"shot", file};
    if (ago > 0) verb.insert(verb.end(), {"--ago", std::to_string(ago)});
    if (pan > 0) verb.insert(verb.end(), {"--pan", std::to_string(pan)});
    auto r = sim.handsim(verb);
    // EXPECT rather than ASSERT, since the fatal form cannot be used in a function that returns a
    // value; the failure is recorded and the function carries on.
    EXPECT_EQ(r.status, 0) << r.err;
    FILE* f = fopen(file.c_str(), "rb");
    std::string data;
    // If the file cannot be opened, data stays empty, libpng refuses it and the caller gets the
    // empty Picture.
    if (f) {
        char buf[8192];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
        fclose(f);
    }
    return decode(data);
}

// Keeps order and duplicates, so the result can be compared with a complete expected list. rfind
// with position 0 looks at the start of the line only.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// Compares whole lines, so "types input_tp 0 3" is not satisfied by a line that lists a further
// type after the 3.
bool has_line(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l == line) return true;
    return false;
}

/* A line matching the whole of pattern. */
bool has_match(const std::string& text, const std::string& pattern) {
    std::regex re(pattern);
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (std::regex_match(l, re)) return true;
    return false;
}

/* "dev /dev/input/eventN NAME SIZE" for some N: programs find devices by
 * name, so the tests do not fix the numbering. */
bool has_device(const std::string& text, const std::string& name) {
    // The name goes into the pattern unescaped, so it must hold no regex operators; the hyphen in
    // "sci-keypad" is literal outside brackets.
    return has_match(text, "dev /dev/input/event[0-9]+ " + name + " " + kRecord);
}

}  // namespace

/* ---- Framebuffer ---------------------------------------------------------------- */

class Framebuffer : public ::testing::TestWithParam<int> {};

// Each probe run is a new process that learns the displayed page from yoffset alone. The first
// finds 0 and draws page 1; the second finds 80, which is not below the height of 80, and draws
// page 0.
TEST_P(Framebuffer, FlipsShowInShotAndPagesAlternate) {
    const int depth = GetParam();
    SimOptions o;
    o.screen = "120x80x" + std::to_string(depth);
    SimFixture sim(o);
    ASSERT_TRUE(sim.ok()) << sim.error();

    Picture p = shot(sim);
    EXPECT_EQ(p.width, 120);
    EXPECT_EQ(p.height, 80);
    EXPECT_TRUE(p.all(0, 0, 0)) << "a fresh panel is black";

    auto r = sim.run({FB_PROBE, "red"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "page 1 bpp " + std::to_string(depth) + "\n");
    EXPECT_TRUE(shot(sim).all(255, 0, 0));
    auto fb = sim.handsim({"fb"});
    // Page 1 starts at row 80, hence yoffset=80. The probe writes back the virtual height it read,
    // two pages of 80 rows, hence 160.
    EXPECT_EQ(fb.out, "120x80x" + std::to_string(depth) +
                          " yoffset=80 page=1 pans=1 tty=graphics written-vyres=160\n");

    /* The second flip draws the hidden page 0 and pans back to it; page 1
     * keeps its red, but the displayed page is the green one. */
    r = sim.run({FB_PROBE, "green"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "page 0 bpp " + std::to_string(depth) + "\n");
    EXPECT_TRUE(shot(sim).all(0, 255, 0));
    EXPECT_NE(sim.handsim({"fb"}).out.find("yoffset=0 page=0 pans=2"), std::string::npos);
    EXPECT_EQ(sim.stop_server(), 0) << sim.server_output();
}

// At 16 bits the probe packs the colour as RGB565, at 32 it writes four bytes. The colours used
// have only 0 and 255 as channels, so the same exact comparison holds at both depths.
INSTANTIATE_TEST_SUITE_P(Depths, Framebuffer, ::testing::Values(16, 32));

/* The virtual height a pan writes is reported as written, while the mode and
 * the mapping stay as they were: the next pan still finds two pages. */
/* fb.history keeps each page as its pan showed it, even after the program
 * drew over that page of the memory again; older pages are dropped. */
TEST(FramebufferHistory, KeepsThePagesOfTheLastPansAsTheyWereShown) {
    SimOptions o;
    o.screen = "64x32x32";
    // Three kept pages are the displayed one and the two before it, so --ago 2 is the furthest
    // that can succeed.
    o.scenario = {"fb.history = 3"};
    SimFixture sim(o);
    ASSERT_TRUE(sim.ok()) << sim.error();
    // The pans go white to page 1, red to page 0, green to page 1 and blue to page 0. Red
    // therefore survives only as a kept copy, and white is the one dropped.
    for (const char* colour : {"white", "red", "green", "blue"})
        ASSERT_EQ(sim.run({FB_PROBE, colour}).status, 0) << colour;
    /* blue went to the page red was on: the memory holds blue and green. */
    EXPECT_TRUE(shot(sim).all(0, 0, 255));
    EXPECT_TRUE(shot(sim, 1).all(0, 255, 0));
    EXPECT_TRUE(shot(sim, 2).all(255, 0, 0));
    // Calls the verb directly because shot() expects exit 0, and here the refusal is what is being
    // checked.
    auto gone = sim.handsim({"shot", sim.root() + "/../shot.png", "--ago", "3"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("not kept (fb.history = 3)"), std::string::npos) << gone.err;
    /* By pan number (as fb counts them): the same pages, and a clear answer
     * for one dropped, one not served yet and a malformed number. */
    const std::string pans = sim.handsim({"fb"}).out;
    // Skips the five characters of "pans=", and atol stops at the space after the number. Four
    // flips give 4, so pans 4, 3 and 2 are kept, 1 has been dropped and 5 is still to come.
    long now = atol(pans.c_str() + pans.find("pans=") + 5);
    const std::string file = sim.root() + "/../shot.png";
    EXPECT_TRUE(shot(sim, 0, now).all(0, 0, 255));
    EXPECT_TRUE(shot(sim, 0, now - 1).all(0, 255, 0));
    EXPECT_TRUE(shot(sim, 0, now - 2).all(255, 0, 0));
    // Exit 1 goes with a well-formed number that has no picture, exit 2 with an argument that is
    // no pan number; the text tells the two exit 1 cases apart.
    struct {
        std::string pan;
        int status;
        const char* err;
    } refused[] = {{std::to_string(now - 3), 1, "was not kept (fb.history = 3)"},
                   {std::to_string(now + 1), 1, "has not been served yet"},
                   {"0", 2, "--pan wants a pan number"},
                   {"7x", 2, "--pan wants a pan number"}};
    for (const auto& r : refused) {
        auto out = sim.handsim({"shot", file, "--pan", r.pan});
        EXPECT_EQ(out.status, r.status) << r.pan;
        EXPECT_NE(out.err.find(r.err), std::string::npos) << r.pan << ": " << out.err;
    }

    // A second handset without the scenario line. Two flips are made so that an earlier page did
    // exist and the refusal is due to the missing history.
    SimFixture plain(screen("64x32x32"));
    ASSERT_TRUE(plain.ok()) << plain.error();
    ASSERT_EQ(plain.run({FB_PROBE, "red"}).status, 0);
    ASSERT_EQ(plain.run({FB_PROBE, "green"}).status, 0);
    EXPECT_EQ(plain.handsim({"shot", plain.root() + "/../shot.png", "--ago", "1"}).status, 1)
        << "without fb.history nothing is kept";
}

TEST(FramebufferPut, ReportsTheVirtualHeightWrittenWithoutChangingTheMode) {
    SimFixture sim(screen("64x32x32"));
    ASSERT_TRUE(sim.ok()) << sim.error();
    // Before the first pan no height has been written, which is shown as "-", and the console is
    // still in text mode.
    EXPECT_NE(sim.handsim({"fb"}).out.find("pans=0 tty=text written-vyres=-\n"),
              std::string::npos);
    // The cases build on each other: pans counts up and the pages alternate, so they cannot be
    // reordered. The last gives no height, so the probe writes back what it reads. The result of
    // 64, after 96 and 0 were written, shows that the mode still has two pages of 32 rows; had the
    // 0 been kept, the probe would have stopped with "no room for two pages".
    struct Case {
        std::vector<std::string> probe;
        std::string state;
    } cases[] = {
        {{FB_PROBE, "red", "96"}, "64x32x32 yoffset=32 page=1 pans=1 tty=graphics written-vyres=96\n"},
        {{FB_PROBE, "green", "0"}, "64x32x32 yoffset=0 page=0 pans=2 tty=graphics written-vyres=0\n"},
        {{FB_PROBE, "blue"}, "64x32x32 yoffset=32 page=1 pans=3 tty=graphics written-vyres=64\n"},
    };
    for (const auto& c : cases) {
        auto r = sim.run(c.probe);
        ASSERT_EQ(r.status, 0) << c.probe[1] << ": " << r.err;
        EXPECT_EQ(sim.handsim({"fb"}).out, c.state) << c.probe[1];
    }
    EXPECT_TRUE(shot(sim).all(0, 0, 255));
}

TEST(FramebufferWait, WaitForPansAnswersOnFlipOrTimesOut) {
    SimFixture sim(screen("64x32x32"));
    ASSERT_TRUE(sim.ok()) << sim.error();
    // Runs in the background while the probe flips. Nothing fixes which of the two gets going
    // first, so the wait has to be met by a pan made before it as well as by one made after.
    auto waiting = sim.start({SimFixture::bin("handsim"), "fb", "--root", sim.root(),
                              "--wait-pans", "1", "--timeout", "30"});
    ASSERT_EQ(sim.run({FB_PROBE, "blue"}).status, 0);
    EXPECT_EQ(waiting->wait(), 0);
    EXPECT_NE(waiting->output().find("pans=1"), std::string::npos) << waiting->output();

    // Only one pan has been made and no program is left to make more, so a count of 5 can end only
    // by time-out.
    auto r = sim.handsim({"fb", "--wait-pans", "5", "--timeout", "0.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
}

// The pan comes from a process started after the wait, which takes far longer than half a
// millisecond; the wait can succeed only if its 5 seconds are not scaled.
TEST(FramebufferWait, TimeOutIsInRealSecondsWhateverTheTimeScale) {
    SimOptions o = screen("64x32x32");
    o.time_scale = 10000;   /* 5 handset seconds would be half a millisecond */
    SimFixture sim(o);
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto waiting = sim.start({SimFixture::bin("handsim"), "fb", "--root", sim.root(),
                              "--wait-pans", "1", "--timeout", "5"});
    ASSERT_EQ(sim.run({FB_PROBE, "blue"}).status, 0);
    EXPECT_EQ(waiting->wait(), 0) << waiting->output();
}

/* ---- Input ---------------------------------------------------------------------- */

TEST(Input, DevicesNamesAndTouchRanges) {
    SimFixture sim(screen("480x854x32"));
    ASSERT_TRUE(sim.ok()) << sim.error();
    // Without --frames or --eof the probe lists the devices and exits without reading.
    auto r = sim.run({INPUT_PROBE});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"sci-keypad", "input_tp", "sci-trackball"})
        EXPECT_TRUE(has_device(r.out, name)) << name << " in\n" << r.out;
    // Axes 53 and 54 are ABS_MT_POSITION_X and ABS_MT_POSITION_Y, whose ranges end at the last
    // pixel: 479 for a width of 480, 853 for a height of 854. The types are 0 EV_SYN, 1 EV_KEY, 2
    // EV_REL and 3 EV_ABS.
    for (const char* want : {"abs input_tp 53 0 479", "abs input_tp 54 0 853",
                             "types sci-keypad 0 1", "types input_tp 0 3",
                             "types sci-trackball 0 1 2", "power-key sci-keypad"})
        EXPECT_TRUE(has_line(r.out, want)) << want << " in\n" << r.out;
    EXPECT_EQ(lines_starting(r.out, "abs sci-keypad").size(), 0u) << "keys have no MT axes";
}

/* Each verb, read back by a program waiting in select: the exact records,
 * one per read, each group closed by SYN_REPORT. */
TEST(Input, VerbsProduceTheirRecords) {
    SimFixture sim(screen("480x854x32"));
    ASSERT_TRUE(sim.ok()) << sim.error();
    // The fixed start of an "ev" line for each device; type, code and value follow.
    const std::string K = "ev sci-keypad " + kRecord + " ", T = "ev input_tp " + kRecord + " ",
                      B = "ev sci-trackball " + kRecord + " ";
    // frames must equal the number of "0 0 0" records (SYN_REPORT) the verb causes, since the
    // probe stops at that count: too low cuts the list short, too high leaves it waiting in
    // select. A key with --repeat 2 gives press, two repeats with value 2 and release, so 4. Two
    // touch points give one frame each and a release that holds only "0 2 0" (SYN_MT_REPORT), so
    // 3.
    struct Case {
        std::vector<std::string> verb;
        int frames;
        std::vector<std::string> records;
    } cases[] = {
        {{"key", "116"}, 2, {K + "1 116 1", K + "0 0 0", K + "1 116 0", K + "0 0 0"}},
        {{"key", "volup", "--repeat", "2"},
         4,
         {K + "1 115 1", K + "0 0 0", K + "1 115 2", K + "0 0 0", K + "1 115 2", K + "0 0 0",
          K + "1 115 0", K + "0 0 0"}},
        {{"touch", "10,20", "479,853"},
         3,
         {T + "3 57 0", T + "3 53 10", T + "3 54 20", T + "0 2 0", T + "0 0 0",
          T + "3 57 0", T + "3 53 479", T + "3 54 853", T + "0 2 0", T + "0 0 0",
          T + "0 2 0", T + "0 0 0"}},
        {{"trackball", "2", "1", "-4"},
         3,
         {B + "2 1 2", B + "0 0 0", B + "2 1 1", B + "0 0 0", B + "2 1 -4", B + "0 0 0"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A tag of its own for each case, so that the ready line of an earlier probe cannot
        // satisfy the wait.
        std::string tag = "case" + std::to_string(n++);
        auto probe = sim.start({INPUT_PROBE, "--frames", std::to_string(c.frames), "--tag", tag});
        // The verb may run only once the probe has its devices open; an event sent earlier would
        // be lost.
        ASSERT_TRUE(sim.wait_log("input_probe ready " + tag)) << probe->output();
        auto r = sim.handsim(c.verb);
        ASSERT_EQ(r.status, 0) << c.verb[0] << ": " << r.err;
        ASSERT_EQ(probe->wait(), 0) << probe->output();
        // The filter leaves out the device listing, which the probe prints to the same output.
        EXPECT_EQ(lines_starting(probe->output(), "ev "), c.records) << c.verb[0];
    }
}

TEST(Input, WaitReaderHoldsTheKeyUntilAProgramReads) {
    SimFixture sim(screen("480x854x32"));
    ASSERT_TRUE(sim.ok()) << sim.error();
    /* Nobody reads yet: a plain key would be lost, this one waits. */
    auto key = sim.start({SimFixture::bin("handsim"), "key", "--root", sim.root(), "116",
                          "--wait-reader"});
    // No wait for the ready line here: the key verb itself has to hold back until this probe is
    // reading.
    auto probe = sim.start({INPUT_PROBE, "--frames", "2", "--tag", "late"});
    EXPECT_EQ(key->wait(), 0) << key->output();
    ASSERT_EQ(probe->wait(), 0) << probe->output();
    const std::string K = "ev sci-keypad " + kRecord + " ";
    EXPECT_EQ(lines_starting(probe->output(), "ev "),
              (std::vector<std::string>{K + "1 116 1", K + "0 0 0", K + "1 116 0", K + "0 0 0"}));

    /* With no reader at all it gives up after its time-out, exit 1. */
    SimFixture idle(screen("64x32x32"));
    ASSERT_TRUE(idle.ok()) << idle.error();
    auto r = idle.handsim({"touch", "1,1", "--wait-reader", "--timeout", "0.2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no program opened /dev/input/event"), std::string::npos) << r.err;
}

TEST(Input, TouchScalesToAScenarioRange) {
    SimOptions o;
    o.screen = "480x854x32";
    o.scenario = {"touch.x_max = 4095", "touch.y_max = 2047"};
    SimFixture sim(o);
    ASSERT_TRUE(sim.ok()) << sim.error();
    // One touch point makes two frames, the contact and the release.
    auto probe = sim.start({INPUT_PROBE, "--frames", "2", "--tag", "scaled"});
    ASSERT_TRUE(sim.wait_log("input_probe ready scaled"));
    ASSERT_EQ(sim.handsim({"touch", "479,853"}).status, 0);
    ASSERT_EQ(probe->wait(), 0);
    std::string out = probe->output();
    EXPECT_TRUE(has_line(out, "abs input_tp 53 0 4095")) << out;
    const std::string T = "ev input_tp " + kRecord + " ";
    // The last pixel maps to the top of the range, 479 to 4095 and 853 to 2047, so the scaling
    // runs from end to end and not by the plain width and height.
    EXPECT_TRUE(has_line(out, T + "3 53 4095")) << out;
    EXPECT_TRUE(has_line(out, T + "3 54 2047")) << out;
}

TEST(Input, VanishedDeviceEndsReadsAndRefusesOpens) {
    SimFixture sim(screen("480x854x32"));
    ASSERT_TRUE(sim.ok()) << sim.error();
    // With --eof the probe stays in select until a device ends, then names it and exits 0.
    auto probe = sim.start({INPUT_PROBE, "--eof", "--tag", "gone"});
    ASSERT_TRUE(sim.wait_log("input_probe ready gone"));
    // Set while the probe holds the device open, so this covers a reader losing it in mid-use; the
    // run after it covers a new open.
    ASSERT_TRUE(sim.set("input.input_tp.gone", "1"));
    EXPECT_EQ(probe->wait(), 0);
    EXPECT_TRUE(has_line(probe->output(), "eof input_tp")) << probe->output();

    auto r = sim.run({INPUT_PROBE});
    EXPECT_TRUE(has_match(r.out, "open-failed /dev/input/event[0-9]+ ENODEV")) << r.out;
    EXPECT_FALSE(has_device(r.out, "input_tp")) << r.out;
    EXPECT_TRUE(has_device(r.out, "sci-keypad")) << "the others are still served: " << r.out;
    // Exit 1, not 2: the command is well formed and fails only because the device is away.
    auto t = sim.handsim({"touch", "1,1"});
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.err.find("gone"), std::string::npos) << t.err;

    // Clearing the setting brings the device back for programs that open it afterwards, without a
    // restart of the server.
    ASSERT_TRUE(sim.set("input.input_tp.gone", "0"));
    r = sim.run({INPUT_PROBE});
    EXPECT_TRUE(has_device(r.out, "input_tp")) << r.out;
    EXPECT_EQ(sim.stop_server(), 0) << sim.server_output();
}

TEST(Input, VirtualKeysSitUnderTheScreen) {
    SimFixture sim(screen("480x854x32"));
    ASSERT_TRUE(sim.ok()) << sim.error();
    std::string text = sim.read_file("/sys/board_properties/virtualkeys.input_tp");
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    std::vector<std::string> tok;
    // The final newline is cut off so that it does not become part of the last field.
    std::istringstream in(text.substr(0, text.size() - 1));
    for (std::string t; std::getline(in, t, ':');) tok.push_back(t);
    // Three keys of six fields each: "0x01", key code, centre x, centre y, width, height. The
    // check is fatal because the loop indexes all 18.
    ASSERT_EQ(tok.size(), 18u) << text;
    const int codes[] = {139, 172, 158};   /* left to right: the softkey slots' keys */
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(tok[k * 6], "0x01");
        EXPECT_EQ(std::stoi(tok[k * 6 + 1]), codes[k]);
        int cx = std::stoi(tok[k * 6 + 2]), cy = std::stoi(tok[k * 6 + 3]);
        int w = std::stoi(tok[k * 6 + 4]), h = std::stoi(tok[k * 6 + 5]);
        // The fields give a centre and a size, so the edges lie half a size away. The top edge
        // must be at row 854 or lower, as the display's last row is 853, and the sides must stay
        // within its width.
        EXPECT_GE(cy - h / 2, 854) << "key " << codes[k] << " is below the display";
        EXPECT_GE(cx - w / 2, 0);
        EXPECT_LE(cx + w / 2, 480);
        /* A tap on the key's centre is a valid stroke. */
        auto r = sim.handsim({"touch", std::to_string(cx) + "," + std::to_string(cy)});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

/* ---- Bad usage -------------------------------------------------------------------- */

TEST(Verbs, BadInputIsExit2WithAMessage) {
    SimFixture sim(screen("480x854x32"));
    ASSERT_TRUE(sim.ok()) << sim.error();
    // Several cases sit just outside a limit: 768 is one more than KEY_MAX (767), and 480 is the
    // first column past the right edge. Rows are different: y may go below the display, where the
    // virtual keys are, but 934 is refused.
    const std::vector<std::vector<std::string>> cases = {
        {"key"}, {"key", "abc"}, {"key", "0"}, {"key", "768"}, {"key", "116", "117"},
        {"key", "116", "--repeat", "x"}, {"touch"}, {"touch", "100"}, {"touch", "100,x"},
        {"touch", "-1,5"}, {"touch", "480,10"}, {"touch", "10,934"}, {"touch", "1,2,3"},
        {"touch", "5,5", "7"}, {"trackball"}, {"trackball", "up"}, {"shot"},
        {"shot", "a.png", "b.png"}, {"shot", "a.png", "--ago"}, {"shot", "a.png", "--ago", "x"},
        {"shot", "a.png", "--ago", "17"}, {"shot", "--ago", "1"}, {"fb", "--wait-pans", "x"}, {"fb", "extra"},
        {"key", "116", "--wait-reader", "--timeout", "soon"},
    };
    for (const auto& c : cases) {
        auto r = sim.handsim(c);
        std::string what = c[0] + (c.size() > 1 ? " " + c[1] : "");
        EXPECT_EQ(r.status, 2) << what;
        // The message has to name the verb, as in "key:", so the user can see which command
        // refused its arguments.
        EXPECT_NE(r.err.find(c[0] + ":"), std::string::npos) << what << ": " << r.err;
    }
}

/* ---- The demo --------------------------------------------------------------------- */

class Demo : public ::testing::TestWithParam<int> {};

TEST_P(Demo, DrawsBandsAndRedrawsOnAKey) {
    SimFixture sim(screen("240x320x" + std::to_string(GetParam())));
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto demo = sim.start({"hwdemo"});
    // The first pan means a complete picture is on show; the demo goes on running in the
    // background.
    ASSERT_EQ(sim.handsim({"fb", "--wait-pans", "1", "--timeout", "20"}).status, 0)
        << demo->output();
    // Has to come before the key is sent, since a key pressed with no reader is lost; the first
    // pan alone does not show that the inputs are open.
    ASSERT_TRUE(sim.wait_log("HWDEMO: ready")) << "the demo has opened its inputs";
    Picture first = shot(sim);
    // Fatal, because at() indexes the pixels unchecked and an empty picture would be read out of
    // bounds.
    ASSERT_EQ(first.width, 240);
    // Rows are packed, so pixel (75, 315) at width 240 starts at byte (315 * 240 + 75) * 3 =
    // 227025. The point must lie inside the picture.
    auto at = [](const Picture& p, int x, int y) {
        const uint8_t* q = &p.rgb[((size_t)y * p.width + x) * 3];
        return std::vector<int>{q[0], q[1], q[2]};
    };
    /* Grey 128 is 132,130,132 once through RGB565. */
    const std::vector<int> grey = GetParam() == 16 ? std::vector<int>{132, 130, 132}
                                                   : std::vector<int>{128, 128, 128};
    EXPECT_EQ(at(first, 5, 315), (std::vector<int>{255, 0, 0})) << "first band red";
    EXPECT_EQ(at(first, 75, 315), (std::vector<int>{0, 0, 255})) << "third band blue";
    // At 16 bits red and blue keep 5 bits, 128 >> 3 = 16, and 16 * 255 / 31 rounds to 132; green
    // keeps 6 bits, 128 >> 2 = 32, and 32 * 255 / 63 rounds to 130.
    EXPECT_EQ(at(first, 235, 315), grey) << "last band grey";

    ASSERT_EQ(sim.handsim({"key", "116"}).status, 0);
    // The count includes the demo's first frame, so 2 means one redraw after the key. Taking the
    // second shot before this could still show the old picture.
    ASSERT_EQ(sim.handsim({"fb", "--wait-pans", "2", "--timeout", "20"}).status, 0);
    EXPECT_TRUE(sim.wait_log("key 116"));
    EXPECT_NE(shot(sim).rgb, first.rgb) << "the key's line changed the picture";
    EXPECT_EQ(demo->stop(), 0) << demo->output();
}

INSTANTIATE_TEST_SUITE_P(Depths, Demo, ::testing::Values(16, 32));
