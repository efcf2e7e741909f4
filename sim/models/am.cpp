/* am.cpp -- the simulated activity manager tool.
 *
 * `am startservice|broadcast|start [options]` records each invocation as one
 * line of DIR/.handsim/am.log and answers as the handset's tool does:
 *
 *     startservice action=tabuloui.intent.action.LOW_VOLUME freespace=5
 *
 * The line holds the command, the intent's action (-a), data (-d), component
 * (-n) and every extra (--es/--ei/--el/--ez/--ef NAME VALUE) as NAME=VALUE, in
 * the order given. Tests read the file to see what a program asked for.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sim/device.h"

namespace {

bool is_extra(const char* opt) {
    static const char* const extras[] = {"--es", "--ei", "--el", "--ez", "--ef", "--eu",
                                         "-e"};
    for (const char* e : extras)
        if (strcmp(opt, e) == 0) return true;
    return false;
}

int usage() {
    fprintf(stderr,
            "usage: am startservice|broadcast|start [-a ACTION] [-d DATA] [-n COMPONENT]\n"
            "          [--es|--ei|--el|--ez|--ef NAME VALUE]...\n");
    return 1;
}

}  // namespace

SIM_TOOL(am) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command != "startservice" && command != "broadcast" && command != "start" &&
        command != "stopservice")
        return usage();

    std::string line = command, action;
    bool extras = false;
    for (int i = 2; i < argc; i++) {
        const char* opt = argv[i];
        if ((strcmp(opt, "-a") == 0 || strcmp(opt, "-d") == 0 || strcmp(opt, "-n") == 0) &&
            i + 1 < argc) {
            const char* key = opt[1] == 'a' ? "action" : opt[1] == 'd' ? "data" : "component";
            if (opt[1] == 'a') action = argv[i + 1];
            line += std::string(" ") + key + "=" + argv[i + 1];
            i++;
        } else if (is_extra(opt) && i + 2 < argc) {
            line += std::string(" ") + argv[i + 1] + "=" + argv[i + 2];
            extras = true;
            i += 2;
        } else {
            fprintf(stderr, "am: unknown option %s\n", opt);
            return usage();
        }
    }
    line += "\n";

    std::string dir = env.root + "/.handsim";
    mkdir(dir.c_str(), 0777);
    std::string log = dir + "/am.log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        perror(log.c_str());
        return 1;
    }
    /* One write per invocation keeps lines of concurrent callers whole. */
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (!ok) return 1;

    const char* has = extras ? " (has extras)" : "";
    if (command == "broadcast") {
        printf("Broadcasting: Intent { act=%s%s }\nBroadcast completed: result=0\n",
               action.c_str(), has);
    } else if (command == "startservice") {
        printf("Starting service: Intent { act=%s%s }\n", action.c_str(), has);
    } else if (command == "stopservice") {
        printf("Stopping service: Intent { act=%s%s }\nService stopped\n", action.c_str(), has);
    } else {
        printf("Starting: Intent { act=%s%s }\n", action.c_str(), has);
    }
    return 0;
}
