/* wifi.cpp -- the wireless driver and the supplicant's tools.
 *
 *   insmod PATH, rmmod NAME   load and unload kernel modules (the list is kept
 *                             in DIR/.handsim/modules); loading the Wi-Fi
 *                             driver (vtrxwl, or benchtest's ittiam) brings
 *                             up /sys/class/net/wlan0 with its address
 *   wpa_supplicant -iIF -D... -cCONF [-dd]   needs the interface and a
 *                             readable configuration; marks the supplicant
 *                             running and returns (it needs no process here)
 *   wpa_cli -iIF -pDIR CMD    scan, scan_results, terminate against it (a scan
 *                             takes wifi.scan_delay_s handset seconds)
 *
 * Files: /system/etc/wifi/wpa_supplicant.conf (wifi.conf 0 removes it),
 * /system/lib/modules/vtrxwl.ko and ittiam.ko. Access points come from
 * wifi.aps; wifi.scan_results replaces the whole scan_results output.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hw.h"
#include "sim/device.h"

// Plays the wireless driver and the supplicant's command-line tools as separate tools that share
// no variables, only files under the simulated root. insmod records a module and, for a Wi-Fi one,
// writes wlan0's address file; wpa_supplicant refuses to start until that interface exists, then
// writes a state file; wpa_cli answers only while that file names its interface. rmmod undoes the
// chain by removing both the interface and the state file. The model at the end lays down the
// module files and the supplicant configuration that the tools look for.
SIM_SETTING("wifi.aps", "text", "VTX-Factory,VTX-Guest,Lab-5G",
            "network names a scan finds, comma-separated (empty: none)");
SIM_SETTING("wifi.scan_results", "text", "",
            "when set, the whole output of wpa_cli scan_results (\\n, \\t escapes)");
SIM_SETTING("wifi.mac", "text", "40:45:da:2c:81:07", "wlan0's MAC address");
SIM_SETTING("wifi.conf", "bool", "1", "/system/etc/wifi/wpa_supplicant.conf exists");
SIM_SETTING("wifi.driver_fail", "bool", "0", "insmod of the Wi-Fi driver fails");
SIM_SETTING("wifi.supplicant_fail", "bool", "0", "wpa_supplicant fails to start");
SIM_SETTING("wifi.rmmod_fail", "bool", "0", "rmmod of the Wi-Fi driver fails (module in use)");
SIM_SETTING("wifi.scan_delay_s", "real 0..600", "0",
            "handset seconds wpa_cli scan takes before it answers (read again while it waits)");

namespace {

// These names are compared with a module file's stem, and the model also builds the .ko paths from
// them, so a name added here gets both its file and the driver behaviour.
const char* const kWifiModules[] = {"vtrxwl", "ittiam"};

bool is_wifi_module(const std::string& name) {
    for (const char* m : kWifiModules)
        if (name == m) return true;
    return false;
}

// A file that cannot be opened reads as "". The callers rely on that: loaded() then sees no
// modules and wpa_cli sees no running supplicant.
std::string read_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool write_text(const std::string& path, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream f(path, std::ios::trunc);
    f << text;
    return bool(f);
}

// Names come back in load order, one for each line. Blank lines are dropped, so a missing or empty
// list file gives an empty vector.
std::vector<std::string> loaded(sim::ToolEnv& env) {
    std::vector<std::string> mods;
    std::istringstream in(read_text(env.path("/.handsim/modules")));
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) mods.push_back(l);
    return mods;
}

// Rewrites the whole list. Saving no modules leaves an empty file, which loaded() reads back as an
// empty list.
void save_loaded(sim::ToolEnv& env, const std::vector<std::string>& mods) {
    std::string text;
    for (const auto& m : mods) text += m + "\n";
    write_text(env.path("/.handsim/modules"), text);
}

// Only backslash-n and backslash-t are converted; any other backslash stays as typed. A doubled
// backslash is no escape either: two backslashes and an n give one backslash and a newline.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // The bound on i + 1 lets a backslash at the very end fall through to the plain copy.
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 't')) {
            out += s[i + 1] == 'n' ? '\n' : '\t';
            i++;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Maps a handset path into the simulated tree. Empty and relative paths, and those that already
// begin with the root, come back unchanged, so a path is not prefixed twice.
std::string resolve(sim::ToolEnv& env, const std::string& p) {
    if (p.empty() || p[0] != '/' || p.compare(0, env.root.size(), env.root) == 0) return p;
    return env.path(p);
}

/* The value of an option given as "-xVALUE" or "-x VALUE". */
std::string option(int argc, char** argv, char letter) {
    // The first argument whose dash and letter match wins. "-iwlan0" yields the text from its
    // third character, "wlan0"; a bare "-i" takes the next argument, or "" when it is the last.
    for (int i = 1; i < argc; i++)
        if (argv[i][0] == '-' && argv[i][1] == letter)
            return argv[i][2] ? argv[i] + 2 : (i + 1 < argc ? argv[i + 1] : "");
    return "";
}

// The file's presence stands for a running supplicant. Its first line is the interface and its
// second the number of scans done, so writers must keep that order for wpa_cli.
std::string supplicant_state(sim::ToolEnv& env) { return env.path("/.handsim/wpa_supplicant"); }

}  // namespace

// Every check comes before the first write, so a failed load leaves both the module list and wlan0
// as they were.
SIM_TOOL(insmod) {
    if (argc < 2) {
        fprintf(stderr, "usage: insmod FILE [ARGS]\n");
        return 1;
    }
    std::string file = resolve(env, argv[1]);
    if (::access(file.c_str(), R_OK) != 0) {
        fprintf(stderr, "insmod: ERROR: could not load module %s: No such file or directory\n", argv[1]);
        return 1;
    }
    // The stem is the module's identity: /system/lib/modules/vtrxwl.ko is listed as "vtrxwl", and
    // that is what rmmod must be given.
    std::string name = std::filesystem::path(file).stem().string();
    auto mods = loaded(env);
    for (const auto& m : mods)
        if (m == name) {
            fprintf(stderr, "insmod: ERROR: could not insert module %s: File exists\n", argv[1]);
            return 1;
        }
    if (is_wifi_module(name)) {
        if (env.setting("wifi.driver_fail", "0") == "1") {
            fprintf(stderr, "insmod: ERROR: could not insert module %s: Unknown symbol in module\n", argv[1]);
            return 1;
        }
        // Writing this file also creates the wlan0 directory, whose existence is what
        // wpa_supplicant tests.
        write_text(env.path("/sys/class/net/wlan0/address"), env.setting("wifi.mac", "40:45:da:2c:81:07") + "\n");
    }
    mods.push_back(name);
    save_loaded(env, mods);
    return 0;
}

SIM_TOOL(rmmod) {
    if (argc < 2) {
        fprintf(stderr, "usage: rmmod NAME\n");
        return 1;
    }
    std::string name = argv[1];
    auto mods = loaded(env);
    auto it = std::find(mods.begin(), mods.end(), name);
    if (it == mods.end()) {
        fprintf(stderr, "rmmod: ERROR: Module %s is not currently loaded\n", name.c_str());
        return 1;
    }
    if (is_wifi_module(name) && env.setting("wifi.rmmod_fail", "0") == "1") {
        fprintf(stderr, "rmmod: ERROR: Module %s is in use\n", name.c_str());
        return 1;
    }
    mods.erase(it);
    save_loaded(env, mods);
    if (is_wifi_module(name)) {
        // The error code overload keeps remove_all from throwing, so a failed removal does not end
        // the tool before the state file is dealt with.
        std::error_code ec;
        std::filesystem::remove_all(env.path("/sys/class/net/wlan0"), ec);
        ::unlink(supplicant_state(env).c_str());
    }
    return 0;
}

SIM_TOOL(wpa_supplicant) {
    std::string iface = option(argc, argv, 'i'), conf = option(argc, argv, 'c');
    if (iface.empty() || conf.empty()) {
        fprintf(stderr, "wpa_supplicant: wants -iIFACE and -cCONF\n");
        return 255;
    }
    if (::access(env.path("/sys/class/net/" + iface).c_str(), F_OK) != 0) {
        fprintf(stderr, "Could not read interface %s flags: No such device\n", iface.c_str());
        return 255;
    }
    if (::access(resolve(env, conf).c_str(), R_OK) != 0) {
        fprintf(stderr, "Failed to read or parse configuration '%s'.\n", conf.c_str());
        return 255;
    }
    if (env.setting("wifi.supplicant_fail", "0") == "1") {
        fprintf(stderr, "nl80211: Driver does not support authentication/association\n");
        return 255;
    }
    // The scan count starts at 0, so scan_results prints only its headings until a scan has
    // finished. Starting the supplicant again resets the count.
    write_text(supplicant_state(env), iface + "\n0\n");
    return 0;
}

SIM_TOOL(wpa_cli) {
    std::string iface = option(argc, argv, 'i');
    std::string cmd;
    // Arguments that begin with a dash are skipped and the rest are joined by spaces, so "-iwlan0
    // scan" leaves the command "scan".
    for (int i = 1; i < argc; i++)
        if (argv[i][0] != '-') cmd += (cmd.empty() ? "" : " ") + std::string(argv[i]);
    std::istringstream state(read_text(supplicant_state(env)));
    std::string running, scans;
    std::getline(state, running);
    std::getline(state, scans);
    // A missing state file leaves running empty, so no supplicant and a supplicant on another
    // interface give the same error.
    if (running.empty() || running != iface) {
        printf("Failed to connect to non-global ctrl_ifname: %s  error: No such file or directory\n",
               iface.c_str());
        return 255;
    }
    if (cmd == "scan") {
        /* A slow scan; the value is read again every 100 ms, so setting it
         * to 0 ends a wait already under way. */
        for (double waited = 0; waited < atof(env.setting("wifi.scan_delay_s", "0").c_str()); waited += 0.1)
            hw::sleep_ms(100);
        // The count is raised only after the wait, so a scan_results issued meanwhile still sees
        // the old count.
        write_text(supplicant_state(env), running + "\n" + std::to_string(atoi(scans.c_str()) + 1) + "\n");
        printf("OK\n");
        return 0;
    }
    if (cmd == "terminate") {
        ::unlink(supplicant_state(env).c_str());
        printf("OK\n");
        return 0;
    }
    if (cmd == "scan_results") {
        // The custom text is tested before the scan count, so it is printed even when no scan was
        // made.
        std::string custom = env.setting("wifi.scan_results", "");
        if (!custom.empty()) {
            fputs(unescape(custom).c_str(), stdout);
            return 0;
        }
        printf("Selected interface '%s'\n", iface.c_str());
        printf("bssid / frequency / signal level / flags / ssid\n");
        if (atoi(scans.c_str()) == 0) return 0;
        std::string aps = env.setting("wifi.aps", "VTX-Factory,VTX-Guest,Lab-5G");
        std::istringstream in(aps);
        int n = 0;
        for (std::string ssid; std::getline(in, ssid, ',');) {
            n++;
            // Each row is computed from its position, so results repeat from run to run. The first
            // network gets 02:1a:11:11:05:01, 2417 MHz and -47; the second gets 02:1a:11:22:0a:02,
            // 5180 MHz and -54. The masks keep each address part to two hex digits.
            printf("02:1a:11:%02x:%02x:%02x\t%d\t%d\t[WPA2-PSK-CCMP][ESS]\t%s\n", n * 17 & 0xff, n * 5 & 0xff,
                   n & 0xff, n % 2 ? 2412 + 5 * (n % 13) : 5180, -40 - 7 * n, ssid.c_str());
        }
        return 0;
    }
    printf("Unknown command '%s'\n", cmd.c_str());
    return 1;
}

SIM_MODEL(wifi) {
    // Only missing module files are created, so one already in the tree is kept.
    for (const char* m : kWifiModules) {
        std::string ko = std::string("/system/lib/modules/") + m + ".ko";
        if (::access(server.path(ko).c_str(), F_OK) != 0) server.write_file(ko, "\x7f" "ELF simulated module\n");
    }
    // Used at start and again on a setting change. Switching on leaves an existing configuration
    // alone; switching off deletes it, so later switching on writes the default text, not the
    // former contents.
    auto conf = [&server] {
        std::string path = "/system/etc/wifi/wpa_supplicant.conf";
        if (server.scenario().get_bool("wifi.conf", true)) {
            if (::access(server.path(path).c_str(), F_OK) != 0)
                server.write_file(path, "ctrl_interface=/data/misc/wifi/sockets\nupdate_config=1\n");
        } else {
            ::unlink(server.path(path).c_str());
        }
    };
    conf();
    // The listener holds its own copy of the lambda, which refers to the server and so must not
    // outlive it.
    server.on_setting("wifi.conf", [conf](const std::string&) { conf(); });
}
