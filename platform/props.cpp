/* props.cpp -- system properties. In simulation a property is the file
 * ROOT/dev/__properties__/NAME holding the value (the getprop and setprop
 * tools use the same files); on a handset the getprop and setprop tools. */
#include "platform/hw.h"
#include "platform/hw_internal.h"
#include "platform/fault.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

namespace hw {

namespace detail {
/* A name that is safe as a file name: letters, digits and "._-:@", no
 * leading dot, no "..". Anything else (a "/" above all) is refused so that a
 * property name can never reach outside the property folder. */
bool valid_property_name(const char* key) {
    if (!key || !*key || key[0] == '.' || strlen(key) > 255 || strstr(key, "..")) return false;
    for (const char* p = key; *p; p++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-' || c == ':' || c == '@';
        if (!ok) return false;
    }
    return true;
}
}  // namespace detail

namespace {

int copy_value(char* value, const std::string& v) {
    size_t n = std::min(v.size(), PROP_VALUE_MAX - 1);
    memcpy(value, v.data(), n);
    value[n] = 0;
    return static_cast<int>(n);
}

}  // namespace

int property_get(const char* key, char* value, const char* default_value) {
    std::string v;
    if (fault::hit(fault::PROPERTY_GET)) {
        /* The property cannot be read: the caller gets its default. */
    } else if (detail::valid_property_name(key)) {
        if (simulated()) {
            v = detail::read_file(root() + "/dev/__properties__/" + key);
            if (!v.empty() && v.back() == '\n') v.pop_back();
        } else {
            char out[PROP_VALUE_MAX + 2] = {};
            const char* argv[] = {"getprop", key, nullptr};
            if (spawn_output(argv, out, sizeof out) != -1) {
                v = out;
                if (!v.empty() && v.back() == '\n') v.pop_back();
            }
        }
    }
    if (v.empty() && default_value) v = default_value;
    return copy_value(value, v);
}

int property_set(const char* key, const char* value) {
    if (!detail::valid_property_name(key) || !value || strlen(value) >= PROP_VALUE_MAX) {
        errno = EINVAL;
        return -1;
    }
    if (int f = fault::hit(fault::PROPERTY_SET)) return detail::fault_fail(f);
    if (!simulated()) {
        const char* argv[] = {"setprop", key, value, nullptr};
        int st = spawn(argv);
        return st == 0 ? 0 : -1;
    }
    std::string dir = root() + "/dev/__properties__";
    std::string file = dir + "/" + key;
    /* Read-only properties keep their first value, as init enforces. */
    if (strncmp(key, "ro.", 3) == 0 && !detail::read_file(file).empty()) {
        errno = EPERM;
        return -1;
    }
    ::mkdir((root() + "/dev").c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    return detail::write_file_atomic(file, value) ? 0 : -1;
}

}  // namespace hw
