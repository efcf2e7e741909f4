/* tools.cpp -- simulated shell tools: handsim called by a tool's name. */
#include "sim/handsim.h"

#include "platform/hw_internal.h"
#include "sim/server_impl.h"
#include "sim/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

SIM_SETTING("tool.*.hang", "text", "",
            "calls of tool * that never end and ignore SIGTERM: those whose arguments include every "
            "word of the value (\"*\": every call)");

namespace sim {

namespace {

/* The root a tool works in: HANDSET_ROOT, or the tree the link lives in
 * (ROOT/system/bin/NAME) when a caller dropped the variable. */
std::string tool_root(const char* argv0) {
    // An empty HANDSET_ROOT counts as unset, so the path of the link is tried next.
    const char* env = getenv("HANDSET_ROOT");
    if (env && *env) return env;
    char real[PATH_MAX];
    std::string a = argv0 ? argv0 : "";
    size_t slash = a.rfind('/');
    // A bare name, as a shell passes for a tool it found through PATH, has no folder to resolve.
    // The empty result makes run_tool give up.
    if (slash == std::string::npos) return "";
    // Only the folder part is resolved. Resolving the whole path would follow the tool's symlink
    // to the handsim binary and lose the tree.
    if (!::realpath(a.substr(0, slash).c_str(), real)) return "";
    std::string dir = real;
    for (const char* suffix : {"/system/bin", "/system/xbin"}) {
        size_t n = strlen(suffix);
        // The size must exceed the suffix, so the root that comes back is not empty:
        // /tmp/h/system/bin gives /tmp/h, while plain /system/bin is no match.
        if (dir.size() > n && dir.compare(dir.size() - n, n, suffix) == 0) return dir.substr(0, dir.size() - n);
    }
    return "";
}

/* True when a call with these arguments should hang: every word of rule is
 * one of the arguments, or rule is "*". */
bool hangs(const std::string& rule, int argc, char** argv) {
    if (rule.empty()) return false;
    if (rule == "*") return true;
    std::istringstream words(rule);
    bool any = false;
    for (std::string w; words >> w;) {
        any = true;
        bool found = false;
        for (int i = 1; i < argc && !found; i++) found = w == argv[i];
        if (!found) return false;
    }
    return any;
}

/* A tool that never ends: SIGTERM, SIGINT and SIGHUP are ignored, so only
 * SIGKILL stops it. */
[[noreturn]] void hang_for_ever() {
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    for (;;) pause();
}

// Quotes an argument for the log as a shell would need it. Plain words stay bare, and an empty one
// becomes '' so that it still shows.
std::string quote(const std::string& s) {
    if (!s.empty() && s.find_first_of(" \t\n'\"\\$`") == std::string::npos) return s;
    std::string out = "'";
    for (char c : s) {
        // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
        // quote and opens them again: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

// The name is matched exactly. def is for a missing name only: a value stored as empty text comes
// back empty.
std::string ToolEnv::setting(const std::string& name, const std::string& def) const {
    auto all = hw::detail::read_settings(root + "/.handsim/scenario");
    auto it = all.find(name);
    return it == all.end() ? def : it->second;
}

int ToolEnv::ctl(const std::vector<std::string>& args, std::string* out) const {
    return hw::detail::ctl_request(root, args, out, 60000);
}

int run_tool(ToolFn fn, const std::string& name, int argc, char** argv) {
    ToolEnv env;
    env.name = name;
    env.root = tool_root(argc > 0 ? argv[0] : nullptr);
    if (env.root.empty()) {
        fprintf(stderr, "%s: not inside a simulated handset (HANDSET_ROOT unset)\n", name.c_str());
        return 127;
    }
    if (!getenv("HANDSET_ROOT")) setenv("HANDSET_ROOT", env.root.c_str(), 1);
    std::string line = name;
    for (int i = 1; i < argc; i++) line += " " + quote(argv[i]);
    line += "\n";
    int fd = ::open((env.root + "/.handsim/tools.log").c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = ::write(fd, line.data(), line.size());   /* one append: lines never interleave */
        (void)n;
        ::close(fd);
    }
    if (hangs(env.setting("tool." + name + ".hang", ""), argc, argv)) hang_for_ever();
    return fn(argc, argv, env);
}

void install_tools(const std::string& root) {
    char self[PATH_MAX];
    // readlink adds no terminating NUL, so one byte is held back for it.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = 0;
    std::vector<std::string> names;
    for (auto& [name, fn] : tool_registry()) names.push_back(name);
    for (auto& [name, fn] : fallback_tool_registry()) names.push_back(name);
    for (const std::string& name : names) {
        std::string link = root + "/system/bin/" + name;
        struct stat st;
        // lstat looks at the link itself, so a dangling link to a binary that has moved is found
        // and replaced too.
        if (::lstat(link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) continue;   /* a file someone put there wins */
            char target[PATH_MAX];
            ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
            if (len > 0 && static_cast<size_t>(len) == strlen(self) && memcmp(target, self, static_cast<size_t>(len)) == 0)
                continue;   /* already linked (a name may be registered twice) */
            ::unlink(link.c_str());
        }
        // One failed link is reported and the rest are still installed.
        if (::symlink(self, link.c_str()) != 0)
            fprintf(stderr, "handsim: cannot install tool %s: %s\n", link.c_str(), strerror(errno));
    }
}

}  // namespace sim
