/* screen_bench.cpp -- cost of the screen toolkit's three heavy paths.
 *
 * Prints:
 *   fb_flip: US us (REF us reference, ratio R)
 *     one fb_flip on a simulated 480x854x32 display (frame copy into the
 *     hidden page and the pan's round trip to handsim) against a plain memcpy
 *     of one frame between two buffers;
 *   font_init: MS ms (REF ms reference, ratio R)
 *     expanding the compiled-in glyph font (7.6 million mask bytes) against
 *     allocating and memsetting the same bytes;
 *   ui_start: MS ms (150 ms reference, ratio R)
 *     the toolkit's start-up (ui_init: font, display, devices) against its
 *     150 ms budget, measured once;
 *   text_screen: N glyphs/s (REF glyphs/s reference, ratio R)
 *     a full screen of Chinese text (24 rows of 16 wide glyphs) drawn with the
 *     glyph lookup served by the start-up index, against the linear scan of
 *     the code point table;
 *   text_lookup_share: P % (REF % reference, ratio R)
 *     the part of that screen's time spent finding glyphs, indexed against
 *     linear;
 *   fb_pan: US us (REF us reference, ratio R)
 *     the pan alone (the simulator's round trip) against the frame memcpy,
 *     to show where fb_flip's time goes.
 * The simulator runs in a temporary root; messages go to bench.log.
 */
#include <benchmark/benchmark.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "screen/ui.h"

extern char** environ;

namespace {

std::string g_root;
pid_t g_server = -1;

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* handsim serve on a fresh root; false when it did not come up. */
bool start_simulator() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "screenbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return false;
    g_root = tmpl;
    std::string handsim = std::string(HW_BIN_DIR) + "/handsim";
    const char* argv[] = {handsim.c_str(), "serve", "--root", g_root.c_str(), "--screen", "480x854x32", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&g_server, handsim.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    std::string ready = g_root + "/.handsim/ready";
    for (int i = 0; i < 3000; i++) {
        struct stat st;
        if (::stat(ready.c_str(), &st) == 0) return true;
        usleep(2000);
    }
    return false;
}

void stop_simulator() {
    if (g_server > 0) {
        kill(g_server, SIGTERM);
        waitpid(g_server, nullptr, 0);
    }
    if (!g_root.empty()) std::filesystem::remove_all(g_root);
}

void BM_FbFlip(benchmark::State& state) {
    for (auto _ : state) fb_flip();
}

void BM_Pan(benchmark::State& state) {
    for (auto _ : state) fb_set_active(fb_active_page());
}

void BM_FrameMemcpy(benchmark::State& state) {
    const size_t frame = size_t(fb_width()) * fb_height() * fb_bytes_per_pixel();
    std::vector<uint8_t> a(frame, 1), b(frame, 2);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), frame);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
}

void BM_FontExpand(benchmark::State& state) {
    for (auto _ : state) {
        glyph_font f;
        glyph_font_expand(&f, &glyph_font_builtin);
        benchmark::DoNotOptimize(f.mask_store);
        glyph_font_free(&f);
    }
}

size_t mask_bytes() {
    const glyph_font_data& d = glyph_font_builtin;
    return size_t(FONT_NARROW_GLYPHS) * d.narrow_width * d.narrow_height +
           size_t(d.glyph_count - FONT_NARROW_GLYPHS) * d.wide_width * d.wide_height;
}

void BM_FontMemset(benchmark::State& state) {
    const size_t n = mask_bytes();
    for (auto _ : state) {
        /* Fresh memory, as the expansion's, and a non-zero value, so that
         * the pages are really written (malloc + memset 0 may become calloc). */
        uint8_t* p = static_cast<uint8_t*>(malloc(n));
        memset(p, 0xFF, n);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}

/* 24 rows of 16 hanzi spread over the whole table, so that a linear scan
 * meets them at every depth. */
std::vector<std::string> screen_rows() {
    const glyph_font* f = font_glyph();
    std::vector<std::string> rows;
    int g = 95 + 682;  /* first hanzi */
    for (int r = 0; r < 24; r++) {
        std::string row;
        for (int i = 0; i < 16; i++, g = 95 + 682 + (g - 95 - 682 + 17) % (f->count - 95 - 682)) {
            uint32_t cp = f->code_points[g];
            row += char(0xE0 | cp >> 12);
            row += char(0x80 | ((cp >> 6) & 63));
            row += char(0x80 | (cp & 63));
        }
        rows.push_back(row);
    }
    return rows;
}

struct TextScreen {
    std::vector<uint8_t> px = std::vector<uint8_t>(480 * 854 * 4);
    GGLSurface s{sizeof(GGLSurface), 480, 854, 480, px.data(), GGL_PIXEL_FORMAT_RGBA_8888};
    GGLContext* gl = nullptr;
    TextScreen() {
        gglInit(&gl);
        ggl_color_buffer(gl, &s);
        ggl_enable(gl, GGL_BLEND);
        ggl_blend_func(gl, GGL_SRC_ALPHA, GGL_ONE_MINUS_SRC_ALPHA);
    }
    ~TextScreen() { gglUninit(gl); }
};

glyph_font linear_font() {
    glyph_font f = *font_glyph();
    f.index = nullptr;
    return f;
}

void draw_screen_with(benchmark::State& state, const glyph_font* f) {
    TextScreen ts;
    auto rows = screen_rows();
    for (auto _ : state) {
        for (int r = 0; r < 24; r++) glyph_font_draw(ts.gl, f, 0, 35 * r + 34, rows[r].c_str());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 24 * 16);
}

void lookup_with(benchmark::State& state, const glyph_font* f) {
    auto rows = screen_rows();
    for (auto _ : state)
        for (const std::string& row : rows)
            for (size_t i = 0; i < row.size(); i += 3) benchmark::DoNotOptimize(glyph_font_find(f, row.c_str() + i));
}

void BM_TextScreenIndexed(benchmark::State& state) { draw_screen_with(state, font_glyph()); }
void BM_TextScreenLinear(benchmark::State& state) {
    glyph_font f = linear_font();
    draw_screen_with(state, &f);
}
void BM_LookupIndexed(benchmark::State& state) { lookup_with(state, font_glyph()); }
void BM_LookupLinear(benchmark::State& state) {
    glyph_font f = linear_font();
    lookup_with(state, &f);
}

class Collector : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            ns[r.benchmark_name()] = r.GetAdjustedRealTime();
            fprintf(stderr, "%-16s %12.1f %s (%lld iterations)\n", r.benchmark_name().c_str(),
                    r.GetAdjustedRealTime(), benchmark::GetTimeUnitString(r.time_unit),
                    static_cast<long long>(r.iterations));
        }
    }
    std::map<std::string, double> ns;
};

void line(const char* name, double v, double ref, const char* unit) {
    printf("%s: %.3g %s (%.3g %s reference, ratio %.2f)\n", name, v, unit, ref, unit, ref > 0 ? v / ref : 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (!start_simulator()) {
        fprintf(stderr, "screen_bench: handsim did not start\n");
        stop_simulator();
        return 1;
    }
    setenv("HANDSET_ROOT", g_root.c_str(), 1);
    const double t0 = now_ms();
    ui_init();
    const double start_ms = now_ms() - t0;
    if (fb_width() == 0) {
        fprintf(stderr, "screen_bench: no display\n");
        stop_simulator();
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("fb_flip", BM_FbFlip)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("frame_memcpy", BM_FrameMemcpy);
    benchmark::RegisterBenchmark("pan", BM_Pan)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("font_expand", BM_FontExpand)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("font_memset", BM_FontMemset)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("text_indexed", BM_TextScreenIndexed);
    benchmark::RegisterBenchmark("text_linear", BM_TextScreenLinear);
    benchmark::RegisterBenchmark("lookup_indexed", BM_LookupIndexed);
    benchmark::RegisterBenchmark("lookup_linear", BM_LookupLinear);
    Collector c;
    benchmark::RunSpecifiedBenchmarks(&c);
    benchmark::Shutdown();
    stop_simulator();

    /* GetAdjustedRealTime is in each benchmark's own unit. */
    auto ns = [&](const char* n, double scale) { return c.ns[n] * scale; };
    line("fb_flip", ns("fb_flip", 1e-3), ns("frame_memcpy", 1e-3), "us");
    line("fb_pan", ns("pan", 1e-3), ns("frame_memcpy", 1e-3), "us");
    line("font_init", ns("font_expand", 1), ns("font_memset", 1), "ms");
    line("ui_start", start_ms, 150, "ms");
    const double glyphs = 24 * 16;
    double fast = glyphs / (ns("text_indexed", 1e-9)), slow = glyphs / (ns("text_linear", 1e-9));
    line("text_screen", fast, slow, "glyphs/s");
    /* Share of the screen's time spent finding glyphs: the indexed lookups
     * measured alone; for the scan, what the screen costs beyond drawing it
     * with (nearly) free lookups. */
    const double draw_only = ns("text_indexed", 1) - ns("lookup_indexed", 1);
    double share_fast = 100 * ns("lookup_indexed", 1) / ns("text_indexed", 1);
    double share_slow = 100 * (1 - draw_only / ns("text_linear", 1));
    line("text_lookup_share", share_fast, share_slow, "%");
    return 0;
}
