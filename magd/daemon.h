/* daemon.h -- magd's entry point: options, start-up, the outer loop on the
 * driver's blocking open and close status requests, and the console mode.
 */
#pragma once

#include <stdio.h>

namespace magd {

/* Exit codes of main. */
enum {
    EXIT_OK = 0,
    EXIT_BAD_OPTION = -1,
    EXIT_NO_DEVICE = -2,
    EXIT_NO_LAYOUT = -3,
    EXIT_FUSEROM = -4,
    EXIT_NO_MEMORY = -6,
    EXIT_OPEN_STATUS = -7,
    EXIT_THREAD = -8,
    EXIT_CLOSE_STATUS = -9,
};

/* The whole program; console commands are read from console_in. Returns the
 * exit code. */
int MagdMain(int argc, char** argv, FILE* console_in);

/* False (with the usage on standard error) when an option is bad: checked
 * before anything else, so that a usage error is reported the same with or
 * without a handset. Touches nothing. */
bool OptionsValid(int argc, char** argv);

/* Asks the outer loop to end after the current measurement run. */
void MagdQuit();

/* Blocks SIGTERM and SIGINT in the calling thread (and the threads it starts
 * later) and hands them to a thread that stops the measuring run in
 * progress, saves its parameters and ends the process with status 0. Call
 * before MagdMain. 0, or -1 when it could not be set up. */
int InstallTerminationHandler();
/* Ends the process with code, unless the termination thread is already
 * ending it (then waits for that, for ever). main() ends through here. */
[[noreturn]] void MagdExit(int code);

}  // namespace magd
