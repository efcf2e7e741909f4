/* modem.cpp -- the modem's AT channels "/dev/stty_w1" and "/dev/stty_w4".
 *
 * A scenario-driven AT responder: each command ends at a carriage return (or
 * line feed) and is answered with reply lines and a final "OK", or "ERROR",
 * as the scenario says. Faults per command: answer ERROR, answer with a lone
 * OK, stay silent, or answer late. Everything a channel was sent and every
 * line it answered is appended to DIR/.handsim/modem.log ("chN > CMD",
 * "chN < LINE"); `handsim modem-log --root DIR` prints it, and with
 * `--wait TEXT [--count N]` first waits until N lines contain TEXT. The channel count
 * is published as the property "ro.modem.w.count". The audio loop state set
 * by "AT+SPVLOOP=..." is kept in DIR/.handsim/modem-loopback ("on ARGS" or
 * "off").
 *
 * Scenario values (see docs/hwcheck.md, "Simulated modem"):
 *   modem.count              channels the handset has (ro.modem.w.count), 2
 *   modem.devices            channel devices served, default modem.count;
 *                            raising it later serves the missing ones
 *   modem.version            text answered to AT+CGMR
 *   modem.sim1.state/.pin/.type, modem.sim2.*   the AT+EUICC? fields
 *   modem.battery_calibrated 1: AT+SGMR=0,0,4 reports bit 9 set
 *   modem.gsm_calibrated, modem.gsm_final, modem.wcdma_calibrated,
 *   modem.wcdma_final        1: that record reads "Pass", 0: "Fail"
 *   modem.cali.fail, modem.cali.missing   record names that read Fail /
 *                            are left out ("GSM AFC calibrated,BAND2")
 *   modem.bands              supported WCDMA bands, "1,2,4,5,8"
 *   modem.fault[.chN][.CMD]  normal | error | ok | silent
 *   modem.delay[.chN][.CMD]  milliseconds (handset time) before the answer
 * CMD is the command without "AT+", lower case, with every other character
 * as "_": "sfun_2", "sgmr_0_0_4", "euicc", "cgmr"; the short name (up to
 * '=' or '?': "sfun", "sgmr") matches as well; plain "AT" is "at".
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/hw.h"
#include "sim/device.h"

SIM_SETTING("modem.count", "int 0..2", "2", "AT channel count, published as ro.modem.w.count");
SIM_SETTING("modem.devices", "int 0..2", "", "channel devices actually served (fewer than modem.count: a missing device); unset: modem.count");
SIM_SETTING("modem.version", "text", "VTX_W1_MODEM_V1.0.3", "the answer to AT+CGMR");
SIM_SETTING("modem.sim*.state", "int 0..255", "0", "first field of +EUICC on channel * (1 or 2)");
SIM_SETTING("modem.sim*.pin", "int 0..255", "0", "second field of +EUICC on channel *");
SIM_SETTING("modem.sim*.type", "int 0..255", "1", "third field of +EUICC on channel *");
SIM_SETTING("modem.battery_calibrated", "bool", "1", "AT+SGMR=0,0,4 answers with bit 9 (0x200) set");
SIM_SETTING("modem.gsm_calibrated", "bool", "1", "GSM calibration record reads Pass (0: Fail)");
SIM_SETTING("modem.gsm_final", "bool", "1", "GSM final-test record reads Pass");
SIM_SETTING("modem.wcdma_calibrated", "bool", "1", "WCDMA band calibration records read Pass");
SIM_SETTING("modem.wcdma_final", "bool", "1", "WCDMA final-test record reads Pass");
SIM_SETTING("modem.cali.fail", "text", "", "calibration record names (comma-separated) that read Fail whatever the switches above say");
SIM_SETTING("modem.cali.missing", "text", "", "calibration record names (comma-separated) left out of the records");
SIM_SETTING("modem.bands", "text", "1,2,4,5,8", "WCDMA bands answered as supported by AT+SPFDDBAND=0,n");
SIM_SETTING("modem.fault", "enum normal|error|ok|silent", "normal", "answer of every command: ERROR, a lone OK or nothing");
SIM_SETTING("modem.fault.*", "enum normal|error|ok|silent", "normal", "the same for channel chN and/or one command (modem.fault.ch2.sfun)");
SIM_SETTING("modem.delay", "int 0..3600000", "0", "handset milliseconds before every answer");
SIM_SETTING("modem.delay.*", "int 0..3600000", "0", "the same for channel chN and/or one command");

namespace {

const char* const kChannelNodes[2] = {"/dev/stty_w1", "/dev/stty_w4"};

/* "AT+SGMR=0,0,4" -> full "sgmr_0_0_4", short "sgmr"; "AT" -> "at". */
void command_keys(const std::string& cmd, std::string* full, std::string* shortname) {
    std::string s = cmd;
    if (s.size() >= 2 && toupper((unsigned char)s[0]) == 'A' && toupper((unsigned char)s[1]) == 'T')
        s.erase(0, 2);
    if (!s.empty() && (s[0] == '+' || s[0] == '$' || s[0] == '^')) s.erase(0, 1);
    std::string f, sh;
    bool in_name = true;
    for (char c : s) {
        if (c == '=' || c == '?') in_name = false;
        char l = (char)tolower((unsigned char)c);
        char k = isalnum((unsigned char)l) ? l : '_';
        f += k;
        if (in_name) sh += k;
    }
    while (!f.empty() && f.back() == '_') f.pop_back();
    if (f.empty()) f = "at";
    if (sh.empty()) sh = f;
    *full = f;
    *shortname = sh;
}

/* modem-log's arguments; "" or the usage message. The command line checks
 * them before asking a server, and the verb parses them the same way. */
std::string parse_log_args(const std::vector<std::string>& a, std::string* text, long* count,
                           double* secs) {
    text->clear();
    *count = 1;
    *secs = 30;
    for (size_t i = 0; i < a.size(); i++) {
        bool has = i + 1 < a.size();
        char* end = nullptr;
        if (a[i] == "--wait" && has) {
            *text = a[++i];
        } else if (a[i] == "--count" && has) {
            const std::string& v = a[++i];
            *count = strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || *count < 1) return "modem-log: --count wants N >= 1";
        } else if (a[i] == "--timeout" && has) {
            const std::string& v = a[++i];
            *secs = strtod(v.c_str(), &end);
            if (v.empty() || *end || !(*secs >= 0) || *secs > 86400)
                return "modem-log: --timeout wants SECONDS";
        } else {
            return "modem-log: usage: modem-log [--wait TEXT [--count N] [--timeout S]]";
        }
    }
    return "";
}

std::string check_log_args(const std::vector<std::string>& a) {
    std::string text;
    long count;
    double secs;
    return parse_log_args(a, &text, &count, &secs);
}

class ModemChannel;

/* State shared by the channels: scenario access and the record file. */
struct Modem {
    sim::Server* server = nullptr;

    std::string value(int channel, const char* kind, const std::string& full,
                      const std::string& shortname, const std::string& def) {
        sim::Scenario& sc = server->scenario();
        std::string ch = ".ch" + std::to_string(channel + 1);
        const std::string base = std::string("modem.") + kind;
        for (const std::string& name :
             {base + ch + "." + full, base + ch + "." + shortname, base + ch,
              base + "." + full, base + "." + shortname, base}) {
            if (sc.has(name)) return sc.get(name);
        }
        return def;
    }

    /* A `modem-log --wait TEXT` call still waiting for matching records. */
    struct Waiter {
        std::string text;
        long left;
        std::shared_ptr<sim::VerbCall> call;
        sim::TimerId timer = 0;
    };
    std::vector<std::shared_ptr<Waiter>> waiters;

    void record(int channel, char dir, const std::string& text) {
        std::string line = "ch" + std::to_string(channel + 1) + ' ' + dir + ' ' + text;
        {
            std::ofstream out(server->path("/.handsim/modem.log"), std::ios::app);
            out << line << '\n';
        }
        for (auto it = waiters.begin(); it != waiters.end();) {
            if (line.find((*it)->text) != std::string::npos && --(*it)->left == 0) {
                server->cancel_timer((*it)->timer);
                (*it)->call->reply(0, server->read_file("/.handsim/modem.log"));
                it = waiters.erase(it);
            } else {
                ++it;
            }
        }
    }

    /* modem-log [--wait TEXT [--count N] [--timeout S]]: the record, at once
     * or once N of its lines (default 1) contain TEXT, counting those already
     * there. The time-out (default 30 s) is in real seconds. */
    void log_verb(std::shared_ptr<sim::VerbCall> call) {
        std::string text;
        long count;
        double secs;
        std::string err = parse_log_args(call->args(), &text, &count, &secs);
        if (!err.empty()) return call->reply(2, err + "\n");
        std::string log = server->read_file("/.handsim/modem.log");
        if (text.empty()) return call->reply(0, log);
        long left = count;
        for (size_t p = 0; p < log.size();) {
            size_t e = log.find('\n', p);
            if (e == std::string::npos) e = log.size();
            if (log.substr(p, e - p).find(text) != std::string::npos && --left == 0)
                return call->reply(0, log);
            p = e + 1;
        }
        auto w = std::make_shared<Waiter>();
        w->text = text;
        w->left = left;
        w->call = call;
        w->timer = server->add_real_timeout(secs * 1000, [this, w, secs] {
            for (auto it = waiters.begin(); it != waiters.end(); ++it)
                if (*it == w) {
                    waiters.erase(it);
                    break;
                }
            char msg[96];
            snprintf(msg, sizeof msg, "%g s", secs);
            w->call->reply(1, "modem-log: no line contains '" + w->text + "' often enough after " +
                                  msg + "\n");
        });
        waiters.push_back(w);
    }

    std::string pass_word(const char* name) {
        return server->scenario().get_bool(name, true) ? "Pass" : "Fail";
    }

    /* One "NAME:Pass|Fail" calibration record line, unless the scenario
     * leaves the name out or makes it read Fail. */
    void cali_line(std::vector<std::string>* lines, const std::string& name, const std::string& word) {
        sim::Scenario& sc = server->scenario();
        auto listed = [&](const char* setting) {
            return ("," + sc.get(setting) + ",").find("," + name + ",") != std::string::npos;
        };
        if (listed("modem.cali.missing")) return;
        lines->push_back(name + ":" + (listed("modem.cali.fail") ? "Fail" : word));
    }

    std::vector<int> bands() {
        std::vector<int> out;
        std::string list = server->scenario().get("modem.bands", "1,2,4,5,8");
        for (char* p = list.data(); *p;) {
            char* end;
            long v = strtol(p, &end, 10);
            if (end == p) {
                p++;
                continue;
            }
            out.push_back((int)v);
            p = end;
        }
        return out;
    }

    /* The reply lines of a healthy modem; false for an unknown command. */
    bool answer(int channel, const std::string& cmd, std::vector<std::string>* lines) {
        sim::Scenario& sc = server->scenario();
        std::string full, shortname;
        command_keys(cmd, &full, &shortname);
        if (full == "at" || shortname == "smmswap" || shortname == "sfun") return true;
        if (shortname == "spvloop") {
            /* The audio loop: first value 1 switches it on in the given mode,
             * all zero switches it off. Kept where audio tests can read it. */
            size_t eq = cmd.find('=');
            std::string args = eq == std::string::npos ? "" : cmd.substr(eq + 1);
            bool on = !args.empty() && args[0] == '1';
            server->write_file("/.handsim/modem-loopback", (on ? "on " + args : "off") + "\n");
            return true;
        }
        if (shortname == "cgmr") {
            lines->push_back(sc.get("modem.version", "VTX_W1_MODEM_V1.0.3"));
            return true;
        }
        if (shortname == "euicc") {
            std::string sim = "modem.sim" + std::to_string(channel + 1);
            lines->push_back("+EUICC: " + sc.get(sim + ".state", "0") + "," +
                             sc.get(sim + ".pin", "0") + "," + sc.get(sim + ".type", "1"));
            return true;
        }
        if (full == "sgmr_0_0_4") {
            unsigned flags = sc.get_bool("modem.battery_calibrated", true) ? 0x20bu : 0x00bu;
            char buf[32];
            snprintf(buf, sizeof buf, "+SGMR: 0x%x", flags);
            lines->push_back(buf);
            return true;
        }
        if (full == "sgmr_0_0_3_0") {
            std::string cal = pass_word("modem.gsm_calibrated");
            for (const char* n : {"PCS AGC calibrated", "PCS APC calibrated", "DCS AGC calibrated",
                                  "DCS APC calibrated", "EGSM AGC calibrated",
                                  "EGSM APC calibrated", "850 AGC calibrated",
                                  "850 APC calibrated", "GSM AFC calibrated"})
                cali_line(lines, n, cal);
            std::string fin = pass_word("modem.gsm_final");
            for (const char* n : {"PCS Final Test", "DCS Final Test", "GSM Final Test",
                                  "850 Final Test"})
                cali_line(lines, n, fin);
            return true;
        }
        if (full == "sgmr_0_0_3_1") {
            std::string cal = pass_word("modem.wcdma_calibrated");
            for (int b : bands()) cali_line(lines, "BAND" + std::to_string(b), cal);
            cali_line(lines, "Final Test", pass_word("modem.wcdma_final"));
            return true;
        }
        if (shortname == "spfddband") {
            /* "AT+SPFDDBAND=0,N": offset 16 of "+SPFDDBAND: 0,N,S" is S. */
            int band = 0;
            size_t comma = cmd.rfind(',');
            if (comma != std::string::npos) band = atoi(cmd.c_str() + comma + 1);
            bool supported = false;
            for (int b : bands()) supported = supported || b == band;
            lines->push_back("+SPFDDBAND: 0," + std::to_string(band) + "," +
                             (supported ? "1" : "0"));
            return true;
        }
        return false;
    }
};

class ModemChannel : public sim::Device {
public:
    ModemChannel(std::shared_ptr<Modem> modem, int channel) : modem_(modem), channel_(channel) {}

    /* The Client passed in is a handle; a copy stays usable until closed(). */
    void opened(sim::Client& c) override { clients_.insert_or_assign(c.id(), c); }
    void closed(sim::Client& c) override {
        clients_.erase(c.id());
        pending_.erase(c.id());
    }
    void written(sim::Client& c, const uint8_t* data, size_t size) override {
        std::string& buf = pending_[c.id()];
        buf.append(reinterpret_cast<const char*>(data), size);
        size_t end;
        while ((end = buf.find_first_of("\r\n")) != std::string::npos) {
            std::string cmd = buf.substr(0, end);
            buf.erase(0, end + 1);
            if (!cmd.empty()) command(c.id(), cmd);
        }
    }

private:
    void command(uint64_t client, const std::string& cmd) {
        modem_->record(channel_, '>', cmd);
        std::string full, shortname;
        command_keys(cmd, &full, &shortname);
        std::string fault = modem_->value(channel_, "fault", full, shortname, "normal");
        long long delay = atoll(modem_->value(channel_, "delay", full, shortname, "0").c_str());

        std::vector<std::string> lines;
        if (fault == "silent") return;
        if (fault == "error") {
            lines.push_back("ERROR");
        } else if (fault == "ok") {
            lines.push_back("OK");
        } else if (modem_->answer(channel_, cmd, &lines)) {
            lines.push_back("OK");
        } else {
            lines.assign(1, "ERROR");
        }
        if (delay > 0) {
            modem_->server->add_timeout(delay, [this, client, lines] { send(client, lines); });
        } else {
            send(client, lines);
        }
    }

    /* One record per line, each framed "\r\n...\r\n" as a modem frames them. */
    void send(uint64_t client, const std::vector<std::string>& lines) {
        auto it = clients_.find(client);
        if (it == clients_.end()) return;
        for (const std::string& l : lines) {
            modem_->record(channel_, '<', l);
            std::string framed = "\r\n" + l + "\r\n";
            it->second.send(framed.data(), framed.size());
        }
    }

    std::shared_ptr<Modem> modem_;
    int channel_;
    std::map<uint64_t, sim::Client> clients_;
    std::map<uint64_t, std::string> pending_;
};

}  // namespace

/* The verb's name has a dash, which SIM_VERB_USAGE and SIM_VERB_CHECK cannot
 * spell. */
static ::sim::VerbCheckRegistrar modem_log_check("modem-log", check_log_args);
static ::sim::VerbUsageRegistrar modem_log_usage(
    "modem-log", "modem-log --root DIR [--wait TEXT [--count N] [--timeout S]]  AT commands the "
                 "modem got and its answers (waits for N lines containing TEXT)");

SIM_MODEL(modem) {
    sim::Scenario& sc = server.scenario();
    sc.declare("modem.count", "2");

    auto modem = std::make_shared<Modem>();
    modem->server = &server;

    auto publish_count = [&server] {
        server.write_file("/dev/__properties__/ro.modem.w.count",
                          server.scenario().get("modem.count", "2"));
    };
    publish_count();
    server.on_setting("modem.count", [publish_count](const std::string&) { publish_count(); });

    /* Channel devices appear when modem.devices grows (a modem that comes up
     * late); they are never taken away from a running program. */
    auto serve_devices = [&server, modem] {
        sim::Scenario& s = server.scenario();
        long long devices = s.has("modem.devices") ? s.get_int("modem.devices")
                                                   : s.get_int("modem.count", 2);
        for (int i = 0; i < 2 && i < devices; i++)
            if (!server.device(kChannelNodes[i]))
                server.add_device(kChannelNodes[i], std::make_unique<ModemChannel>(modem, i));
    };
    serve_devices();
    server.on_setting("modem.devices", [serve_devices](const std::string&) { serve_devices(); });

    server.add_verb("modem-log", [modem](std::shared_ptr<sim::VerbCall> call) { modem->log_verb(call); });
}
