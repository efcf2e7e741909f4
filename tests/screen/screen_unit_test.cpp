/* screen_unit_test.cpp -- the toolkit on memory surfaces: rasteriser, fonts,
 * UTF-8, layout, menus, softkeys, key queue, touch and trackball. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hw.h"
#include "screen/ui.h"

namespace {

/* Every test process runs against its own empty handset root, so that no
 * call ever reaches the host's devices or properties. */
struct RootSetup {
    std::string dir;
    RootSetup() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // buffer and tmpl holds the real path afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "screen_unit_XXXXXX").string();
        if (mkdtemp(tmpl.data())) dir = tmpl;
        // This runs while root_setup is constructed, before gtest starts any test, so every test
        // sees the variable. setenv copies the value, so dir stays free to change.
        setenv("HANDSET_ROOT", dir.c_str(), 1);
    }
    ~RootSetup() {
        // rmdir removes empty directories only, so the property files go first and then the
        // directories from the innermost outwards. When RecvkeysFromProperties did not run, the
        // inner calls simply fail and the last one removes the root.
        std::string props = dir + "/dev/__properties__";
        for (const char* p : {"ro.recvkey.up", "ro.recvkey.down", "ro.recvkey.enter", "ro.recvkey.home"})
            unlink((props + "/" + p).c_str());
        rmdir(props.c_str());
        rmdir((dir + "/dev").c_str());
        rmdir(dir.c_str());
    }
} root_setup;

/* A memory surface of the given format. */
struct Surface {
    // s.data points into this vector, so px must keep its size after construction. A copied
    // Surface would still draw into the pixels of the original.
    std::vector<uint8_t> px;
    GGLSurface s{};
    Surface(int w, int h, uint8_t format) {
        // 565 takes 2 bytes a pixel, A_8 takes 1 and any other format is treated as 4. A 6x4
        // surface in 565 is therefore 48 bytes.
        int bpp = format == GGL_PIXEL_FORMAT_RGB_565 ? 2 : format == GGL_PIXEL_FORMAT_A_8 ? 1 : 4;
        px.assign(size_t(w) * h * bpp, 0);
        s.version = sizeof(GGLSurface);
        s.width = uint32_t(w);
        s.height = uint32_t(h);
        s.stride = uint32_t(w);
        s.data = px.data();
        s.format = format;
    }
    /* RGBA 8888 pixel as 0xRRGGBBAA. */
    uint32_t rgba(int x, int y) const {
        // The stride equals the width here, so width serves as the row step. Reading byte by byte
        // gives the same 0xRRGGBBAA value on a host of either byte order.
        const uint8_t* p = &px[(size_t(y) * s.width + x) * 4];
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    uint16_t rgb565(int x, int y) const {
        // memcpy reads the two bytes in the host's byte order without casting a byte pointer to a
        // wider type.
        uint16_t v;
        memcpy(&v, &px[(size_t(y) * s.width + x) * 2], 2);
        return v;
    }
    /* RGB of an RGBA pixel, alpha dropped. */
    uint32_t rgb(int x, int y) const { return rgba(x, y) >> 8; }
};

// Packs a colour the way Surface::rgb returns it, so that the two compare directly: (33, 16, 28)
// becomes 0x21101C.
constexpr uint32_t rgb_of(int r, int g, int b) { return uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b); }

/* The toolkit drawing on a 480x854 RGBA surface with its text grid set up. */
struct Screen {
    Surface surf;
    explicit Screen(int w = 480, int h = 854) : surf(w, h, GGL_PIXEL_FORMAT_RGBA_8888) {
        fb_init();  /* no display under the empty root: builds the font only */
        fb_use_surface(&surf.s);
        // The grid is computed from the size of the surface in use, so this must follow
        // fb_use_surface. A 480x854 surface gives 24 rows of 26 columns.
        ui_layout_init();
        ui_set_text_visible(1);
    }
    ~Screen() {
        // Ending a menu redraws, so it happens while the surface is still attached. The surface is
        // detached before the member surf is destroyed, and the queue is emptied so that no key
        // reaches the next test.
        ui_end_menu();
        fb_use_surface(nullptr);
        ui_clear_key_queue();
    }
};

/* Counts fb_flip calls and lets a test wait for the n-th one. */
struct FlipWatch {
    // Guards flips, because the hook runs on whichever thread flips while the test thread waits in
    // wait_for.
    std::mutex m;
    std::condition_variable cv;
    int flips = 0;
    // The hook keeps a bare pointer to this object, and the destructor withdraws it. Tests declare
    // the watch after the Screen, so it is destroyed first and the flip from the Screen's own
    // ui_end_menu no longer reaches it.
    FlipWatch() { fb_set_flip_hook(&FlipWatch::hook, this); }
    ~FlipWatch() { fb_set_flip_hook(nullptr, nullptr); }
    static void hook(void* arg) {
        auto* w = static_cast<FlipWatch*>(arg);
        // Counting under the lock closes the gap between a waiter's test of flips and its going to
        // sleep, so a wakeup cannot be lost there.
        std::lock_guard<std::mutex> lock(w->m);
        w->flips++;
        w->cv.notify_all();
    }
    void wait_for(int n) {
        std::unique_lock<std::mutex> lock(m);
        // The condition is "at least n", so the call returns at once when the flips happened
        // before it, and later flips do no harm.
        cv.wait(lock, [&] { return flips >= n; });
    }
};

/* ---- Rasteriser ------------------------------------------------------------------------ */

TEST(ScreenGgl, FillWritesTheFormatsPixelsAndBlends) {
    struct Case {
        uint8_t format;
        uint8_t r, g, b, a;  /* colour drawn over white */
        uint32_t expect;     /* 0xRRGGBBAA, or the 565 value */
    } cases[] = {
        {GGL_PIXEL_FORMAT_RGBA_8888, 255, 0, 0, 255, 0xFF0000FF},
        {GGL_PIXEL_FORMAT_RGBA_8888, 33, 16, 28, 255, 0x21101CFF},
        /* black at alpha 160 over white: 255 * 95 / 255 */
        {GGL_PIXEL_FORMAT_RGBA_8888, 0, 0, 0, 160, 0x5F5F5FFF},
        {GGL_PIXEL_FORMAT_RGB_565, 255, 0, 0, 255, 0xF800},
        {GGL_PIXEL_FORMAT_RGB_565, 0, 255, 0, 255, 0x07E0},
        {GGL_PIXEL_FORMAT_RGB_565, 255, 255, 255, 255, 0xFFFF},
    };
    for (const Case& c : cases) {
        Surface s(6, 4, c.format);
        GGLContext* gl;
        ASSERT_EQ(gglInit(&gl), 0);
        ggl_color_buffer(gl, &s.s);
        ggl_enable(gl, GGL_BLEND);
        ggl_blend_func(gl, GGL_SRC_ALPHA, GGL_ONE_MINUS_SRC_ALPHA);
        // 0x10000 is 1.0 in 16.16 fixed point. Opaque white blended over the zeroed buffer leaves
        // plain white, which is the ground each case draws on.
        const GGLfixed white[4] = {0x10000, 0x10000, 0x10000, 0x10000};
        ggl_color4xv(gl, white);
        ggl_recti(gl, 0, 0, 6, 4);
        // fb_component_fixed turns 0-255 into fixed point: 255 becomes 0x10000 and 0 becomes 1, as
        // SetColorPassesFixedPointComponents checks.
        const GGLfixed col[4] = {fb_component_fixed(c.r), fb_component_fixed(c.g), fb_component_fixed(c.b),
                                 fb_component_fixed(c.a)};
        ggl_color4xv(gl, col);
        ggl_recti(gl, 1, 1, 3, 2);  /* [1,3) x [1,2) */
        // Pixel (2,1) is the last one inside the rectangle, and (3,1) is its right neighbour,
        // which must still be white.
        uint32_t in = c.format == GGL_PIXEL_FORMAT_RGB_565 ? s.rgb565(2, 1) : s.rgba(2, 1);
        uint32_t out = c.format == GGL_PIXEL_FORMAT_RGB_565 ? s.rgb565(3, 1) : s.rgba(3, 1);
        uint32_t white_px = c.format == GGL_PIXEL_FORMAT_RGB_565 ? 0xFFFF : 0xFFFFFFFF;
        EXPECT_EQ(in, c.expect) << int(c.format) << " " << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(out, white_px) << "right edge is exclusive";
        // Pixel (1,2) lies directly under the rectangle: the bottom edge is exclusive like the
        // right one.
        EXPECT_EQ(c.format == GGL_PIXEL_FORMAT_RGB_565 ? s.rgb565(1, 2) : s.rgba(1, 2), white_px);
        gglUninit(gl);
    }
}

TEST(ScreenGgl, FillIsClippedToTheBuffer) {
    /* A surface inside a larger guarded allocation: nothing outside changes. */
    std::vector<uint8_t> mem(4 * 10 * 10, 0xAB);
    // The surface is a 4x4 window with a stride of 10 pixels into a 10x10 block. Its data starts
    // at pixel 10 * 3 + 3 = 33, so it covers columns and rows 3 to 6 and has guard pixels on all
    // four sides.
    GGLSurface s{sizeof(GGLSurface), 4, 4, 10, mem.data() + 4 * (10 * 3 + 3), GGL_PIXEL_FORMAT_RGBA_8888};
    GGLContext* gl;
    ASSERT_EQ(gglInit(&gl), 0);
    ggl_color_buffer(gl, &s);
    // A component of 1 is 1/65536, which ends up as byte 0 and so differs from the 0xAB filling.
    const GGLfixed black[4] = {1, 1, 1, 0x10000};
    ggl_color4xv(gl, black);
    ggl_recti(gl, -5, -5, 50, 50);
    int changed = 0;
    // One byte in four is enough, since black changes the red byte of each pixel it touches.
    // Clipping to the window leaves 4 * 4 = 16 changed pixels; a fill that ignored it would touch
    // the guard and raise the count.
    for (size_t i = 0; i < mem.size(); i += 4) changed += mem[i] != 0xAB;
    EXPECT_EQ(changed, 16);
    ggl_recti(gl, 3, 3, 2, 2);  /* empty */
    gglUninit(gl);
}

TEST(ScreenGgl, MaskBlitPaintsOnlyInk) {
    Surface dst(5, 3, GGL_PIXEL_FORMAT_RGBA_8888);
    Surface mask(3, 2, GGL_PIXEL_FORMAT_A_8);
    // The ink is "X.X" over ".X.", one byte of coverage per texel.
    const uint8_t bits[6] = {255, 0, 255, 0, 255, 0};
    memcpy(mask.px.data(), bits, 6);
    GGLContext* gl;
    ASSERT_EQ(gglInit(&gl), 0);
    ggl_color_buffer(gl, &dst.s);
    ggl_enable(gl, GGL_BLEND);
    ggl_blend_func(gl, GGL_SRC_ALPHA, GGL_ONE_MINUS_SRC_ALPHA);
    const GGLfixed red[4] = {0x10000, 1, 1, 0x10000};
    ggl_color4xv(gl, red);
    ggl_bind_texture(gl, &mask.s);
    // With an alpha-only texture, GGL_REPLACE keeps the current colour and takes alpha from the
    // texel. Blending then paints full red where the mask is 255 and leaves the pixel alone where
    // it is 0.
    ggl_tex_envi(gl, GGL_TEXTURE_ENV, GGL_TEXTURE_ENV_MODE, GGL_REPLACE);
    ggl_enable(gl, GGL_TEXTURE_2D);
    /* Texel (0,0) at pixel (1,1); the rectangle reaches past the mask. */
    ggl_tex_origin(gl, 0, 0, 1, 1);
    ggl_recti(gl, 0, 0, 5, 3);
    // The mask's two rows land on rows 1 and 2, shifted right by one. The destination began as
    // zeros, so a pixel without ink must read 0 in alpha as well as in colour.
    const char* expect[3] = {".....", ".X.X.", "..X.."};
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 5; x++)
            EXPECT_EQ(dst.rgba(x, y), expect[y][x] == 'X' ? 0xFF0000FFu : 0u) << x << "," << y;
    gglUninit(gl);
}

TEST(ScreenFb, SetColorPassesFixedPointComponents) {
    struct Case {
        int v;
        // The three values follow v * 257 + 1: 255 * 257 + 1 = 65536 = 0x10000, 0 gives 1, and 128
        // gives 32897.
        GGLfixed fixed;
    } cases[] = {{255, 0x10000}, {0, 1}, {128, 128 * 257 + 1}};
    Screen scr;
    for (const Case& c : cases) {
        fb_set_color(c.v, c.v, c.v, 255);
        fb_fill_rect(0, 0, 1, 1);
        const GGLContext* gl = fb_context();
        ASSERT_NE(gl, nullptr);
        for (int i = 0; i < 3; i++) EXPECT_EQ(gl->colorx[i], c.fixed) << c.v;
        EXPECT_EQ(gl->colorx[3], 0x10000);
        // Multiplying by 0x01010100 repeats the value in R, G and B, and adding 0xFF makes the
        // pixel opaque: 128 gives 0x808080FF.
        EXPECT_EQ(scr.surf.rgba(0, 0), uint32_t(c.v) * 0x01010100u + 0xFF);
    }
}

TEST(ScreenFb, EachThreadKeepsItsOwnColour) {
    /* A worker's text colour survives the main thread drawing in another colour. */
    Screen scr;
    fb_set_color(0, 255, 0, 255);
    // The worker is joined before the main thread draws again, so the order is fixed: green is set
    // first and red last. The main thread's next fill must still be green, and red stays the most
    // recent colour for the thread that sets none.
    std::thread other([] {
        fb_set_color(255, 0, 0, 255);
        fb_fill_rect(0, 0, 1, 1);
    });
    other.join();
    fb_fill_rect(1, 0, 2, 1);
    EXPECT_EQ(scr.surf.rgb(0, 0), rgb_of(255, 0, 0));
    EXPECT_EQ(scr.surf.rgb(1, 0), rgb_of(0, 255, 0));
    /* A thread that never chose a colour draws in the last one set anywhere. */
    std::thread plain([] { fb_fill_rect(2, 0, 3, 1); });
    plain.join();
    EXPECT_EQ(scr.surf.rgb(2, 0), rgb_of(255, 0, 0));
}

TEST(ScreenFb, TwoThreadsDrawingTextKeepTheirColoursAndGlyphs) {
    /* A worker writes its rows in red while the main thread redraws a bar in
     * other colours and text: every frame of both stays intact. */
    Screen scr;
    ui_clear_screen();
    std::thread worker([] {
        // Both loops run 300 rounds so that their calls overlap in many places. The worker sets
        // its colour in each round, as the main thread does for row 10.
        for (int i = 0; i < 300; i++) {
            ui_set_color(COLOR_RED);
            ui_show_text(3, 0, "测试结果");
        }
    });
    for (int i = 0; i < 300; i++) {
        ui_draw_softkeys("成功", "失败", "返回");
        ui_set_color(COLOR_WHITE);
        ui_show_text(10, 0, "电压");
    }
    worker.join();
    /* Row 3 holds only background and red ink of exactly those glyphs. */
    Surface expect(480, 854, GGL_PIXEL_FORMAT_RGBA_8888);
    {
        // The same row is drawn again by one thread alone on a second surface, which gives the
        // reference picture. The first surface is put back afterwards because scr still owns the
        // session.
        fb_use_surface(&expect.s);
        ui_clear_screen();
        ui_set_color(COLOR_RED);
        ui_show_text(3, 0, "测试结果");
        fb_use_surface(&scr.surf.s);
    }
    // A text row is 35 pixels high, so row 3 is y 105 to 139. The full width is compared, which
    // also catches stray ink to the right of the text.
    for (int y = 35 * 3; y < 35 * 4; y++)
        for (int x = 0; x < 480; x++) ASSERT_EQ(scr.surf.rgb(x, y), expect.rgb(x, y)) << x << "," << y;
    for (int y = 35 * 10 + 1; y < 35 * 11; y++)
        for (int x = 0; x < 480; x++) {
            // Glyph masks are either ink or background, so the row may hold just white and the
            // background colour. Any third colour would have come from the worker's red or from
            // the softkey bar.
            uint32_t c = scr.surf.rgb(x, y);
            ASSERT_TRUE(c == rgb_of(33, 16, 28) || c == rgb_of(255, 255, 255)) << x << "," << y;
        }
}

/* ---- UTF-8 ------------------------------------------------------------------------------ */

TEST(ScreenUtf8, DecodeCases) {
    struct Case {
        // Literals such as "\x80" "A" are split on purpose: A to F are hex digits, and written
        // together they would become part of the escape.
        std::string bytes;
        int length;  /* bytes available */
        // A positive result is the length of the character, 0 asks for more bytes than are
        // available, and a negative one gives the number of bytes rejected. For E6 B5 8B the
        // result is 3 and the code point 0x6 << 12 | 0x35 << 6 | 0x0B = 0x6D4B.
        int rc;
        uint32_t cp; /* when rc > 0 */
    } cases[] = {
        {"A", 1, 1, 0x41},
        {"\xE6\xB5\x8B", 3, 3, 0x6D4B},
        {"\xC3\xA9", 2, 2, 0xE9},
        {"\xF0\x9F\x98\x80", 4, 4, 0x1F600},
        {"\xC0\x80", 2, -2, 0},        /* overlong */
        {"\xE0\x80\x80", 3, -3, 0},    /* overlong */
        {"\xE6\xB5", 2, 0, 0},         /* ends inside the character */
        {"\xE6", 1, 0, 0},
        {"\xE6\x41\x8B", 3, -1, 0},    /* bad continuation byte: not counted */
        {"\xE6\xB5\x41", 3, -2, 0},
        {"\x80" "A", 2, -1, 0},        /* stray continuation byte */
        {"\x80\x80", 2, 0, 0},         /* ... read as the lead of a longer form */
        {"\xFE\x80\x80\x80\x80\x80\x80", 7, -6, 0},  /* no row takes 0xFE */
    };
    for (const Case& c : cases) {
        uint32_t cp = 0;
        int rc = font_decode_utf8(&cp, reinterpret_cast<const unsigned char*>(c.bytes.data()), c.length);
        EXPECT_EQ(rc, c.rc) << testing::PrintToString(c.bytes);
        // The code point is compared for complete characters only; the table holds a placeholder 0
        // in the other rows.
        if (c.rc > 0) {
            EXPECT_EQ(cp, c.cp);
        }
    }
}

TEST(ScreenUtf8, PrefixBytes) {
    struct Case {
        const char* text;
        // n counts characters while the result counts bytes: three characters of "测试ab" are 3 + 3
        // + 1 = 7 bytes. Asking for more characters than there are gives the length of the whole
        // text.
        int n;
        int bytes;
    } cases[] = {
        {"测试ab", 3, 7}, {"测试ab", 0, 0}, {"ab", 5, 2}, {"", 2, 0},
        {"\xE6\xB5", 1, 2},  /* truncated character: stops at the end */
        {"a测", 2, 4},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_prefix_bytes(c.text, c.n), c.bytes) << c.text << " " << c.n;
}

/* ---- Fonts -------------------------------------------------------------------------------- */

TEST(ScreenGlyphFont, BuiltinLayoutAndLookup) {
    ASSERT_EQ(font_init(), 0);
    const glyph_font* f = font_glyph();
    ASSERT_NE(f, nullptr);
    // The first 95 glyphs are the narrow ones for 0x20 to 0x7E, and the rest are wide.
    ASSERT_EQ(f->count, 7540);
    EXPECT_EQ(f->ascent, 33);
    struct Case {
        const char* text;
        // A narrow glyph's number is its code minus 0x20, so "A" is 0x41 - 0x20 = 33. Characters
        // that the font lacks and malformed bytes fall back to glyph 0, the 18-pixel space.
        int glyph;  /* -1: any wide glyph */
        int width;
    } cases[] = {
        {" ", 0, 18}, {"A", 33, 18}, {"~", 94, 18}, {"\xE3\x80\x80", 95, 29}, {"\xE3\x80\x81", 96, 29},
        {"\xE3\x83\xBB", 98, 29}, {"\xCB\x89", 99, 29}, {"测", -1, 29}, {"ÿ", 0, 18}, {"😀", 0, 18}, {"\xC0\x80", 0, 18},
    };
    for (const Case& c : cases) {
        int g = font_find_glyph(c.text);
        if (c.glyph >= 0) {
            EXPECT_EQ(g, c.glyph) << c.text;
        } else {
            EXPECT_GE(g, 95) << c.text;
        }
        EXPECT_EQ(f->width[g], c.width) << c.text;
        EXPECT_EQ(f->height[g], 35);
    }
    EXPECT_EQ(f->code_points[font_find_glyph("测")], 0x6D4Bu);
}

TEST(ScreenGlyphFont, IndexAnswersAsTheLinearScan) {
    ASSERT_EQ(font_init(), 0);
    // This is a shallow copy: its arrays still belong to the shared font, so it must not be passed
    // to glyph_font_free.
    glyph_font linear = *font_glyph();
    linear.index = nullptr;  /* same font, served by the scan */
    for (int g = 0; g < linear.count; g++) {
        uint32_t cp = linear.code_points[g];
        // The buffer is zeroed, so the one to three bytes written below are always terminated.
        char utf8[8] = {};
        // Encodes the code point as UTF-8 by hand, up to 0xFFFF: 0x6D4B becomes E6 B5 8B.
        if (cp < 0x80) utf8[0] = char(cp);
        else if (cp < 0x800) { utf8[0] = char(0xC0 | cp >> 6); utf8[1] = char(0x80 | (cp & 63)); }
        else { utf8[0] = char(0xE0 | cp >> 12); utf8[1] = char(0x80 | ((cp >> 6) & 63)); utf8[2] = char(0x80 | (cp & 63)); }
        // The two lookups are compared with each other and not with g, because a code point that
        // occurs twice is found at its first glyph.
        ASSERT_EQ(glyph_font_find(font_glyph(), utf8), glyph_font_find(&linear, utf8)) << std::hex << cp;
    }
}

/* A tiny glyph font: 95 narrow glyphs of 1x1 and wide glyphs of 2x1. */
struct TinyFont {
    std::vector<uint32_t> cps;
    // One byte per run: the high bit marks ink, the low seven bits give a length from 1 to 127,
    // and 0 ends the stream.
    std::vector<uint8_t> rle;
    // Points into cps and rle, so the TinyFont has to outlive every use of d and must not be
    // copied.
    glyph_font_data d{};
    TinyFont(std::vector<uint32_t> wide_cps, std::vector<uint8_t> runs) : rle(std::move(runs)) {
        for (uint32_t c = 0x20; c <= 0x7E; c++) cps.push_back(c);
        cps.insert(cps.end(), wide_cps.begin(), wide_cps.end());
        // A narrow glyph has 1 * 1 pixel and a wide one 2 * 3 = 6, so a font with two wide glyphs
        // expands to 95 + 12 = 107 mask bytes.
        d = {uint32_t(cps.size()), 1, 1, 2, 3, cps.data(), rle.data(), rle.size()};
    }
};

TEST(ScreenGlyphFont, ExpansionAndFirstMatchWins) {
    /* 94 background pixels, then ink for narrow glyph 94 and the first wide
     * glyph (2x3 = 6 pixels), background for the second. */
    TinyFont t({0x4E00, 0x4E00}, {94, 0x80 | 7, 6, 0});
    glyph_font f;
    ASSERT_EQ(glyph_font_expand(&f, &t.d), 0);
    EXPECT_EQ(f.ascent, 1);
    EXPECT_EQ(f.masks[93][0], 0);
    EXPECT_EQ(f.masks[94][0], 255);
    for (int i = 0; i < 6; i++) EXPECT_EQ(f.masks[95][i], 255);
    for (int i = 0; i < 6; i++) EXPECT_EQ(f.masks[96][i], 0);
    EXPECT_EQ(glyph_font_find(&f, "一"), 95) << "the first glyph with the code point";
    glyph_font_free(&f);
}

TEST(ScreenGlyphFont, StreamLongerOrShorterThanTheGlyphs) {
    struct Case {
        // The glyphs need 107 pixels. Three full runs offer 381 and must be cut there, while the
        // shorter streams leave the remaining pixels at 0.
        std::vector<uint8_t> runs;
        int inked;  /* mask bytes set */
    } cases[] = {
        {{0x80 | 127, 0x80 | 127, 0x80 | 127, 0}, 95 + 12},  /* cut at the end of the last glyph */
        {{0x80 | 3, 0}, 3},                                  /* rest stays blank */
        {{0}, 0},
        {{0x80 | 5}, 5},                                     /* no end byte: stops at rle_size */
    };
    for (const Case& c : cases) {
        TinyFont t({0x4E00, 0x4E01}, c.runs);
        glyph_font f;
        ASSERT_EQ(glyph_font_expand(&f, &t.d), 0);
        int inked = 0;
        // mask_store holds the pixels of all glyphs back to back in glyph order, so one loop over
        // 107 bytes covers the whole font.
        for (int i = 0; i < 95 + 12; i++) inked += f.mask_store[i] == 255;
        EXPECT_EQ(inked, c.inked);
        glyph_font_free(&f);
    }
}

TEST(ScreenGlyphFont, ExpansionMatchesRunByRunDecoding) {
    /* Short and long runs of both kinds in a varied sequence: every pixel
     * must carry its own run's value (short runs are stored 16 bytes wide). */
    std::vector<uint8_t> runs;
    std::vector<uint8_t> expect;
    // A fixed seed gives the same sequence in each run, so a failing pixel can be reproduced.
    uint32_t seed = 12345;
    // 95 narrow pixels and 40 wide glyphs of 6 make 335. The last run may reach past that, and the
    // comparison below therefore stops at 335.
    while (expect.size() < 95 + 40 * 6) {
        // Unsigned arithmetic wraps at 32 bits, which this generator relies on.
        seed = seed * 1103515245 + 12345;
        // Bit 8 of the seed picks the range, 1 to 127 or 1 to 9, so that long and short runs
        // alternate irregularly. Lengths start at 1 because a zero byte would end the stream.
        int len = 1 + int((seed >> 16) % (seed & 0x100 ? 127 : 9));
        bool ink = (seed >> 9) & 1;
        runs.push_back(uint8_t(len | (ink ? 0x80 : 0)));
        expect.insert(expect.end(), size_t(len), ink ? 255 : 0);
    }
    // The end byte is added after the loop and has no pixels in expect.
    runs.push_back(0);
    std::vector<uint32_t> wide(40);
    for (int i = 0; i < 40; i++) wide[i] = 0x4E00 + uint32_t(i);
    TinyFont t(wide, runs);
    glyph_font f;
    ASSERT_EQ(glyph_font_expand(&f, &t.d), 0);
    for (size_t i = 0; i < 95 + 40 * 6; i++) ASSERT_EQ(f.mask_store[i], expect[i]) << "pixel " << i;
    glyph_font_free(&f);
}

TEST(ScreenGlyphFont, DrawAdvancesAndSkips) {
    Screen scr;
    struct Case {
        const char* text;
        // Pixels between the start and the returned x: 18 for a narrow cell and 29 for a wide one,
        // so "测A" gives 47. Tab, newline and malformed bytes add nothing, while a valid character
        // missing from the font still takes the width of a space.
        int advance;
    } cases[] = {
        {"A", 18}, {"测", 29}, {"测A", 47}, {"\tA\n", 18}, {"ÿ", 18}, {"\xC0\x80" "A", 18},
        {"A\xE6\xB5", 18}, {"", 0},
        /* A lead byte cut short by a letter: the letter is still drawn. */
        {"\xE6" "A", 18}, {"\x80" "A", 18}, {"\xE6\xB5" "AB", 36},
    };
    for (const Case& c : cases) EXPECT_EQ(fb_draw_text(100, 100, c.text) - 100, c.advance) << c.text;
}

TEST(ScreenGlyphFont, TextSitsOnItsBaselineInTheCell) {
    /* Capitals share their lowest ink row; hanzi stay inside the cell. */
    ASSERT_EQ(font_init(), 0);
    const glyph_font* f = font_glyph();
    // Finds the first and last row with ink in a glyph. The start values lie outside the 35-row
    // cell, so a blank glyph would come out as top 99 and bottom -1.
    auto ink_rows = [&](int g, int* top, int* bottom) {
        *top = 99;
        *bottom = -1;
        for (int y = 0; y < f->height[g]; y++)
            for (int x = 0; x < f->width[g]; x++)
                if (f->masks[g][y * f->width[g] + x]) {
                    if (y < *top) *top = y;
                    *bottom = y;
                }
    };
    int top, bottom, base = -1;
    for (char c : std::string("EFHILTZ")) {
        char s[2] = {c, 0};
        ink_rows(font_find_glyph(s), &top, &bottom);
        // The first letter sets the baseline that the others have to match.
        if (base < 0) base = bottom;
        EXPECT_EQ(bottom, base) << c;
        EXPECT_GE(bottom - top, 14) << c << " is legible in size";
    }
    for (const char* h : {"测", "试", "国", "成", "功"}) {
        ink_rows(font_find_glyph(h), &top, &bottom);
        // Rows run from 0 to 34, so this asks for a blank top row, and the next check keeps the
        // ink inside the cell. A height difference of 18 means that at least 19 rows are spanned.
        EXPECT_GE(top, 1) << h;
        EXPECT_LE(bottom, 34) << h;
        EXPECT_GE(bottom - top, 18) << h;
    }
}

TEST(ScreenGlyphFont, WideLettersAreNotCutAtTheCellEdge) {
    /* Symmetric letters keep a blank column on each side (so neighbours never
     * merge) and about the same margin left and right: a letter wider than
     * its 18-pixel cell would fill it edge to edge and lose its right side. */
    ASSERT_EQ(font_init(), 0);
    const glyph_font* f = font_glyph();
    for (char c : std::string("AHMOVWXmovwx")) {
        const char s[2] = {c, 0};
        const int g = font_find_glyph(s), w = f->width[g];
        // Starting at w and -1 makes the first ink pixel set both limits. A blank glyph would keep
        // right at -1, and the assertion after the loops stops there before the margins are
        // compared.
        int left = w, right = -1;
        for (int y = 0; y < f->height[g]; y++)
            for (int x = 0; x < w; x++)
                if (f->masks[g][y * w + x]) {
                    if (x < left) left = x;
                    if (x > right) right = x;
                }
        ASSERT_GE(right, 0) << c;
        EXPECT_GE(left, 1) << c;
        EXPECT_LE(right, w - 2) << c;
        // The right margin is w - 1 - right. In an 18-pixel cell with ink in columns 2 to 14 the
        // margins are 2 and 3, which differ by 1 and pass.
        EXPECT_LE(abs(left - (w - 1 - right)), 2) << c << ": ink from column " << left << " to " << right;
    }
}

TEST(ScreenStripFont, LayoutDecodingAndAdvances) {
    strip_font f;
    ASSERT_EQ(strip_font_expand(&f, &strip_font_builtin), 0);
    // Cells are 30 pixels wide and 39 high, so the strip holds 2880 / 30 = 96 cells across and
    // 1599 / 39 = 41 rows of them.
    EXPECT_EQ(f.strip_width, 2880);
    EXPECT_EQ(f.strip_height, 1599);
    EXPECT_EQ(f.ascent, 37);
    EXPECT_EQ(strip_cell_gb2312(0xB0, 0xA1), 95);
    // The 95 ASCII cells come first. Each GB2312 lead byte then adds 94 cells, so B1 A1 lies
    // exactly 94 after B0 A1.
    EXPECT_EQ(strip_cell_gb2312(0xB1, 0xA1), 95 + 94);
    const int a = f.advances['A' - 0x20];
    EXPECT_EQ(a, 19);
    EXPECT_LT(f.advances['i' - 0x20], a) << "proportional";
    // Adds up the advances of the verdict text. The limit is 480 / 2 + 100 = 340 pixels.
    int verdict = 0;
    for (const char* p = "MMI full Phone test PASS"; *p; p++) verdict += f.advances[*p - 0x20];
    EXPECT_LE(verdict, 480 / 2 + 100) << "benchtest's verdict fits a 480-pixel screen";
    for (int i = 0; i < 95; i++) {
        // The bounds keep each ASCII advance above zero and below the 30 pixels of its cell.
        EXPECT_GE(f.advances[i], 7);
        EXPECT_LE(f.advances[i], 27);
    }
    /* Cell 95 (GB2312 0xB0A1) has ink. */
    int ink = 0;
    // Cell 95 is the last of the 96 in the top row of the strip, so its pixels are x 2850 to 2879
    // and y 0 to 38.
    for (int y = 0; y < 39; y++)
        for (int x = 0; x < 30; x++) ink += f.pixels[size_t(y) * 2880 + 95 * 30 + x] != 0;
    EXPECT_GT(ink, 40);

    Surface s(200, 60, GGL_PIXEL_FORMAT_RGBA_8888);
    GGLContext* gl;
    ASSERT_EQ(gglInit(&gl), 0);
    ggl_color_buffer(gl, &s.s);
    ggl_enable(gl, GGL_BLEND);
    ggl_blend_func(gl, GGL_SRC_ALPHA, GGL_ONE_MINUS_SRC_ALPHA);
    struct Case {
        const char* text;
        // A two-byte character takes 30 pixels whether or not the font has it, and so does a lead
        // byte at the end of the text. A control byte such as 0x01 adds nothing.
        int advance;
    } cases[] = {
        {"A", a}, {"\xB0\xA1", 30}, {"\xB0\xA1" "A", 30 + a}, {"\xB0", 30}, {"A\xB0", a + 30}, {"A\x01" "A", 2 * a},
        {"\xA1\xA1", 30},  /* outside level 1: a blank cell */
    };
    // strip_font_draw returns the x after the last glyph, so subtracting the start of 10 leaves
    // the advance.
    for (const Case& c : cases) EXPECT_EQ(strip_font_draw(gl, &f, 10, 45, c.text) - 10, c.advance);
    gglUninit(gl);
    strip_font_free(&f);
}

TEST(ScreenStripFont, StreamWithAPixelMoreThanTheStrip) {
    std::vector<uint8_t> runs;
    // The strip has 4 * 3 = 12 pixels and the stream 13 runs of one ink pixel each, so the last
    // run begins exactly at the end of the buffer.
    const size_t total = 4 * 3 + 1;
    for (size_t i = 0; i < total; i++) runs.push_back(0x81);
    runs.push_back(0);
    const uint8_t adv[95] = {};
    strip_font_data d = {4, 3, 2, 2, adv, runs.data(), runs.size()};
    strip_font f;
    ASSERT_EQ(strip_font_expand(&f, &d), 0);  /* ASan: nothing past the end */
    for (int i = 0; i < 12; i++) EXPECT_EQ(f.pixels[i], 255);
    strip_font_free(&f);
}

/* ---- Layout -------------------------------------------------------------------------------- */

TEST(ScreenLayout, GridOfTheScreen) {
    struct Case {
        // Rows are 35 pixels high and columns 18 wide, rounded down: 854 / 35 = 24 and 480 / 18 =
        // 26. At 1280x1280 the division would give 36 and 71, but the grid stops at 32 rows and 63
        // columns. A surface smaller than one cell has no grid.
        int w, h, rows, cols;
    } cases[] = {{480, 854, 24, 26}, {320, 480, 13, 17}, {1280, 1280, 32, 63}, {17, 34, 0, 0}};
    for (const Case& c : cases) {
        Screen scr(c.w, c.h);
        EXPECT_EQ(ui_text_rows(), c.rows) << c.w << "x" << c.h;
        EXPECT_EQ(ui_text_cols(), c.cols) << c.w << "x" << c.h;
    }
    // Row 2 covers y 70 to 104, so the baseline returned is its last pixel row.
    EXPECT_EQ(ui_row_baseline(2), 104);
}

TEST(ScreenLayout, CharactersPerLine) {
    struct Case {
        // Each continuation byte, bytes minus chars, costs 11 pixels, which is the difference
        // between a wide and a narrow cell. For 6 bytes and 2 characters that is 4 * 11 / 18 = 2
        // columns less, so 24 of 26. The result does not drop below 1.
        int bytes, chars, cols, per_line;
    } cases[] = {
        {40, 40, 26, 26},
        {6, 2, 26, 24},    /* 4 continuation bytes: 26 - 44/18 */
        {60, 20, 26, 2},   /* 40 continuation bytes: 26 - 24 */
        {90, 30, 26, 1},   /* the rule gives -10: one character per line */
        {5, 5, 0, 1},      /* no grid */
    };
    for (const Case& c : cases)
        EXPECT_EQ(ui_chars_per_line(c.bytes, c.chars, c.cols), c.per_line) << c.bytes << "/" << c.chars;
}

TEST(ScreenLayout, ShowTextWrapsAndReturnsTheNextRow) {
    Screen scr;
    std::string ascii40(40, 'x');
    std::string hanzi30;
    for (int i = 0; i < 30; i++) hanzi30 += "测";
    struct Case {
        std::string text;
        // 40 letters at 26 a line need 2 rows, and exactly 26 still fit in one. The 30 hanzi have
        // 60 continuation bytes, which leaves one character per line and so 30 rows; the count
        // goes on past the 24 rows of the grid.
        int row, rows_used;
    } cases[] = {
        {ascii40, 3, 2}, {"", 5, 0}, {"ok", 2, 1}, {std::string(26, 'y'), 2, 1}, {std::string(27, 'y'), 2, 2},
        {hanzi30, 2, 30},  /* one character per line, never an endless loop */
        {"测试 ab", 4, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(ui_show_text(c.row, 0, c.text.c_str()), c.row + c.rows_used) << c.text;
}

TEST(ScreenLayout, ShowTextDrawsEachLineAtItsRow) {
    Screen scr;
    ui_clear_screen();
    ui_set_color(COLOR_WHITE);
    // 30 letters do not fit on one line, so the text must fill row 3 and continue in row 4.
    ui_show_text(3, 1, std::string(30, 'H').c_str());
    // Looks for a single white pixel anywhere in the 35 pixel rows of a text row, whatever its
    // column.
    auto row_has_white = [&](int row) {
        for (int y = 35 * row; y < 35 * row + 35; y++)
            for (int x = 0; x < 480; x++)
                if (scr.surf.rgb(x, y) == rgb_of(255, 255, 255)) return true;
        return false;
    };
    EXPECT_FALSE(row_has_white(2));
    EXPECT_TRUE(row_has_white(3));
    EXPECT_TRUE(row_has_white(4));
    EXPECT_FALSE(row_has_white(5));
    // x 10 lies in column 0, which spans 0 to 17. It must stay free of text on the wrapped line
    // too, so that line also starts in column 1.
    for (int y = 0; y < 854; y++) EXPECT_NE(scr.surf.rgb(10, y), rgb_of(255, 255, 255)) << "column 1 starts at x 18";
}

TEST(ScreenLayout, ClearRowsAndTitleBar) {
    Screen scr;
    // A black ground makes the background colour painted by ui_clear_rows visible. Clearing two
    // rows from row 3 covers y 105 to 174, and the pixel rows just outside stay black.
    ui_fill_screen(0, 0, 0);
    ui_clear_rows(3, 2);
    EXPECT_EQ(scr.surf.rgb(7, 104), 0u);
    EXPECT_EQ(scr.surf.rgb(7, 105), rgb_of(33, 16, 28));
    EXPECT_EQ(scr.surf.rgb(479, 174), rgb_of(33, 16, 28));
    EXPECT_EQ(scr.surf.rgb(7, 175), 0u);
    ui_show_title("- 充电");
    EXPECT_EQ(scr.surf.rgb(479, 0), rgb_of(62, 30, 51));
    EXPECT_EQ(scr.surf.rgb(479, 63), rgb_of(62, 30, 51));
    EXPECT_EQ(scr.surf.rgb(479, 64), 0u);
    int text = 0;
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 200; x++) text += scr.surf.rgb(x, y) == rgb_of(235, 214, 228);
    EXPECT_GT(text, 100);
}

TEST(ScreenLayout, DrawLine) {
    struct Case {
        int x0, y0, x1, y1;
        // The expected pixels leave out the end with the lower coordinate on the major axis. From
        // (0,0) to (4,2), y is x / 2 rounded down, which gives 0, 1, 1, 2 for x 1 to 4.
        std::vector<std::pair<int, int>> points;
    } cases[] = {
        {0, 0, 3, 0, {{1, 0}, {2, 0}, {3, 0}}},
        {3, 0, 0, 0, {{1, 0}, {2, 0}}},              /* lower end second: stops before the higher end */
        {0, 0, 0, 2, {{0, 1}, {0, 2}}},
        {0, 0, 4, 2, {{1, 0}, {2, 1}, {3, 1}, {4, 2}}},
        {0, 3, 3, 0, {{1, 2}, {2, 1}, {3, 0}}},      /* truncation toward zero */
        {2, 2, 2, 2, {}},
        {0, 0, 2, 2, {{1, 1}, {2, 2}}},              /* tie: x is the major axis */
    };
    for (const Case& c : cases) {
        Screen scr(8, 8);
        ui_fill_screen(0, 0, 0);
        fb_set_color(255, 255, 255, 255);
        ui_draw_line(c.x0, c.y0, c.x1, c.y1);
        std::vector<std::pair<int, int>> got;
        // Scanning column by column yields the pixels ordered by x and then y, so the tables above
        // must list their points in that order.
        for (int x = 0; x < 8; x++)
            for (int y = 0; y < 8; y++)
                if (scr.surf.rgb(x, y) != 0) got.push_back({x, y});
        EXPECT_EQ(got, c.points) << c.x0 << "," << c.y0 << " - " << c.x1 << "," << c.y1;
    }
}

/* ---- Menus ---------------------------------------------------------------------------------- */

std::vector<const char*> labels(int n) {
    // The returned pointers refer to these strings. Each call clears the store, so a list is valid
    // until the next call to labels.
    static std::vector<std::string> store;
    store.clear();
    for (int i = 0; i < n; i++) store.push_back("- 项目" + std::to_string(i));
    std::vector<const char*> out;
    // The pointers are taken after all strings are in place, since growing the vector moves them.
    // The null pointer added at the end terminates the list.
    for (auto& s : store) out.push_back(s.c_str());
    out.push_back(nullptr);
    return out;
}

/* Row (from 0) whose left edge has the highlight colour, -1 if none. */
int highlighted_row(const Surface& s) {
    int found = -1;
    // The probe sits at x 479, beyond the short labels and 20 pixels down the row, so it sees the
    // bar and not the text. The bound keeps it on the surface. Two highlighted rows give -2, which
    // matches no expected value.
    for (int row = 0; row * 35 + 20 < int(s.s.height); row++)
        if (s.rgb(479, row * 35 + 20) == rgb_of(201, 143, 182)) found = found < 0 ? row : -2;
    return found;
}

TEST(ScreenMenu, WithoutADisplayEverythingIsHarmless) {
    /* The empty root has no framebuffer: fb_init fails, the grid is 0 x 0,
     * menus and drawing do nothing, and nothing crashes. */
    fb_use_surface(nullptr);
    EXPECT_EQ(fb_init(), -1);
    EXPECT_EQ(fb_width(), 0);
    EXPECT_EQ(fb_height(), 0);
    // The grid is computed anew without a surface; otherwise the one from an earlier test would
    // still be in force.
    ui_layout_init();
    EXPECT_EQ(ui_text_rows(), 0);
    EXPECT_EQ(ui_text_cols(), 0);
    FlipWatch watch;
    auto l3 = labels(3);
    ui_start_menu("t", l3.data(), 0);
    EXPECT_EQ(watch.flips, 0) << "no menu without a grid";
    ui_end_menu();
    ui_clear_screen();
    ui_show_title("- 充电");
    EXPECT_EQ(ui_show_text(2, 0, "测试"), 4) << "one character per line on a 0-column grid";
    ui_draw_softkeys("成功", "失败", "返回");
    // The flip hook is called even without a display. The count of 1 also shows that none of the
    // drawing calls before this one flipped.
    fb_flip();
    EXPECT_EQ(watch.flips, 1);
}

TEST(ScreenMenu, LoadsEntriesThatFitAndWraps) {
    Screen scr;
    // 30 entries are more than the screen holds: the title takes 2 of the 24 rows, which leaves
    // 22. Entry n is drawn in row n + 2, so entry 5 is highlighted in row 7.
    auto l30 = labels(30);
    EXPECT_EQ(ui_start_menu("标题", l30.data(), 5), 5);
    EXPECT_EQ(ui_menu_items(), 22) << "rows 2-23 of a 24-row grid";
    EXPECT_EQ(highlighted_row(scr.surf), 7);
    // Stepping above the first entry goes to 21, the last one that was loaded, and not to the 30th
    // of the list.
    EXPECT_EQ(ui_update_menu(-1), 21);
    EXPECT_EQ(highlighted_row(scr.surf), 23);
    EXPECT_EQ(ui_update_menu(22), 0);
    EXPECT_EQ(highlighted_row(scr.surf), 2);
    ui_end_menu();
    EXPECT_EQ(highlighted_row(scr.surf), -1);
    EXPECT_EQ(ui_update_menu(4), 4) << "no menu shown: the argument itself";

    auto l3 = labels(3);
    EXPECT_EQ(ui_start_menu("t", l3.data(), 9), 0) << "an initial selection out of range starts at 0";
    /* The title bar covers rows 0 and 1 in the bar colour. */
    EXPECT_EQ(scr.surf.rgb(479, 10), rgb_of(62, 30, 51));
    EXPECT_EQ(scr.surf.rgb(479, 63), rgb_of(62, 30, 51));
    // The title bar ends at y 63, inside text row 1, and the rest of that row has the background
    // colour.
    EXPECT_EQ(scr.surf.rgb(479, 64), rgb_of(33, 16, 28));
}

TEST(ScreenMenu, RedrawsOnlyWhenTheSelectionChanges) {
    Screen scr;
    FlipWatch watch;
    auto l3 = labels(3);
    ui_start_menu("t", l3.data(), 1);
    // Starting the menu flips once. Selecting the entry that is already selected adds no flip,
    // while a new selection and closing the menu add one each.
    EXPECT_EQ(watch.flips, 1);
    ui_update_menu(1);
    EXPECT_EQ(watch.flips, 1);
    ui_update_menu(2);
    EXPECT_EQ(watch.flips, 2);
    ui_end_menu();
    EXPECT_EQ(watch.flips, 3);
    ui_end_menu();
    EXPECT_EQ(watch.flips, 3) << "no menu shown: nothing to redraw";
}

TEST(ScreenMenu, DeviceHandleKey) {
    struct Case {
        // visible tells whether a menu is shown; without one, even the navigation keys give
        // NO_ACTION.
        int key, visible, action;
    } cases[] = {
        {114, 1, HIGHLIGHT_DOWN}, {115, 1, HIGHLIGHT_UP}, {116, 1, SELECT_ITEM}, {158, 1, GO_BACK},
        {139, 1, NO_ACTION},      {114, 0, NO_ACTION},    {116, 0, NO_ACTION},
    };
    for (const Case& c : cases) EXPECT_EQ(device_handle_key(c.key, c.visible), c.action) << c.key;
}

TEST(ScreenMenu, RunMenuFollowsTheKeys) {
    struct Case {
        std::vector<int> keys;
        // A nonzero top marks a top-level menu, where BACK does not leave. Otherwise BACK ends the
        // menu with -1.
        int top, initial, result;
    } cases[] = {
        {{114, 114, 116}, 0, 0, 2},
        {{115, 116}, 0, 0, 3},        /* up on the first entry selects the last */
        {{114, 114, 114, 114, 116}, 0, 0, 0},  /* down on the last selects the first */
        {{158}, 0, 1, -1},
        {{158, 116}, 1, 1, 1},        /* back is ignored at the top level */
        {{139, 212, 114, 116}, 0, 0, 1},
    };
    for (const Case& c : cases) {
        Screen scr;
        FlipWatch watch;
        auto l4 = labels(4);
        // -99 is no menu result, so a thread that set nothing would be noticed. Reading the
        // variable is in order after the join.
        int result = -99;
        std::thread menu([&] { result = ui_run_menu("菜单", l4.data(), c.top, c.initial); });
        watch.wait_for(1);  /* the menu is drawn: the queue was flushed before */
        for (int k : c.keys) key_queue_push(k);
        menu.join();
        EXPECT_EQ(result, c.result);
    }
}

TEST(ScreenMenu, BenchtestHeadersKeysAndColours) {
    // The variant is chosen before the Screen is built, because the layout is computed in its
    // constructor. The inner block makes the Screen go away before the default returns.
    ui_select_variant(&ui_variant_benchtest);
    {
        Screen scr;
        // This variant uses rows of 30 and columns of 20 pixels: 854 / 30 = 28 and 480 / 20 = 24.
        EXPECT_EQ(ui_text_rows(), 28);
        EXPECT_EQ(ui_text_cols(), 24);
        // The empty string counts as a header row of its own, so there are four and the entries
        // start in row 4.
        const char* headers[] = {"维拓工厂测试", "手机测试", "工厂使用", "", nullptr};
        const char* entries[] = {"整机测试", "单项测试", "查看测试结果", "版本信息", "关机", nullptr};
        EXPECT_EQ(ui_start_menu(headers, entries), 0);
        EXPECT_EQ(ui_menu_items(), 5);
        /* Selection bar under the four header rows, in (64, 96, 255). */
        EXPECT_EQ(scr.surf.rgb(479, 4 * 30 + 10), rgb_of(64, 96, 255));
        EXPECT_EQ(scr.surf.rgb(479, 3 * 30 + 10), 0u);
        // Stepping up from the first entry wraps to the last of five, which sits in row 4 + 4 = 8.
        EXPECT_EQ(ui_menu_select(-1), 4);
        EXPECT_EQ(scr.surf.rgb(479, 8 * 30 + 10), rgb_of(64, 96, 255));

        /* A line placed by its given length: from (480 / 4 - 19) / 2 = 50. */
        const strip_font* f = font_strip();
        ASSERT_NE(f, nullptr);
        int width = 0;
        for (const char* p = "LCD"; *p; p++) width += f->advances[*p - 0x20];
        // The text has 3 characters, but its position follows from the given length of 19. The
        // return value is the x after the last glyph.
        EXPECT_EQ(ui_draw_text_n(19, 40, "LCD"), 50 + width);

        // The order is up, down, enter, home. With home set to 102 that key becomes GO_BACK, and
        // 212 no longer means anything.
        recvkey = {115, 114, 116, 102};
        struct Case {
            int key, action;
        } cases[] = {{115, HIGHLIGHT_UP}, {114, HIGHLIGHT_DOWN}, {116, SELECT_ITEM}, {102, GO_BACK}, {212, NO_ACTION}};
        for (const Case& c : cases) EXPECT_EQ(device_handle_key(c.key, 1), c.action) << c.key;
    }
    // recvkey and the variant are global to the process, so both go back to their defaults for the
    // tests that follow.
    recvkey = {115, 114, 116, 212};
    ui_select_variant(nullptr);
}

TEST(ScreenMenu, RecvkeysFromProperties) {
    std::string dir = root_setup.dir + "/dev/__properties__";
    // mkdir creates one level at a time, so the parent comes first.
    mkdir((root_setup.dir + "/dev").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    // Each property is a file named after it that holds the value as text. A failing assertion
    // leaves this lambda only, not the test.
    auto put = [&](const char* name, const char* value) {
        FILE* f = fopen((dir + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(value, f);
        fclose(f);
    };
    put("ro.recvkey.home", "102");
    put("ro.recvkey.up", "0");  /* 0 keeps the default */
    ui_load_recvkeys();
    EXPECT_EQ(recvkey.home, 102);
    EXPECT_EQ(recvkey.up, 115);
    // The down and enter properties have no file, so these two keep their defaults, as up does
    // with its value of 0.
    EXPECT_EQ(recvkey.down, 114);
    EXPECT_EQ(recvkey.enter, 116);
    recvkey = {115, 114, 116, 212};
}

/* ---- Softkeys and results ------------------------------------------------------------------------ */

TEST(ScreenSoftkeys, SetSoftkeysDecidesWhetherToDraw) {
    Screen scr;
    auto_test_idle = 1;
    // The last argument forces a redraw. The result is 0 when the bar was drawn and -1 when it was
    // not.
    EXPECT_EQ(ui_set_softkeys("成功", "失败", "返回", 1), 0);
    EXPECT_EQ(ui_set_softkeys("成功", "失败", "返回", 0), -1) << "unchanged codes";
    EXPECT_EQ(ui_set_softkeys(nullptr, "失败", "返回", 0), 0);
    EXPECT_EQ(ui_set_softkeys(nullptr, nullptr, nullptr, 1), -1) << "no labels: nothing to draw";
    EXPECT_EQ(ui_show_softkeys("成功", nullptr, nullptr), 0);
    // The bar is 51 pixels high, so on this screen it starts at y 803. The pixel row above it has
    // not been touched since the surface was zeroed.
    EXPECT_EQ(scr.surf.rgb(479, 854 - 51), rgb_of(62, 30, 51));
    EXPECT_EQ(scr.surf.rgb(479, 854 - 52), 0u);
    EXPECT_EQ(ui_show_softkeys("成功", nullptr, nullptr), -1);
}

struct WaitCase {
    std::vector<int> keys;  /* pushed after the bar is drawn */
    int push_result;        /* -1: none; else ui_push_result_key(value) after the keys */
    const char* left;
    int idle;               /* auto_test_idle */
    // 2 is a pass (key 139), 1 a fail (172) and 0 back (158), the same values that
    // ui_push_result_key takes.
    int result;
};

TEST(ScreenSoftkeys, WaitSoftkeyValues) {
    WaitCase cases[] = {
        {{139}, -1, "成功", 1, 2},
        {{172}, -1, "成功", 1, 1},
        {{158}, -1, "成功", 1, 0},
        {{116, 114, 172}, -1, "成功", 1, 1},   /* other keys are ignored */
        {{158, 139}, -1, "成功", 0, 2},        /* during auto_test BACK does nothing */
        {{}, 2, nullptr, 1, 2},                /* pushed pass without a "成功" label */
        {{}, 1, "成功", 1, 1},
        {{}, 0, "成功", 1, 0},
    };
    for (const WaitCase& c : cases) {
        Screen scr;
        FlipWatch watch;
        // Set before the thread starts, since the waiting code reads it. With 0 an automatic test
        // is running and BACK is skipped, so in that case the 139 that follows decides.
        auto_test_idle = c.idle;
        int result = -99;
        std::thread wait([&] { result = ui_wait_softkey(c.left, "失败", "返回"); });
        // Input is sent after the first flip, when the waiting thread has drawn its bar and is
        // ready to take it.
        watch.wait_for(1);
        for (int k : c.keys) key_queue_push(k);
        if (c.push_result >= 0) ui_push_result_key(c.push_result);
        wait.join();
        EXPECT_EQ(result, c.result);
        auto_test_idle = 1;
    }
}

TEST(ScreenSoftkeys, RightLabelHiddenDuringAutoTest) {
    Screen scr;
    // Counts pixels in the text colour in the right 72 columns of the bar, where the right label
    // is drawn.
    auto count_bar_text = [&] {
        int n = 0;
        for (int y = 854 - 51; y < 854; y++)
            for (int x = 480 - 72; x < 480; x++) n += scr.surf.rgb(x, y) == rgb_of(235, 214, 228);
        return n;
    };
    auto_test_idle = 1;
    // A forced draw with another set of labels comes first, so that the next call sees a change
    // whatever an earlier test left behind.
    ui_set_softkeys("x", nullptr, nullptr, 1);
    ASSERT_EQ(ui_show_softkeys("成功", "失败", "返回"), 0);
    EXPECT_GT(count_bar_text(), 20);
    auto_test_idle = 0;
    ASSERT_EQ(ui_show_softkeys("成功", "失败", "返回"), 0) << "the right code changed to 0";
    EXPECT_EQ(count_bar_text(), 0);
    auto_test_idle = 1;
}

TEST(ScreenSoftkeys, WaitResultCapsAtPass) {
    Screen scr;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        /* The wait resets the pending result when it starts; keep pushing
         * until it has seen one. */
        while (!done) {
            // The value 5 is above the highest result, and the wait must report it as 2.
            ui_push_result_key(5);
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(ui_wait_result(), 2);
    // The worker pushes until this flag is set, so it has to come before the join.
    done = true;
    worker.join();
}

TEST(ScreenSoftkeys, ReportKeyWait) {
    struct Case {
        std::vector<int> keys;
        // This wait also reports the arrow keys, 114 as 3 and 115 as 4. Keys 116 and 212 are
        // passed over, and the next key in the queue decides.
        int result;
    } cases[] = {{{114}, 3}, {{115}, 4}, {{116, 158}, 0}, {{212, 139}, 2}};
    for (const Case& c : cases) {
        Screen scr;
        FlipWatch watch;
        int result = -99;
        std::thread wait([&] { result = ui_wait_report_key("成功", "失败", "返回"); });
        watch.wait_for(1);
        for (int k : c.keys) key_queue_push(k);
        wait.join();
        EXPECT_EQ(result, c.result);
    }
}

/* ---- Key queue, trackball, touch ----------------------------------------------------------------- */

/* A code no device sends: pushed last, it marks the end of what is queued. */
constexpr int kEndMark = 0x7fffffff;

TEST(ScreenKeyQueue, DropsPastCapacityAndKeepsOrder) {
    ui_clear_key_queue();
    // Distinct codes let the loop below check the order as well as the number of keys. The 7
    // refused when the queue is full must not turn up there.
    for (int i = 0; i < KEY_QUEUE_SIZE; i++) EXPECT_EQ(key_queue_push(1000 + i), 0);
    EXPECT_EQ(key_queue_push(7), -1);
    for (int i = 0; i < KEY_QUEUE_SIZE; i++) EXPECT_EQ(ui_wait_key(), 1000 + i);
    ASSERT_EQ(key_queue_push(1), 0);
    ASSERT_EQ(key_queue_push(2), 0);
    ui_clear_key_queue();
    // ui_wait_key blocks on an empty queue, so a mark is pushed first. Reading it straight away
    // proves that 1 and 2 are gone.
    ASSERT_EQ(key_queue_push(kEndMark), 0);
    EXPECT_EQ(ui_wait_key(), kEndMark) << "the clear left keys behind";
}

// Builds an input record with a zero time stamp. Type and code are 16 bits wide, while value keeps
// its sign for upward trackball steps and the tracking id of -1.
input_event rec(int type, int code, int value) {
    input_event e{};
    e.type = uint16_t(type);
    e.code = uint16_t(code);
    e.value = value;
    return e;
}

// Empties the queue without blocking: the mark goes in last, and reading stops when it comes out.
std::vector<int> drain() {
    std::vector<int> keys;
    if (key_queue_push(kEndMark) != 0) ADD_FAILURE() << "key queue full";
    for (int k; (k = ui_wait_key()) != kEndMark;) keys.push_back(k);
    return keys;
}

TEST(ScreenInput, RecordsToKeys) {
    struct Case {
        // Presses (1) and repeats (2) are queued, releases (0) are not. Vertical trackball steps
        // add up: 2 + 1 + 1 = 4 gives one 108 and -4 gives one 103, while 3 is not enough. Sync
        // and horizontal records leave the sum alone, and a step of 9 still gives a single key.
        std::vector<input_event> records;
        std::vector<int> keys;
    } cases[] = {
        {{rec(EV_KEY, 116, 1), rec(EV_KEY, 116, 2), rec(EV_KEY, 116, 2), rec(EV_KEY, 116, 0)}, {116, 116, 116}},
        {{rec(EV_KEY, 800, 1)}, {}},
        {{rec(EV_REL, REL_Y, 2), rec(EV_REL, REL_Y, 1), rec(EV_REL, REL_Y, 1)}, {108}},
        {{rec(EV_REL, REL_Y, -2), rec(EV_SYN, 0, 0), rec(EV_REL, REL_Y, -2)}, {103}},
        {{rec(EV_REL, REL_Y, 3), rec(EV_ABS, 0, 5), rec(EV_REL, REL_Y, 3)}, {}},  /* other records reset */
        {{rec(EV_REL, REL_Y, 2), rec(EV_REL, REL_X, 9), rec(EV_REL, REL_Y, 2)}, {108}},
        {{rec(EV_REL, REL_Y, 9), rec(EV_REL, REL_Y, 1)}, {108}},  /* the sum restarts at 0 */
    };
    for (const Case& c : cases) {
        ui_clear_key_queue();
        // The caller owns the trackball sum. It has to survive from one record to the next and
        // starts at 0 for each case.
        int acc = 0;
        // The loop variable is a copy, so the table stays as written even if the handler changes
        // the record.
        for (input_event e : c.records) input_handle_record(-1, &e, &acc);
        EXPECT_EQ(drain(), c.keys);
    }
}

/* A temporary file holding text, opened for reading. */
FILE* text_file(const std::string& text) {
    FILE* f = tmpfile();
    fputs(text.c_str(), f);
    rewind(f);
    return f;
}

TEST(ScreenTouch, VirtualKeyFile) {
    struct Case {
        // A key is a group of six fields: the type 0x01, the key code, the centre x and y, the
        // width and the height. Groups may share a line or stand on their own; comment lines,
        // groups of another type and incomplete groups give no key.
        std::string text;
        std::vector<int> codes;
    } cases[] = {
        {"0x01:158:50:900:100:80:0x01:139:400:900:100:80\n", {158, 139}},
        {"# board keys\n0x01:158:50:900:100:80\n0x01:139:400:900:100:80\n", {158, 139}},
        {"0x02:1:2:3:4:5:0x01:158:50:900:100:80", {158}},
        {"0x01:158:50:900", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        touch_device d;
        touch_device_setup(&d, 3, 0, 480, 0, 854);
        FILE* f = text_file(c.text);
        EXPECT_EQ(touch_parse_virtual_keys(&d, f), int(c.codes.size())) << c.text;
        fclose(f);
        // The second bound keeps the loop within the parsed keys when the count checked above came
        // out too low.
        for (size_t i = 0; i < c.codes.size() && int(i) < d.key_count; i++) EXPECT_EQ(d.keys[i].code, c.codes[i]);
    }
    touch_device d;
    touch_device_setup(&d, 3, 0, 480, 0, 854);
    std::string many;
    // Twelve well-formed keys are offered, more than the device table takes.
    for (int i = 0; i < 12; i++) many += "0x01:" + std::to_string(100 + i) + ":1:1:1:1\n";
    FILE* f = text_file(many);
    EXPECT_EQ(touch_parse_virtual_keys(&d, f), 8) << "at most 8 keys";
    fclose(f);
}

TEST(ScreenTouch, TapsOnVirtualKeys) {
    struct Case {
        const char* protocol;
        // Raw values are halved here, 960 to 480 and 1708 to 854, so (120, 1820) becomes (60,
        // 910). The first key is centred on (50, 900) and 100x80 large, so it spans x 0 to 100 and
        // y 860 to 940 and is hit, although it lies below the visible screen.
        int x, y;       /* raw position; the axes are 0-960 x 0-1708 on a 480x854 screen */
        int rc, code;
    } cases[] = {
        {"B", 120, 1820, 1, 158},  /* (60, 910) */
        {"A", 120, 1820, 1, 158},
        {"B", 800, 1800, 1, 139},  /* (400, 900) */
        {"B", 400, 400, 2, 0},     /* outside every key */
        {"A", 400, 400, 2, 0},
    };
    for (const Case& c : cases) {
        touch_device d;
        touch_device_setup(&d, 3, 0, 960, 0, 1708);
        FILE* f = text_file("0x01:158:50:900:100:80:0x01:139:400:900:100:80");
        touch_parse_virtual_keys(&d, f);
        fclose(f);
        std::vector<input_event> down, up;
        // In protocol B a contact has a tracking id and ends with the id -1. In protocol A each
        // contact is closed by SYN_MT_REPORT, and a frame without a position means that the finger
        // has left.
        if (c.protocol[0] == 'B') {
            down = {rec(EV_ABS, ABS_MT_TRACKING_ID, 7), rec(EV_ABS, ABS_MT_POSITION_X, c.x),
                    rec(EV_ABS, ABS_MT_POSITION_Y, c.y), rec(EV_SYN, SYN_REPORT, 0)};
            up = {rec(EV_ABS, ABS_MT_TRACKING_ID, -1), rec(EV_SYN, SYN_REPORT, 0)};
        } else {
            down = {rec(EV_ABS, ABS_MT_POSITION_X, c.x), rec(EV_ABS, ABS_MT_POSITION_Y, c.y),
                    rec(EV_SYN, SYN_MT_REPORT, 0), rec(EV_SYN, SYN_REPORT, 0)};
            up = {rec(EV_SYN, SYN_MT_REPORT, 0), rec(EV_SYN, SYN_REPORT, 0)};
        }
        // No record of the touch itself yields a result; the decision comes when the finger is
        // lifted.
        for (input_event& e : down) EXPECT_EQ(touch_process(&d, &e, 480, 854), 0);
        EXPECT_EQ(d.down, 1) << c.protocol;
        int rc = 0;
        input_event last{};
        for (input_event e : up) {
            // rc is overwritten by each record, so the check below applies to the final
            // SYN_REPORT: 1 for a tap on a key and 2 for a tap elsewhere.
            rc = touch_process(&d, &e, 480, 854);
            last = e;
        }
        EXPECT_EQ(rc, c.rc) << c.protocol << " " << c.x << "," << c.y;
        EXPECT_EQ(d.down, 0);
        if (c.rc == 1) {
            // On a hit touch_process rewrites the sync record in place as a key record with the
            // virtual key's code. That is why the record is passed by pointer and kept in last.
            EXPECT_EQ(last.type, uint16_t(EV_KEY));
            EXPECT_EQ(last.code, c.code);
            EXPECT_EQ(last.value, 2);
        }
    }
}

TEST(ScreenTouch, DisabledDeviceIgnoresRecords) {
    touch_device d;
    // The x axis runs from 0 to 0, an empty range from which no screen position can be computed,
    // so the device stays disabled.
    touch_device_setup(&d, 3, 0, 0, 0, 854);
    EXPECT_EQ(d.enabled, 0);
    // A lift followed by a sync would complete a tap on an enabled device; here both records must
    // return 0.
    input_event e = rec(EV_ABS, ABS_MT_TRACKING_ID, -1);
    EXPECT_EQ(touch_process(&d, &e, 480, 854), 0);
    e = rec(EV_SYN, SYN_REPORT, 0);
    EXPECT_EQ(touch_process(&d, &e, 480, 854), 0);
}

}  // namespace
