/* testcore_internal.h -- state shared by the core's own files (and its tests). */
#pragma once

#include "core/testcore.h"

#define MMITEST_PATH "/productinfo/mmitest.txt"

/* At most this many labels of a module are shown in its menu. */
constexpr int kMaxMenuLabels = 127;

/* The module whose menu is shown, its item count and a null-terminated copy
 * of its labels. */
struct current_module_state {
    test_module* module = nullptr;
    int item_count = 0;
    const char* labels[kMaxMenuLabels + 1] = {};
};
extern current_module_state current_module;

/* Makes module current and copies its labels. */
void update_current_module(test_module* module);
/* Pops the top of the module stack (a back from a menu). */
void leave_module();
/* Empties the module stack and forgets the current module (tests). */
void reset_module_state();
