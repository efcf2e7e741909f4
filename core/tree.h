/* tree.h -- the modules of hwcheck's menu tree. */
#pragma once

#include "core/testcore.h"

extern test_module main_module;
extern test_module pcba_module;
extern test_module phone_module;
extern test_module pcba_items_module;
extern test_module phone_items_module;
