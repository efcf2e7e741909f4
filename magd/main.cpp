/* main.cpp -- magd, the magnetometer daemon: magd [-s] [-p] [-m layout] [-z number]. */
#include <stdio.h>

#include "magd/daemon.h"
#include "platform/program.h"

namespace {
// Adjacent literals join into one string, so each line needs its own \n. The text quotes the exit
// status 255 that main returns, so the two must change together.
const char kHelp[] =
    "usage: magd [-s] [-p] [-m LAYOUT] [-z N]      (magd --help prints this)\n"
    "\n"
    "The magnetometer daemon: waits until the sensor framework enables the\n"
    "magnetometer, measures at the requested rate, keeps it calibrated (hard- and\n"
    "soft-iron) and hands azimuth, pitch and roll back to the driver.\n"
    "\n"
    "  -s          console mode: commands from standard input (a menu)\n"
    "  -p          precise calibration: offset and soft-iron matrix from a double-precision\n"
    "              ellipsoid fit over samples spread on the sphere, instead of the default\n"
    "              estimators (same record and parameter file; docs/magd.md)\n"
    "  -m LAYOUT   mounting layout 1-8 instead of the one the driver reports\n"
    "  -z N        accepted and ignored\n"
    "  A bad option exits with status 255.\n"
    "\n"
    "Files (handset paths):\n"
    "  /dev/vz3310_dev               the magnetometer driver\n"
    "  /data/misc/magd_set.txt       calibration parameters, kept across runs\n"
    "  /system/vendor/etc/pdc.txt    distortion-compensation matrix\n"
    "  Android log, tag MAGD2\n"
    "\n"
    "Environment:\n"
    "  HANDSET_ROOT=DIR     the handset tree served by `handsim serve --root DIR`; every\n"
    "                       handset path below is under DIR (required on a PC build)\n"
    "  HANDSET_TIME_SCALE=N handset time runs N times faster (tests)\n";
}  // namespace

int main(int argc, char** argv)
{
    // Comes ahead of the option and handset checks, so that asking for help depends on neither.
    hw::program_help(argc, argv, kHelp);
    // A bad option returns straight from main, before the termination handler is installed and
    // without passing through MagdExit.
    if (!magd::OptionsValid(argc, argv))
        return 255;   /* EXIT_BAD_OPTION as an exit status */
    hw::require_handset("magd");
    // Installed before MagdMain starts, so the handler is already in place when the daemon's work
    // begins.
    magd::InstallTerminationHandler();
    // MagdMain's result becomes MagdExit's argument; stdin supplies the menu commands of -s.
    // Nothing follows, so if MagdExit returned, main would yield 0 whatever that result was.
    magd::MagdExit(magd::MagdMain(argc, argv, stdin));
}
