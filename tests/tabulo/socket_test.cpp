/* build/bin/tabulo and build/bin/tabuloctl on a simulated handset: the
 * command socket end to end (restart, screenshot, export, refused peers)
 * and the capture workers (crash-directory watch, kmemleak scans). */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/hw.h"
#include "platform/hw_fb.h"
#include "tabulo/capture.h"
#include "tabulo/command.h"
#include "tests/support/simfixture.h"
#include "tests/tabulo/wait_support.h"

namespace {

using simtest::SimFixture;
using tabtest::eventually;
using tabtest::names_in;

constexpr double kScale = 50;   /* the five-second loop takes 100 ms */

// Fields are separated by tabs. Tests depend on the exact text: the export test searches for the
// logpath line to replace it, and the state test expects the snap line back word for word.
const char kBaseConfig[] =
    "enable\n"
    "var\tlogpath\tinternal\n"
    "var\tscreenshot\tenable\n"
    "var\tkmemleak\ton\n"
    "stream\tkernel\ton\t0\t3\n"
    "stream\tmain\ton\t0\t3\n"
    "stream\tsystem\ton\t0\t3\n"
    "stream\tradio\ton\t0\t3\n"
    "stream\tevents\ton\t0\t3\n"
    "stream\tkmemleak\ton\t0\t3\n"
    "misc\tmisc\ton\t0\t5\n"
    "snap\tgetprop\tcmd\t6\t0\tgetprop\n"
    "notify\tanr\t5\t/data/anr\n";

class TabuloSocket : public ::testing::Test {
  protected:
    bool open_to_others = false;   /* boot(): a root another user can reach */
    void boot(const std::string& config = kBaseConfig, std::vector<std::string> scenario = {},
              double scale = kScale) {
        simtest::SimOptions o;
        o.time_scale = scale;
        o.screen = screen;
        o.scenario = std::move(scenario);
        o.open_to_others = open_to_others;
        sim = std::make_unique<SimFixture>(o);
        ASSERT_TRUE(sim->ok()) << sim->error();
        ASSERT_TRUE(sim->write_file("/data/local/tmp/tabulo/tabulo.conf", config));
    }
    void start() {
        ::unlink(sim->path(COMMAND_SOCKET).c_str());
        tabulo = sim->start({"tabulo"}, {"SECOND_STORAGE_TYPE=0", "EXTERNAL_STORAGE=/storage/sdcard0"});
        ASSERT_TRUE(tabulo);
        ASSERT_TRUE(sim->wait_for_file(COMMAND_SOCKET, 30)) << tabulo->output();
        /* Captures answer FAIL until the dated directory is ready. */
        ASSERT_TRUE(eventually([&] { return ctl({"capture"}).out == "OK\n"; })) << sim->log("TABULO");
    }
    /* The running flags of the state dump: stream snapshot notify bt tcp modem. */
    std::string flags() {
        std::string s = ctl({"state"}).out;
        size_t at = s.find("): ");
        return at == std::string::npos ? "" : s.substr(at + 3, s.find('\n', at) - at - 3);
    }
    void TearDown() override {
        if (HasFailure() && tabulo) fprintf(stderr, "--- tabulo:\n%s\n%s\n", tabulo->output().c_str(),
                                            sim->log("TABULO").c_str());
        if (tabulo) tabulo->stop();
    }
    simtest::RunResult ctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"tabuloctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return sim->run(argv);
    }
    /* The simulated framebuffer, opened from this process through the seam
     * (HANDSET_ROOT stays set until the caller unsets it). */
    int open_framebuffer() {
        setenv("HANDSET_ROOT", sim->root().c_str(), 1);
        return hw::open("/dev/graphics/fb0", O_RDWR);
    }
    std::string dated() {
        for (const auto& n : names_in(sim->path("/sdcard/tabulo")))
            if (n.rfind("20", 0) == 0) return "/sdcard/tabulo/" + n;
        return "";
    }

    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<simtest::Process> tabulo;
    std::string screen;   /* --screen WxHxD, "" for the default */
};

/* An RGB picture, 3 bytes a pixel. */
struct Rgb {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> px;
};

Rgb decode_jpeg(const std::string& path) {
    Rgb out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
        jpeg_start_decompress(&cinfo);
        out.width = cinfo.output_width;
        out.height = cinfo.output_height;
        out.px.resize(size_t(out.width) * out.height * 3);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = &out.px[size_t(cinfo.output_scanline) * out.width * 3];
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
    }
    jpeg_destroy_decompress(&cinfo);
    fclose(f);
    return out;
}

Rgb read_png(const std::string& path) {
    Rgb out;
    png_image img = {};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return out;
    img.format = PNG_FORMAT_RGB;
    out.width = img.width;
    out.height = img.height;
    out.px.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) out.px.clear();
    return out;
}

/* Mean absolute difference per channel; 255 when the sizes differ. */
double mean_difference(const Rgb& a, const Rgb& b) {
    if (a.px.empty() || a.px.size() != b.px.size()) return 255;
    double sum = 0;
    for (size_t i = 0; i < a.px.size(); i++) sum += std::abs(int(a.px[i]) - int(b.px[i]));
    return sum / double(a.px.size());
}

TEST_F(TabuloSocket, ReloadAnswersBeforeTheRestart) {
    boot();
    start();
    auto r = ctl({"reload"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(tabulo->wait(30000), 0) << "reload ends the process for the service manager";
    start();   /* as init would */
    EXPECT_TRUE(sim->wait_log("tabulo.reload = 1", 30)) << sim->log("TABULO");
}

TEST_F(TabuloSocket, StateAndUsage) {
    boot();
    start();
    auto r = ctl({"state"});
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind at position 0 is a prefix test. It fixes the state and the stream flag at 1 and leaves
    // the other five flags open.
    EXPECT_EQ(r.out.rfind("state: 1\nbackend threads(stream snapshot notify bt tcp modem): 1 ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("snap\tgetprop\tcmd\t6\t0\tgetprop\n"), std::string::npos);
    EXPECT_EQ(ctl({"nothing"}).status, 1);   /* FAIL */
    EXPECT_EQ(ctl({"snap", "getprop"}).out, "getprop\n");
    EXPECT_EQ(ctl({"no-such-command"}).status, 2);
    EXPECT_NE(ctl({"--help"}).out.find("screenshot"), std::string::npos);
    tabulo->stop();
    auto gone = ctl({"state"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("not listening"), std::string::npos) << gone.err;
}

/* The JPEG decodes to what handsim shows, within JPEG's error. */
TEST_F(TabuloSocket, ScreenshotIsTheFramebufferAsJpeg) {
    boot();
    start();
    /* Paint page 0: four bands of colour. */
    int fd = open_framebuffer();
    ASSERT_GE(fd, 0);
    struct fb_var_screeninfo vi;
    ASSERT_EQ(hw::dev_ioctl(fd, FBIOGET_VSCREENINFO, &vi, sizeof vi), 0);
    size_t size = size_t(vi.xres) * vi.yres * 4;
    auto* px = static_cast<uint8_t*>(hw::dev_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(px, MAP_FAILED);
    const uint8_t bands[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {250, 250, 250}};
    for (uint32_t y = 0; y < vi.yres; y++)
        for (uint32_t x = 0; x < vi.xres; x++) {
            const uint8_t* c = bands[y * 4 / vi.yres];
            uint8_t* p = px + (size_t(y) * vi.xres + x) * 4;
            p[vi.red.offset / 8] = c[0];
            p[vi.green.offset / 8] = c[1];
            p[vi.blue.offset / 8] = c[2];
        }
    munmap(px, size);
    hw::close(fd);
    unsetenv("HANDSET_ROOT");

    ASSERT_EQ(ctl({"screenshot"}).out, "OK\n");
    std::string misc = dated() + "/misc";
    std::string jpg;
    for (auto& n : names_in(sim->path(misc)))
        if (n.rfind("screenshot_", 0) == 0) jpg = sim->path(misc + "/" + n);
    ASSERT_FALSE(jpg.empty());
    std::string png = sim->root() + "/shot.png";
    ASSERT_EQ(sim->handsim({"shot", png}).status, 0);

    Rgb decoded_img = decode_jpeg(jpg);
    ASSERT_EQ(decoded_img.width, vi.xres);
    ASSERT_EQ(decoded_img.height, vi.yres);
    Rgb shown_img = read_png(png);
    const std::vector<uint8_t>& decoded = decoded_img.px;
    const std::vector<uint8_t>& shown = shown_img.px;
    ASSERT_EQ(shown.size(), decoded.size());
    /* Away from the band edges (where JPEG's colour subsampling blurs). */
    int worst = 0;
    for (uint32_t y = 0; y < vi.yres; y++) {
        uint32_t edge = y % (vi.yres / 4);
        if (edge < 16 || edge > vi.yres / 4 - 16) continue;
        for (size_t i = size_t(y) * vi.xres * 3; i < size_t(y + 1) * vi.xres * 3; i++)
            worst = std::max(worst, std::abs(int(shown[i]) - int(decoded[i])));
    }
    EXPECT_LE(worst, 8) << "largest channel difference between the JPEG and the screen";
    EXPECT_GT(shown[0], 200);   /* the first band really is red */

    /* A target outside the log roots is refused; one that cannot be opened
     * fails, instead of answering with its name. */
    EXPECT_EQ(ctl({"screenshot", "/data/../etc/x.jpg"}).status, 1);
    const std::string unopenable = misc + "/no/such/dir/x.jpg";
    auto r = ctl({"screenshot", unopenable});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "FAIL\n");
    EXPECT_FALSE(sim->exists(unopenable));
}

/* A card that fills up while the JPEG is written: the screenshot fails
 * (libjpeg's standard error handler would end the daemon). In this process,
 * with the file size limit standing in for the full card. */
TEST_F(TabuloSocket, ScreenshotOnAFullCardFails) {
    boot();
    setenv("HANDSET_ROOT", sim->root().c_str(), 1);
    std::filesystem::create_directories(sim->path("/sdcard/tabulo"));
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_xfsz = signal(SIGXFSZ, SIG_IGN);
    struct rlimit full = {4096, old_limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    int rc = screen_shot("/sdcard/tabulo/full.jpg");
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_xfsz);
    unsetenv("HANDSET_ROOT");
    EXPECT_EQ(rc, -1);
    EXPECT_LE(std::filesystem::file_size(sim->path("/sdcard/tabulo/full.jpg")), 4096u);
    EXPECT_NE(sim->log("TABULO").find("the screenshot is incomplete."), std::string::npos);
}

/* With the second page on the panel the screenshot is that page, not the
 * first one, at 16 and 32 bits a pixel: each JPEG against handsim's shot of
 * the page shown and of the other page. */
class TabuloScreenPages : public TabuloSocket, public ::testing::WithParamInterface<int> {};

TEST_P(TabuloScreenPages, ScreenshotIsThePageShown) {
    screen = "480x854x" + std::to_string(GetParam());
    boot();
    start();
    int fd = open_framebuffer();
    ASSERT_GE(fd, 0);
    struct fb_var_screeninfo vi;
    struct fb_fix_screeninfo fi;
    ASSERT_EQ(hw::dev_ioctl(fd, FBIOGET_VSCREENINFO, &vi, sizeof vi), 0);
    ASSERT_EQ(hw::dev_ioctl(fd, FBIOGET_FSCREENINFO, &fi, sizeof fi), 0);
    ASSERT_EQ(int(vi.bits_per_pixel), GetParam());
    ASSERT_GE(vi.yres_virtual, 2 * vi.yres);
    auto* mem = static_cast<uint8_t*>(hw::dev_mmap(nullptr, fi.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(mem, MAP_FAILED);
    const uint32_t bpp = vi.bits_per_pixel / 8;
    auto put = [&](uint8_t* p, const uint8_t c[3]) {
        if (bpp == 2) {
            uint16_t v = uint16_t((c[0] >> (8 - vi.red.length)) << vi.red.offset |
                                  (c[1] >> (8 - vi.green.length)) << vi.green.offset |
                                  (c[2] >> (8 - vi.blue.length)) << vi.blue.offset);
            memcpy(p, &v, 2);
        } else {
            p[vi.red.offset / 8] = c[0];
            p[vi.green.offset / 8] = c[1];
            p[vi.blue.offset / 8] = c[2];
        }
    };
    /* Page 0: four bands across; page 1: four bands down, other colours. */
    const uint8_t across[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {250, 250, 250}};
    const uint8_t down[4][3] = {{0, 0, 0}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
    for (uint32_t page = 0; page < 2; page++)
        for (uint32_t y = 0; y < vi.yres; y++)
            for (uint32_t x = 0; x < vi.xres; x++)
                put(mem + size_t(page * vi.yres + y) * fi.line_length + size_t(x) * bpp,
                    page ? down[x * 4 / vi.xres] : across[y * 4 / vi.yres]);
    munmap(mem, fi.smem_len);

    Rgb jpeg[2], shot[2];
    for (uint32_t page : {1u, 0u}) {
        struct fb_var_screeninfo pan = vi;
        pan.xoffset = 0;
        pan.yoffset = page * vi.yres;
        ASSERT_EQ(hw::dev_ioctl(fd, FBIOPAN_DISPLAY, &pan, sizeof pan), 0);
        const std::string target = dated() + "/misc/page" + std::to_string(page) + ".jpg";
        auto r = ctl({"screenshot", target});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string png = sim->root() + "/page" + std::to_string(page) + ".png";
        ASSERT_EQ(sim->handsim({"shot", png}).status, 0);
        jpeg[page] = decode_jpeg(sim->path(target));
        shot[page] = read_png(png);
        ASSERT_EQ(jpeg[page].width, vi.xres);
        ASSERT_EQ(jpeg[page].height, vi.yres);
    }
    hw::close(fd);
    unsetenv("HANDSET_ROOT");
    for (int page : {0, 1}) {
        EXPECT_LE(mean_difference(jpeg[page], shot[page]), 4) << "page " << page << " against its shot";
        EXPECT_GE(mean_difference(jpeg[page], shot[1 - page]), 60) << "page " << page << " against the other";
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, TabuloScreenPages, ::testing::Values(16, 32),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "bit"; });

/* Connections that close before a request's type arrives run no command:
 * an empty one was a reload (type 0), two bytes 06 00 the state dump. */
TEST_F(TabuloSocket, RequestsWithoutATypeRunNoCommand) {
    boot();
    start();
    const std::string path = sim->path(COMMAND_SOCKET);
    auto send_and_close = [&](const std::string& bytes) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
        if (!bytes.empty() && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != (ssize_t)bytes.size()) return -1;
        shutdown(fd, SHUT_WR);
        char reply[8];
        ssize_t n = recv(fd, reply, sizeof reply, 0);   /* the daemon's close */
        close(fd);
        return int(n);
    };
    for (int i = 0; i < 20; i++) EXPECT_EQ(send_and_close(""), 0) << "no reply to an empty connection";
    EXPECT_EQ(send_and_close(std::string("\x06\x00", 2)), 0) << "no state dump";
    EXPECT_TRUE(sim->wait_log("request of 2 bytes ends before its type", 20));
    EXPECT_TRUE(tabulo->running());
    EXPECT_EQ(ctl({"flush"}).out, "OK\n");
    EXPECT_EQ(sim->log("TABULO").find("tabulo reload"), std::string::npos);
}

TEST_F(TabuloSocket, ExportIsATarOfBothLogDirectories) {
    std::string config = kBaseConfig;
    config.replace(config.find("var\tlogpath\tinternal"), strlen("var\tlogpath\tinternal"), "var\tlogpath\texternal");
    boot(config);
    // The mount entry and the card's directory must exist before start(), as must the old internal
    // log, which gives the archive something from the second directory.
    sim->write_file("/proc/mounts", "/dev/block/vold/179:1 /storage/sdcard0 vfat rw 0 0\n");
    ::mkdir(sim->path("/storage").c_str(), 0777);
    ::mkdir(sim->path("/storage/sdcard0").c_str(), 0777);
    sim->write_file("/sdcard/tabulo/old/kept.log", "older internal log\n");
    start();
    auto r = ctl({"export", "logs.tgz"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << sim->log("TABULO");
    EXPECT_EQ(r.out, "logs.tgz\n");
    std::string archive = sim->path("/storage/sdcard0/logs.tgz");
    auto t = sim->run({"/bin/tar", "-tzf", archive});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("tabulo/20"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("sdcard/tabulo/old/kept.log"), std::string::npos) << t.out;
    /* The name is one argument, and it may not leave the card. */
    EXPECT_EQ(ctl({"export", "a b; touch x.tgz"}).status, 0);
    EXPECT_TRUE(sim->exists("/storage/sdcard0/a b; touch x.tgz"));
    // Had a shell split the name at the semicolon, touch would have made this file.
    EXPECT_FALSE(sim->exists("/storage/sdcard0/x.tgz"));
    EXPECT_EQ(ctl({"export", "../../escaped.tgz"}).out, "FAIL\n");
    // Two levels up from /storage/sdcard0 is the handset's root, so this is where the name would
    // have led.
    EXPECT_FALSE(sim->exists("/escaped.tgz"));
}

/* A peer under another uid is closed before its request is read. */
TEST_F(TabuloSocket, RefusesAPeerUnderAnotherUid) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
    open_to_others = true;
    boot();
    if (!sim->reachable_by_others()) GTEST_SKIP() << "a folder above " << sim->base() << " is closed to other users";
    start();
    /* Let the other uid reach the socket: the folders on the way inside the
     * root (the fixture opened its own folder and the root), nothing above. */
    for (std::string d = sim->path(COMMAND_SOCKET);;) {
        d = d.substr(0, d.rfind('/'));
        if (d.size() <= sim->root().size()) break;
        ::chmod(d.c_str(), 0755);
    }
    std::string path = sim->path(COMMAND_SOCKET);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(4242) != 0 || setuid(4242) != 0) _exit(3);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(4);
        CtrlMessage m = {};
        m.type = CMD_STATE;
        (void)!send(fd, &m, sizeof m, MSG_NOSIGNAL);
        ssize_t n = recv(fd, &m, sizeof m, MSG_WAITALL);
        _exit(n > 0 ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 4) GTEST_SKIP() << "another uid cannot reach the socket here";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the refused peer got a reply";
    EXPECT_TRUE(sim->wait_log("refused a peer", 20));
    EXPECT_EQ(ctl({"flush"}).out, "OK\n");   /* a permitted caller still is answered */
}

/* Two changes of a crash file 10 s apart give one capture, 25 s apart two. */
TEST_F(TabuloSocket, CrashFilesAreCapturedAtMostEvery20Seconds) {
    /* A capture runs several tools; at a slower scale their real time stays
     * small against the 20 handset seconds of the rule, also on a busy
     * machine. */
    constexpr double scale = 5;
    boot(kBaseConfig, {}, scale);
    start();
    ASSERT_TRUE(eventually([&] { return sim->exists("/data/anr"); }));
    // Stream and notify are running and snapshot is not. A change made before the notify worker
    // runs might go unseen.
    ASSERT_TRUE(eventually([&] { return flags().substr(0, 5) == "1 0 1"; })) << flags();
    auto captures = [&] {
        std::string dir = dated() + "/misc/anr";
        return names_in(sim->path(dir)).size();
    };
    // Appends, so the file keeps its earlier text and each call is one more change to the same
    // file.
    auto touch = [&](const char* text) {
        int fd = ::open(sim->path("/data/anr/traces.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text, strlen(text)), (ssize_t)strlen(text));
        ::close(fd);
    };
    auto wait_handset_s = [&](double s) {
        // Handset seconds become real milliseconds: at scale 5, 10 s is 2000 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(int(s * 1000 / scale)));
    };
    touch("anr 1\n");
    ASSERT_TRUE(eventually([&] { return captures() == 1; })) << sim->log("TABULO");
    wait_handset_s(10);
    touch("anr 2\n");
    wait_handset_s(25);     /* what a second capture would need (3 s wait included) */
    // The second change fell inside the 20 s and is dropped, not postponed: 25 s later there is
    // still one capture. By then some 35 s have passed since the first, so the third change is
    // captured.
    EXPECT_EQ(captures(), 1u);
    touch("anr 3\n");
    ASSERT_TRUE(eventually([&] { return captures() == 2; }));
    std::string dir = dated() + "/misc/anr";
    std::string first = sim->read_file(dir + "/" + names_in(sim->path(dir))[0]);
    // The crash file's text opens the capture, followed by the snapshot's section and the kernel
    // log.
    EXPECT_EQ(first.rfind("anr 1\n", 0), 0u) << first;
    EXPECT_NE(first.find("============ getprop "), std::string::npos);
    EXPECT_NE(first.find("\n============ Kernel log  ==============\n"), std::string::npos);
}

TEST_F(TabuloSocket, KmemleakScansIntoNumberedReports) {
    // The doubled backslash sends a literal \n in the scenario line; the report read back has a
    // real line break there.
    boot(kBaseConfig, {"kmemleak.report = unreferenced object 0xc0de (size 64):\\n  comm \"x\""});
    start();
    std::string report;
    ASSERT_TRUE(eventually([&] {
        std::string d = dated();
        report = d.empty() ? "" : sim->read_file(d + "/kmemleak/kmemleak_0");
        return !report.empty();
    })) << sim->log("TABULO");
    EXPECT_EQ(report, "unreferenced object 0xc0de (size 64):\n  comm \"x\"");
    // The whole log is compared, so the order counts and any further command would fail the test.
    EXPECT_EQ(sim->read_file("/.handsim/kmemleak.log"), "scan=off\nclear\nscan\n");
}

}  // namespace
