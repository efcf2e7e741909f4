/* main.cpp -- handsim: the handset simulator, and every simulated tool by
 * the name it is called under. */
#include "sim/handsim.h"

int main(int argc, char** argv) { return sim::handsim_main(argc, argv); }
