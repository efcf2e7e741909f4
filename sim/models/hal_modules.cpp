/* hal_modules.cpp -- the hardware modules of the simulated handset (GPS
 * engine, Bluetooth stack) and the files that go with them.
 *
 * The modules themselves are shared libraries built from sim/hal/ into
 * lib/hw/ beside handsim's bin/ (or HANDSIM_LIB_DIR/hw/, sim/libdir.h, for
 * programs of another build); serve copies every one of them into the
 * tree's /system/lib/hw/, where programs load them with the module seam.
 * They run inside the program that loads them and read the scenario values
 * below from DIR/.handsim/scenario at each use, so changes while running
 * take effect. This model also writes the configuration files the GPS and
 * Bluetooth items copy or pass on, and the handset's Bluetooth address file. */
#include "sim/device.h"
#include "sim/libdir.h"
#include "sim/settings.h"

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string check_devices(const std::string& v) {
    size_t pos = 0;
    while (pos < v.size()) {
        size_t end = v.find(';', pos);
        if (end == std::string::npos) end = v.size();
        std::string item = v.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty()) continue;
        bool ok = item.size() >= 17 && (item.size() == 17 || item[17] == '=');
        for (size_t i = 0; ok && i < 17; i++)
            ok = i % 3 == 2 ? item[i] == ':' : isxdigit(static_cast<unsigned char>(item[i])) != 0;
        if (!ok) return "each device is AA:BB:CC:DD:EE:FF or AA:BB:CC:DD:EE:FF=NAME, ';' between";
    }
    return "";
}

std::string check_mac(const std::string& v) {
    return v.size() <= 17 && v.find('\n') == std::string::npos ? "" : "at most 17 characters";
}

}  // namespace

SIM_SETTING("gps.satellites", "int 0..32", "1",
            "satellites each report of the GPS engine lists (read every second)");
SIM_SETTING("gps.snr", "real 0..99", "35", "signal-to-noise ratio of the first satellite (each next one 1 less)");
SIM_SETTING("gps.fault", "enum none|no_interface|init", "none",
            "GPS engine fault: no interface from the device, or init fails");
SIM_SETTING("bt.devices", "text", "40:45:DA:10:20:30=Vantorix-Tester",
            "devices a Bluetooth discovery finds, in order: ADDR or ADDR=NAME (no '=': no name), ';' between",
            check_devices);
SIM_SETTING("bt.discovery_s", "real 0..120", "10",
            "seconds a discovery goes on after its last device unless cancelled");
SIM_SETTING("bt.fault", "enum none|load|init|enable|silent|hang", "none",
            "Bluetooth stack fault: the device does not open, init or enable fails, enable never reports, "
            "or enable never returns (deaf to signals)");
SIM_SETTING("bt.mac", "text", "40:45:DA:00:12:34",
            "address in /data/misc/bluedroid/btmac.txt (empty: no file)", check_mac);

namespace {

/* Copies into the tree through a temporary name, so that a program that
 * has the old library mapped keeps it intact. */
void install_module(sim::Server& server, const std::string& from, const std::string& name) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string to = server.path("/system/lib/hw/" + name);
    std::string tmp = to + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << bytes.str();
        if (!out) return;
    }
    ::chmod(tmp.c_str(), 0755);
    ::rename(tmp.c_str(), to.c_str());
}

void write_mac_file(sim::Server& server) {
    std::string mac = server.scenario().get("bt.mac");
    if (mac.empty())
        ::unlink(server.path("/data/misc/bluedroid/btmac.txt").c_str());
    else
        server.write_file("/data/misc/bluedroid/btmac.txt", mac + "\n");
}

}  // namespace

SIM_MODEL(hal_modules) {
    auto& sc = server.scenario();
    sc.declare("gps.satellites", "1");
    sc.declare("gps.snr", "35");
    sc.declare("gps.fault", "none");
    sc.declare("bt.devices", "40:45:DA:10:20:30=Vantorix-Tester");
    sc.declare("bt.discovery_s", "10");
    sc.declare("bt.fault", "none");
    sc.declare("bt.mac", "40:45:DA:00:12:34");

    std::string dir = sim::library_dir() + "/hw";
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0)
                install_module(server, dir + "/" + name, name);
        }
        closedir(d);
    }

    auto file_default = [&server](const char* abs, const std::string& text) {
        if (::access(server.path(abs).c_str(), F_OK) != 0) server.write_file(abs, text);
    };
    file_default("/system/etc/gpsconfig.xml",
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                 "<glgps>\n  <hal acPortName=\"/dev/ttyS3\" lBaudRate=\"921600\"/>\n"
                 "  <job id=\"Factory_High_SNR\"/>\n</glgps>\n");
    /* The stack's shipped configuration: the item copies it over the one in
     * /data/misc/bluedroid (which the wcn model writes the same way). */
    file_default("/system/etc/bluetooth/bt_stack.conf",
                 "# Bluetooth stack configuration\nTraceConf=true\nTRC_BTM=2\nTRC_HCI=2\n"
                 "TRC_L2CAP=2\nBtSnoopLogOutput=false\nBtSnoopFileName=/sdcard/btsnoop_hci.log\n"
                 "BtSnoopSaveLog=false\n");
    file_default("/system/etc/bluetooth/bt_vendor.conf", "UartPort = /dev/ttyS0\nFwPatchFilePath = /system/vendor/firmware/\n");
    file_default("/system/etc/bluetooth/bt_did.conf", "vendorId = 0x000F\nproductId = 0x1200\n");
    ::mkdir(server.path("/data/gps").c_str(), 0777);
    ::mkdir(server.path("/data/gps/log").c_str(), 0777);
    write_mac_file(server);
    server.on_setting("bt.mac", [&server](const std::string&) { write_mac_file(server); });
}
