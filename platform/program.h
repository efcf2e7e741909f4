/* program.h -- what every program of the handset does first: its --help, and
 * on a PC build the check that it runs on a simulated handset.
 *
 *   int main(int argc, char** argv) {
 *       hw::program_start(argc, argv, kHelp);   // --help, and the PC guard
 *       ...
 *
 * On the handset the programs are started without arguments, so nothing
 * changes there.
 */
#pragma once

namespace hw {

/* Prints help on standard output and exits 0 when argv[1] is --help or -h;
 * returns otherwise. help is the whole text: a usage line, what the program
 * does, where its files go and the environment it reads. */
void program_help(int argc, char** argv, const char* help);

/* A build for the PC (the default) exits 1 with one line on standard error
 * when HANDSET_ROOT is unset or empty (the programs would act on the PC's own
 * devices and folders), or when no simulator serves the root (every device
 * would be missing). A handset build returns at once. program names the
 * program in the message. */
void require_handset(const char* program);

/* For a program that takes no arguments: program_help, then any other
 * argument is a usage error (one line and the usage on standard error, exit
 * 2) before the environment is looked at, then require_handset. A program
 * with options calls program_help, checks its options, then require_handset. */
void program_start(int argc, char** argv, const char* help);

/* True in a handset build (real paths without HANDSET_ROOT). */
bool handset_build();

}  // namespace hw
