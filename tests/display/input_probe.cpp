/* input_probe.cpp -- a program on the platform seam that reads the input
 * devices the way the test programs do: every /dev/input/event* opened,
 * then select() on all of them.
 *
 *   input_probe [--frames N] [--eof] [--tag TAG]
 *
 * Prints, for each device, "dev PATH NAME RECORD_SIZE" (the name from
 * EVIOCGNAME), "types NAME T..." (EVIOCGBIT), "power-key NAME" when it
 * offers KEY_POWER, "abs NAME CODE MIN MAX" for multi-touch position axes, or
 * "open-failed PATH ERRNO_NAME"; then logs "input_probe ready TAG" (so a
 * test can wait for it) and prints every record as "ev NAME BYTES TYPE CODE VALUE"
 * (BYTES: what that one read returned, reading with room for four records).
 * Ends after N SYN_REPORT records (default 0: at once), or with --eof when a
 * device reports end of file ("eof NAME").
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/hw.h"
#include "platform/hw_input.h"

int main(int argc, char** argv) {
    long frames = 0;
    bool until_eof = false;
    const char* tag = "";
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--frames") && i + 1 < argc) {
            frames = strtol(argv[++i], nullptr, 10);
        } else if (!strcmp(argv[i], "--tag") && i + 1 < argc) {
            tag = argv[++i];
        } else if (!strcmp(argv[i], "--eof")) {
            until_eof = true;
        } else {
            fprintf(stderr, "usage: input_probe [--frames N] [--eof] [--tag TAG]\n");
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    std::vector<std::string> entries;
    if (DIR* d = hw::opendir("/dev/input")) {
        while (dirent* e = readdir(d))
            if (!strncmp(e->d_name, "event", 5)) entries.push_back(e->d_name);
        closedir(d);
    }
    std::sort(entries.begin(), entries.end());
    std::map<int, std::string> names;
    for (const auto& e : entries) {
        std::string path = "/dev/input/" + e;
        int fd = hw::open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            printf("open-failed %s %s\n", path.c_str(), strerrorname_np(errno));
            continue;
        }
        char name[128] = "";
        if (hw::dev_ioctl(fd, EVIOCGNAME(127), name, 127) < 0) snprintf(name, sizeof name, "?");
        names[fd] = name;
        printf("dev %s %s %zu\n", path.c_str(), name, sizeof(input_event));
        /* Event types (EVIOCGBIT 0), and whether the power key is offered. */
        uint8_t types[4] = {}, keys[KEY_MAX / 8 + 1] = {};
        std::string line = std::string("types ") + name;
        if (hw::dev_ioctl(fd, EVIOCGBIT(0, sizeof types), types, sizeof types) >= 0)
            for (int t = 0; t < 32; t++)
                if (types[t / 8] & (1 << (t % 8))) line += " " + std::to_string(t);
        printf("%s\n", line.c_str());
        if (hw::dev_ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys, sizeof keys) >= 0 &&
            (keys[KEY_POWER / 8] & (1 << (KEY_POWER % 8))))
            printf("power-key %s\n", name);
        for (int code : {ABS_MT_POSITION_X, ABS_MT_POSITION_Y}) {
            input_absinfo a;
            if (hw::dev_ioctl(fd, EVIOCGABS(code), &a, sizeof a) == 0)
                printf("abs %s %d %d %d\n", name, code, a.minimum, a.maximum);
        }
    }
    hw::log_print(hw::LOG_INFO, "PROBE", "input_probe ready %s", tag);

    long reports = 0;
    while (reports < frames || (until_eof && !names.empty())) {
        fd_set rd;
        FD_ZERO(&rd);
        int maxfd = -1;
        for (auto& [fd, n] : names) {
            FD_SET(fd, &rd);
            maxfd = std::max(maxfd, fd);
        }
        if (maxfd < 0) break;
        if (hw::select(maxfd + 1, &rd, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            perror("select");
            return 1;
        }
        for (auto it = names.begin(); it != names.end();) {
            if (!FD_ISSET(it->first, &rd)) {
                ++it;
                continue;
            }
            input_event ev[4];
            ssize_t n = read(it->first, ev, sizeof ev);
            if (n <= 0) {
                printf("eof %s\n", it->second.c_str());
                hw::close(it->first);
                it = names.erase(it);
                if (until_eof) return 0;
                continue;
            }
            for (size_t k = 0; k < (size_t)n / sizeof ev[0]; k++) {
                printf("ev %s %zd %u %u %d\n", it->second.c_str(), n, ev[k].type, ev[k].code,
                       ev[k].value);
                if (ev[k].type == EV_SYN && ev[k].code == SYN_REPORT) reports++;
            }
            ++it;
        }
    }
    return 0;
}
