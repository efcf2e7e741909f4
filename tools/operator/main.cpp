/* hwoperator -- plays a factory run on a simulated handset as a careful
 * operator would: it follows the program's log, presses keys only once the
 * program waits for them, and judges each item on what the simulated
 * hardware did before it answers pass or fail. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "tools/operator/play.h"
#include "tools/operator/session.h"

namespace {

// Turns the command line into options for one of two players and the outcome into an exit status.
// main checks the arguments, makes the directory paths absolute and only then starts play_hwcheck
// or play_benchtest, whose return value becomes the status. Bad arguments go through usage, which
// gives 2, while an op::Stop thrown during play gives 1. usage and help share this text, so an
// option added to main's loop belongs here too.
const char* kUsage =
    "usage: hwoperator hwcheck ROOT [--carry-on] [--shots DIR] [--timeout S]\n"
    "       hwoperator benchtest ROOT [--fail N]... [--timeout S]\n";

// Returns the status so that main can report and leave in one statement; an empty why prints the
// synopsis alone.
int usage(const std::string& why) {
    if (!why.empty()) fprintf(stderr, "hwoperator: %s\n", why.c_str());
    fputs(kUsage, stderr);
    return 2;
}

// The text is a printf format whose one %s takes kUsage, so a literal percent sign added here must
// be doubled.
void help() {
    printf("hwoperator: plays a factory run of hwcheck or benchtest on the handset that\n"
           "`handsim serve --root ROOT` serves, with the program already running on it.\n\n%s\n"
           "hwcheck: from whatever screen it shows, back to the top menu, then the automatic\n"
           "test of the PCBA branch and of the whole-phone branch, each with its report.\n"
           "  --carry-on   a branch stopped by a failure is finished from its report\n"
           "  --shots DIR  save each branch's last report pages as DIR/report-B-P.png\n"
           "Prints \"failed: INDEX LABEL\" for each failed result and \"mmitest: N\", the\n"
           "first byte of /productinfo/mmitest.txt; exit 0 when it is 1.\n\n"
           "benchtest: the full phone test from the start page; --fail N fails item N.\n"
           "Prints \"MMI full Phone test PASS\" or \"... FAIL\"; exit 0 for PASS.\n\n"
           "Before it passes an item the operator must judge, it checks the simulated\n"
           "hardware (vibrator, backlight, key light, sound route and tone, loopback,\n"
           "camera preview and flash) and fails the item, saying why, when it did not\n"
           "happen. --timeout S (300) ends the run, exit 1, after S seconds without\n"
           "progress (a new screen, item or result).\n"
           "Exit status: 0 pass, 1 fail or time-out, 2 bad usage.\n",
           kUsage);
}

// Takes the whole string or nothing: "0.5" passes, "5s" fails because end stops at the s. Writing
// the test as !(v > 0) also refuses NaN, and the upper bound refuses infinity. On failure *out
// keeps its old value.
bool seconds(const char* s, double* out) {
    char* end = nullptr;
    double v = strtod(s, &end);
    if (!*s || *end || !(v > 0) || v > 86400) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Runs ahead of the other checks, or "hwcheck --help" would take --help as ROOT.
    for (int i = 1; i < argc; i++)
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            help();
            return 0;
        }
    if (argc < 3) return usage(argc < 2 ? "missing program (hwcheck or benchtest)" : "missing ROOT");
    std::string program = argv[1], root = argv[2];
    if (program != "hwcheck" && program != "benchtest") return usage("unknown program '" + program + "'");
    op::HwcheckOptions h;
    op::BenchtestOptions b;
    double timeout = 300;
    for (int i = 3; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--timeout") {
            if (!more || !seconds(argv[i + 1], &timeout)) return usage("--timeout wants SECONDS");
            i++;
        } else if (a == "--carry-on" && program == "hwcheck") {
            h.carry_on = true;
        } else if (a == "--shots" && program == "hwcheck") {
            if (!more || !*argv[i + 1]) return usage("--shots wants a DIR");
            h.shots = argv[++i];
        } else if (a == "--fail" && program == "benchtest") {
            char* end = nullptr;
            // Without a following argument end stays null, so the test below must check more
            // before it reads *end. "7x" leaves end at the x and is refused; a number too big for
            // long saturates and fails the range check.
            long n = more ? strtol(argv[i + 1], &end, 10) : -1;
            if (!more || !*argv[i + 1] || *end || n < 0 || n > 19) return usage("--fail wants an item number 0-19");
            b.fail.insert(static_cast<int>(n));
            i++;
        } else {
            // Also reached by an option of the other program, such as --carry-on with benchtest.
            return usage("unexpected argument '" + a + "' for " + program);
        }
    }
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return usage("no handset root " + root);
    char real[4096];
    // If this fails, root stays as typed.
    if (realpath(root.c_str(), real)) root = real;
    if (!h.shots.empty()) {
        // Must come before realpath, which needs an existing path. Only the last directory is
        // created, so a missing parent is an error.
        if (mkdir(h.shots.c_str(), 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "hwoperator: cannot make %s: %s\n", h.shots.c_str(), strerror(errno));
            return 2;
        }
        // Reusing the buffer is fine because root already holds its own copy.
        if (!realpath(h.shots.c_str(), real)) return usage("cannot use " + h.shots + " for shots");
        h.shots = real;
    }
    try {
        if (program == "hwcheck") {
            h.root = root;
            h.timeout_s = timeout;
            return op::play_hwcheck(h);
        }
        b.root = root;
        b.timeout_s = timeout;
        return op::play_benchtest(b);
    } catch (const op::Stop& stop) {
        fprintf(stderr, "hwoperator: %s\n", stop.why.c_str());
        return 1;
    }
}
