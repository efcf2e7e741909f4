/* seamprobe.cpp -- a small program built on the seam, run by the handsim
 * tests inside a simulated root:
 *   seamprobe log PRIO TAG TEXT     one log record (prints its pid)
 *   seamprobe log-threads TAG       "main" from the main thread, then "worker"
 *                                   from a second thread (prints its pid)
 *   seamprobe poweroff              prints "before", powers off, prints "after"
 *   seamprobe touch-all             creates, sets and logs everything it can */
#include "platform/hw.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc >= 5 && strcmp(argv[1], "log") == 0) {
        hw::log_print(atoi(argv[2]), argv[3], "%s", argv[4]);
        printf("%d\n", getpid());
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "log-threads") == 0) {
        const char* tag = argv[2];
        hw::log_print(hw::LOG_INFO, tag, "main");
        std::thread([tag] { hw::log_print(hw::LOG_INFO, tag, "worker"); }).join();
        printf("%d\n", getpid());
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "poweroff") == 0) {
        printf("before\n");
        fflush(stdout);
        hw::power_off();
    }
    if (argc == 2 && strcmp(argv[1], "touch-all") == 0) {
        int bad = 0;
        bad += hw::mkdir("/data/seamprobe", 0755) != 0;
        for (const char* f : {"/productinfo/seamprobe.txt", "/sdcard/seamprobe.txt",
                              "/system/etc/seamprobe.txt", "/data/seamprobe/a.txt"}) {
            FILE* fp = hw::fopen(f, "w");
            if (!fp) {
                bad++;
                continue;
            }
            fputs("x\n", fp);
            fclose(fp);
        }
        bad += hw::property_set("seamprobe.ran", "1") != 0;
        struct timeval tv;
        hw::gettimeofday(&tv);
        tv.tv_sec += 3600;
        bad += hw::settimeofday(&tv) != 0;
        bad += hw::acquire_wake_lock("seamprobe") != 0;
        std::string cmd = "mkdir -p " + hw::path("/data/shell") + " && echo y > " + hw::path("/sdcard/shell.txt");
        bad += hw::system(cmd.c_str()) != 0;
        const char* argv2[] = {"setprop", "seamprobe.tool", "2", nullptr};
        bad += hw::spawn(argv2) != 0;
        hw::log_print(hw::LOG_INFO, "SEAMPROBE", "touched everything (%d failures)", bad);
        printf("%d\n", bad);
        return bad ? 1 : 0;
    }
    fprintf(stderr, "usage: seamprobe log PRIO TAG TEXT | poweroff | touch-all\n");
    return 2;
}
