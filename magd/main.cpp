/* main.cpp -- magd, the magnetometer daemon: magd [-s] [-m layout] [-z number]. */
#include <stdio.h>

#include "magd/daemon.h"

int main(int argc, char** argv)
{
    magd::InstallTerminationHandler();
    magd::MagdExit(magd::MagdMain(argc, argv, stdin));
}
