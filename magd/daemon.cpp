/* daemon.cpp -- start-up, outer loop and console mode of magd. */
#include "magd/daemon.h"

#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "magd/estimators.h"
#include "magd/log.h"
#include "magd/loop.h"
#include "magd/params.h"
#include "magd/prms.h"
#include "magd/vzd.h"

namespace magd {

namespace {

std::atomic<int> g_quit{0};

struct Options {
    bool console = false;
    bool precise = false;  /* -p: the precise calibration instead of HSUC and DOEP */
    int32_t layout = 0;
    long z = 0;  /* -z: parsed, kept, not used */
};

/* Reads the options into o; a bad one prints the usage (and, unless quiet,
 * logs it) and gives -1. */
int parse_options(int argc, char** argv, Options* o, bool quiet = false)
{
    optind = 0;  /* full getopt reset: MagdMain may run more than once per process */
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "spm:z:")) != -1) {
        switch (c) {
        case 's':
            o->console = true;
            break;
        case 'p':
            o->precise = true;
            break;
        case 'm':
            if (optarg[0] >= '1' && optarg[0] <= '8')
                o->layout = optarg[0] - '0';
            break;
        case 'z':
            o->z = strtol(optarg, nullptr, 0);
            break;
        default:
            if (!quiet)
                MAGD_LOGE("%s: Invalid argument", argv[0]);
            fprintf(stderr, "usage: magd [-s] [-p] [-m LAYOUT] [-z N]   (magd --help)\n");
            return -1;
        }
    }
    return 0;
}

int read_fuse_rom(DaemonPrms* prms)
{
    uint8_t info[2], conf[3];
    if (!VZD_GetSensorInfo(info) || !VZD_GetSensorConf(conf)) {
        MAGD_ERR("ReadFUSEROM", 1);
        return 0;
    }
    for (int i = 0; i < 3; i++)
        prms->asa[i] = conf[i];
    return 1;
}

/* A measuring run and its save, shared with the termination handler: a run
 * whose parameters are not saved yet is saved exactly once, by whoever ends
 * it (the disable, the console, or a termination signal). */
std::mutex g_run_lock;
std::condition_variable g_run_cv;
bool g_run_active = false;    /* parameters loaded and not saved yet */
bool g_loop_done = true;      /* the measuring loop has returned */
DaemonPrms* g_run_prms = nullptr;

bool g_saving = false;        /* a save is writing the file */

/* Before a run, without the lock: no lock is held across file I/O. */
void load_run_parameters(DaemonPrms* prms)
{
    if (!LoadParameters(prms))
        ResetFormParameters(prms);
}

/* Under g_run_lock: marks a run begun. */
void begin_run(DaemonPrms* prms)
{
    StopMeasuring(0);
    g_run_prms = prms;
    g_loop_done = false;
    g_run_active = true;
}

/* Under g_run_lock (held by lock): stops the loop, waits until it returned,
 * and saves once. The save itself runs with the lock released; a second
 * caller (the termination thread) waits until it is done. */
void end_run(std::unique_lock<std::mutex>& lock)
{
    StopMeasuring(1);
    g_run_cv.wait(lock, [] { return g_loop_done; });
    if (g_run_active) {
        g_run_active = false;
        g_saving = true;
        DaemonPrms* p = g_run_prms;
        lock.unlock();
        SaveParameters(p);
        lock.lock();
        g_saving = false;
        g_run_cv.notify_all();
    }
    g_run_cv.wait(lock, [] { return !g_saving; });
}

void loop_returned()
{
    std::lock_guard<std::mutex> g(g_run_lock);
    g_loop_done = true;
    g_run_cv.notify_all();
}

void* measure_thread(void* prms)
{
    MeasureSNGLoop(static_cast<DaemonPrms*>(prms));
    loop_returned();
    return nullptr;
}

void console_loop(DaemonPrms* prms, FILE* in)
{
    char line[10];
    while (fgets(line, sizeof(line), in)) {
        /* Only the first character of a line counts; the rest of an over-long
         * line is dropped so that it cannot be taken for further commands. */
        if (!strchr(line, '\n')) {
            int ch;
            while ((ch = fgetc(in)) != EOF && ch != '\n') {
            }
        }
        switch (line[0]) {
        case 'T':
        case 't':
            FST_VZ3310();
            break;
        case '1': {
            load_run_parameters(prms);
            {
                std::lock_guard<std::mutex> g(g_run_lock);
                begin_run(prms);
            }
            MeasureSNGLoop(prms);
            loop_returned();
            std::unique_lock<std::mutex> lock(g_run_lock);
            end_run(lock);
            break;
        }
        case '2':
            if (!LoadParameters(prms))
                ResetFormParameters(prms);
            if (SimpleCalibration(prms) == 0)
                SaveParameters(prms);
            break;
        case 'Q':
        case 'q':
            return;
        default:
            break;
        }
    }
}

int outer_loop(DaemonPrms* prms)
{
    int code = EXIT_OK;
    while (!g_quit.load()) {
        int32_t status = 0;
        if (!VZD_GetOpenStatus(&status))
            return EXIT_OPEN_STATUS;
        if (status == 0)
            continue;
        pthread_t thread;
        load_run_parameters(prms);
        {
            std::lock_guard<std::mutex> g(g_run_lock);
            begin_run(prms);
            if (pthread_create(&thread, nullptr, measure_thread, prms) != 0) {
                g_run_active = false;
                g_loop_done = true;
                return EXIT_THREAD;
            }
        }
        if (!VZD_GetCloseStatus(&status)) {
            g_quit.store(1);
            code = EXIT_CLOSE_STATUS;
        }
        std::unique_lock<std::mutex> lock(g_run_lock);
        end_run(lock);
        lock.unlock();
        pthread_join(thread, nullptr);
    }
    return code;
}

int run(int argc, char** argv, FILE* console_in, DaemonPrms* prms)
{
    MAGD_LOGI("MAGD 6D v20140404 (Library for VZ%d: v%d.%d.%d.%d.%d) started.", 3310, 5, 0, 2,
              613, 314);
    MAGD_LOGI("Debug: %s", "OFF");

    InitPrms(prms);
    Options o;
    if (parse_options(argc, argv, &o) != 0)
        return EXIT_BAD_OPTION;
    prms->layout = o.layout;

    if (!VZD_InitDevice())
        return EXIT_NO_DEVICE;
    if (prms->layout == 0) {
        int16_t layout = 0;
        if (VZD_GetLayout(&layout) && layout >= 1 && layout <= 8)
            prms->layout = layout;
    }
    if (prms->layout == 0) {
        MAGD_LOGE("Magnetic sensor's layout is not specified.");
        return EXIT_NO_LAYOUT;
    }
    if (!read_fuse_rom(prms))
        return EXIT_FUSEROM;
    LoadPDC(prms);

    prms->doe = static_cast<DoepState*>(calloc(DOE_STATE_WORDS, sizeof(uint32_t)));
    if (!prms->doe)
        return EXIT_NO_MEMORY;
    if (o.precise) {
        prms->precise = static_cast<PreciseState*>(calloc(1, sizeof(PreciseState)));
        if (!prms->precise)
            return EXIT_NO_MEMORY;
        PRECISE_Init(prms->precise);
        MAGD_LOGI("precise calibration (-p)");
    }

    if (o.console) {
        console_loop(prms, console_in);
        return EXIT_OK;
    }
    return outer_loop(prms);
}

}  // namespace

void MagdQuit() { g_quit.store(1); }

/* The termination thread: on SIGTERM or SIGINT the measuring run in
 * progress is stopped and its parameters saved, so that a daemon stopped by
 * init keeps what it learned; then the process ends with status 0.
 *
 * Exactly one path ends the process: whoever takes g_exit_lock first (this
 * thread after its signal, or MagdExit on the main thread) ends it, and the
 * other waits on the lock for ever. So exit() never runs its destructors
 * while this thread is still saving or logging. */
namespace {
std::mutex& g_exit_lock = *new std::mutex;   /* never destroyed */

void* term_thread(void* arg)
{
    sigset_t* set = static_cast<sigset_t*>(arg);
    int sig = 0;
    while (sigwait(set, &sig) != 0) {
    }
    g_exit_lock.lock();
    g_quit.store(1);
    {
        std::unique_lock<std::mutex> lock(g_run_lock);
        end_run(lock);
    }
    MAGD_LOGI("MAGD end (%d).", EXIT_OK);
    _exit(EXIT_OK);
}
}  // namespace

int InstallTerminationHandler()
{
    static sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    pthread_t t;
    if (pthread_create(&t, nullptr, term_thread, &set) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return -1;
    }
    pthread_detach(t);
    return 0;
}

void MagdExit(int code)
{
    g_exit_lock.lock();
    exit(code);
}

bool OptionsValid(int argc, char** argv)
{
    Options o;
    return parse_options(argc, argv, &o, /*quiet=*/true) == 0;
}

int MagdMain(int argc, char** argv, FILE* console_in)
{
    g_quit.store(0);
    static DaemonPrms prms;  /* large; lives for the whole run */
    int code = run(argc, argv, console_in, &prms);
    free(prms.doe);
    prms.doe = nullptr;
    free(prms.precise);
    prms.precise = nullptr;
    VZD_DeinitDevice();
    MAGD_LOGI("MAGD end (%d).", code);
    return code;
}

}  // namespace magd
