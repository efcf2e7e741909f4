/* testmodule.c -- a hardware module for the module-loading test: its HMI
 * symbol is a small structure the test recognises. */
struct test_module {
    unsigned magic;
    const char* name;
};

__attribute__((visibility("default"))) struct test_module HMI = {0x484d4931u, "test module"};
