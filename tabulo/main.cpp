/* main.cpp -- entry point of tabulo, the log capture daemon. It takes no
 * arguments; everything comes from its configuration file, properties and
 * environment. */
#include "tabulo/tabulo.h"

int main() { tabulo_main(); }
