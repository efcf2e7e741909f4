/* properties.cpp -- the getprop and setprop tools on the property files
 * ROOT/dev/__properties__/NAME (the same files the seam reads). */
#include "sim/device.h"

#include "platform/hw.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

/* getprop: every property as "[name]: [value]"; getprop NAME [DEFAULT]: the
 * value (or DEFAULT, or an empty line). */
SIM_TOOL(getprop) {
    char value[hw::PROP_VALUE_MAX];
    if (argc >= 2) {
        hw::property_get(argv[1], value, argc >= 3 ? argv[2] : "");
        printf("%s\n", value);
        return 0;
    }
    std::vector<std::string> names;
    if (DIR* d = opendir(env.path("/dev/__properties__").c_str())) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.' && !strstr(e->d_name, ".tmp.")) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
        hw::property_get(n.c_str(), value, "");
        printf("[%s]: [%s]\n", n.c_str(), value);
    }
    return 0;
}

SIM_TOOL(setprop) {
    if (argc != 3) {
        fprintf(stderr, "usage: setprop <key> <value>\n");
        return 1;
    }
    if (hw::property_set(argv[1], argv[2]) != 0) {
        fprintf(stderr, "could not set property\n");
        return 1;
    }
    return 0;
}
