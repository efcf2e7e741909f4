/* program.cpp -- --help and the PC build's refusal to run outside a
 * simulated handset. HW_HANDSET_BUILD (CMake option HW_HANDSET_BUILD) makes a
 * handset build, which keeps the real paths. */
#include "platform/program.h"

#include "platform/hw.h"
#include "platform/hw_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace hw {

bool handset_build() {
#ifdef HW_HANDSET_BUILD
    return true;
#else
    return false;
#endif
}

void program_help(int argc, char** argv, const char* help) {
    // Only argv[1] is examined, so --help after another argument is not recognised here.
    if (argc < 2 || !argv[1]) return;
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fputs(help, stdout);
        fflush(stdout);
        exit(0);
    }
}

void require_handset(const char* program) {
    if (handset_build()) return;
    // This test comes first because the ping below needs a non-empty root to address.
    if (!simulated()) {
        fprintf(stderr,
                "%s: this build is for a PC and needs a simulated handset: set HANDSET_ROOT=DIR, "
                "with `handsim serve --root DIR` serving it\n",
                program);
        exit(1);
    }
    // A root that is set proves nothing about a running simulator, so one has to answer a ping;
    // any nonzero result ends the program.
    if (detail::ctl_request(root(), {"ping"}, nullptr, 3000) != 0) {
        fprintf(stderr,
                "%s: no simulator is serving HANDSET_ROOT=%s (start `handsim serve --root %s`)\n",
                program, root().c_str(), root().c_str());
        exit(1);
    }
}

void program_start(int argc, char** argv, const char* help) {
    // Runs before every check, so --help works on a PC with no HANDSET_ROOT set.
    program_help(argc, argv, help);
    const char* name = argv && argv[0] ? argv[0] : "program";
    const char* slash = strrchr(name, '/');
    // Messages show the bare name: "/system/bin/magd" becomes "magd", and a name without a slash
    // stays whole.
    if (slash) name = slash + 1;
    // Even an empty string counts as an argument here and exits 2, while an unusable environment
    // exits 1.
    if (argc > 1 && argv[1]) {
        fprintf(stderr, "%s: unexpected argument '%s'\nusage: %s   (no arguments; %s --help)\n", name, argv[1],
                name, name);
        exit(2);
    }
    require_handset(name);
}

}  // namespace hw
