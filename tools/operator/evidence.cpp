/* evidence.cpp -- the checks of evidence.h on the simulator's records. */
#include "tools/operator/evidence.h"

#include <stdlib.h>

#include <algorithm>

namespace op {

namespace {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

template <class T>
std::vector<T> after(const std::vector<T>& v, size_t from) {
    return from >= v.size() ? std::vector<T>() : std::vector<T>(v.begin() + static_cast<long>(from), v.end());
}

std::vector<long> numbers(const std::vector<std::string>& lines) {
    std::vector<long> out;
    for (auto& l : lines) out.push_back(strtol(l.c_str(), nullptr, 10));
    return out;
}

/* The "frames K" of the camera verb's first line. */
size_t frames_of(const std::vector<std::string>& lines) {
    return lines.empty() ? 0 : static_cast<size_t>(number_after(lines[0], " frames ", 0));
}

}  // namespace

std::vector<std::string> Evidence::lines_of(const std::vector<std::string>& verb) {
    return split_lines(s_.must(verb));
}

Mark Evidence::mark() {
    Mark m;
    m.vibrator = lines_of({"writes", kVibratorFile}).size();
    m.lcd = lines_of({"writes", kLcdFile}).size();
    m.key_light = lines_of({"writes", kKeyLightFile}).size();
    m.audio = lines_of({"audio-log"}).size();
    m.modem = lines_of({"modem-log"}).size();
    auto camera = lines_of({"camera"});
    m.camera_calls = camera.empty() ? 0 : camera.size() - 1;
    return m;
}

std::string Evidence::vibrated(const Mark& m, int ms) {
    auto w = numbers(after(lines_of({"writes", kVibratorFile}), m.vibrator));
    if (std::find(w.begin(), w.end(), ms) != w.end()) return "";
    if (w.empty()) return "the vibrator never ran (nothing written to its enable file)";
    return "the vibrator ran for " + std::to_string(w.back()) + " ms, not " + std::to_string(ms);
}

std::string Evidence::backlight_stepped(const Mark& m, bool key_light) {
    auto lcd = numbers(after(lines_of({"writes", kLcdFile}), m.lcd));
    if (lcd.empty()) return "the screen's backlight never changed (nothing written to its brightness file)";
    long top = lcd.back();
    if (top <= 0 || *std::min_element(lcd.begin(), lcd.end()) >= top)
        return "the screen's backlight did not go down and back up";
    if (key_light) {
        auto key = numbers(after(lines_of({"writes", kKeyLightFile}), m.key_light));
        if (key.empty()) return "the key light never changed (nothing written to its brightness file)";
        if (*std::min_element(key.begin(), key.end()) == *std::max_element(key.begin(), key.end()))
            return "the key light stayed at one level";
    }
    return "";
}

namespace {
bool switched_on(const std::string& l, int ctl) {
    return l.rfind("tinymix ", 0) == 0 && !contains(l, "refused") && l.size() > 2 &&
           l.compare(l.size() - 2, 2, " 1") == 0 && contains(l, " " + std::to_string(ctl) + " 1");
}

/* One ended playback of the history: "tinyplay FILE -D N played LENms" or
 * "... cut RAN/LENms", with " silent" last when no route was on. */
struct Playback {
    bool cut = false, silent = false;
    long ran_ms = 0, len_ms = 0;
};
bool playback_of(const std::string& l, Playback* p) {
    if (l.rfind("tinyplay ", 0) != 0) return false;
    p->silent = l.size() >= 7 && l.compare(l.size() - 7, 7, " silent") == 0;
    size_t at = l.rfind(" played ");
    if (at != std::string::npos) {
        p->cut = false;
        p->ran_ms = p->len_ms = strtol(l.c_str() + at + 8, nullptr, 10);
        return true;
    }
    at = l.rfind(" cut ");
    if (at == std::string::npos) return false;
    char* slash = nullptr;
    p->cut = true;
    p->ran_ms = strtol(l.c_str() + at + 5, &slash, 10);
    p->len_ms = *slash == '/' ? strtol(slash + 1, nullptr, 10) : 0;
    return true;
}

/* A person listens this long before judging a tone that plays again and
 * again until the item is answered. */
constexpr long kListenMs = 1000;
}  // namespace

std::string Evidence::tone_played(const Mark& m, const std::vector<int>& route) {
    std::string why;
    /* Enough looks to hear kListenMs of the shortest sample, and a few more
     * for playbacks that end before the route is complete. */
    for (int look = 0; look < 8; look++) {
        auto all = lines_of({"audio-log"});
        auto log = after(all, m.audio);
        /* Each control of the route switched on, then the playbacks that
         * ended since: every one played to its end and was heard, for
         * kListenMs in all. */
        std::vector<bool> seen(route.size(), false);
        size_t on = 0;
        long heard_ms = 0;
        std::string broken;
        for (auto& l : log) {
            for (size_t i = 0; i < route.size(); i++)
                if (!seen[i] && switched_on(l, route[i])) seen[i] = true, on++;
            Playback p;
            if (on < route.size() || !playback_of(l, &p) || !broken.empty()) continue;
            if (p.cut)
                broken = "the tone was cut short (it played " + std::to_string(p.ran_ms) + " of its " +
                         std::to_string(p.len_ms) + " ms)";
            else if (p.silent)
                broken = "the tone played with no output route on (nothing to hear)";
            else
                heard_ms += p.ran_ms;
        }
        if (!broken.empty()) return broken;
        if (on < route.size()) {
            std::string missing;
            for (size_t i = 0; i < route.size(); i++)
                if (!seen[i]) missing += (missing.empty() ? "" : ", ") + std::to_string(route[i]);
            why = "the sound route was never switched on (mixer control " + missing + ")";
        } else if (heard_ms == 0) {
            why = "no tone was played on the route";
        } else if (heard_ms < kListenMs) {
            why = "the tone played only " + std::to_string(heard_ms) + " ms, not the " + std::to_string(kListenMs) +
                  " ms a person listens for";
        } else {
            return "";
        }
        /* The item may be starting its sound or still playing it: listen for
         * the next playback to end. */
        int total = 0;
        for (auto& l : all) total += l.rfind("tinyplay ", 0) == 0;
        std::string out;
        if (s_.verb({"audio-log", "--wait", "tinyplay ", "--count", std::to_string(total + 1), "--timeout", "5"},
                    &out, 15000) != 0)
            break;
    }
    return why;
}

std::string Evidence::loopback_on(const Mark& m, int mode) {
    auto log = lines_of({"modem-log"});
    std::string cmd = "AT+SPVLOOP=1," + std::to_string(mode) + ",";
    size_t before = 0;
    for (size_t i = 0; i < log.size(); i++)
        if (contains(log[i], cmd)) {
            if (i >= m.modem) return "";
            before++;
        }
    /* The program may have logged its request just before the modem got it. */
    std::string out;
    if (s_.verb({"modem-log", "--wait", cmd, "--count", std::to_string(before + 1), "--timeout", "3"}, &out, 13000) == 0)
        return "";
    return "the modem was never asked for the loopback (" + cmd + "...)";
}

std::string Evidence::fm_routed(const Mark& m) {
    const int route[] = {69, 72, 79, 91, 98};
    std::string why;
    for (int look = 0; look < 2; look++) {
        auto all = lines_of({"audio-log"});
        auto log = after(all, m.audio);
        why.clear();
        for (int ctl : route) {
            bool on = false;
            for (auto& l : log) on = on || switched_on(l, ctl);
            if (!on) {
                why = "the radio's sound route was never switched on (mixer control " + std::to_string(ctl) + ")";
                break;
            }
        }
        if (why.empty() || look) break;
        /* The item logs what it heard before its sound path is switched:
         * listen for the last control of the route. */
        int total = 0;
        for (auto& l : all) total += switched_on(l, route[4]);
        std::string out;
        s_.verb({"audio-log", "--wait", " 98 1", "--count", std::to_string(total + 1), "--timeout", "5"}, &out, 15000);
    }
    return why;
}

std::string Evidence::camera_moving(const Mark& m, bool flash) {
    auto state = lines_of({"camera"});
    if (state.empty() || !contains(state[0], "preview on")) return "no camera preview on the screen";
    /* A person looks a moment: the picture must move meanwhile (two more
     * frames, drawn 25 a second while the preview runs). */
    std::string out;
    if (s_.verb({"camera", "--wait-frames", std::to_string(frames_of(state) + 2), "--timeout", "3"}, &out, 13000) != 0)
        return "the camera preview does not move";
    state = split_lines(out);
    if (flash) {
        /* Asked for since the mark, and alight now ("flash V" of the state:
         * -1 never set, 0 off). */
        bool asked = false;
        for (size_t i = 1 + m.camera_calls; i < state.size(); i++)
            if (state[i].rfind("flash ", 0) == 0 && strtol(state[i].c_str() + 6, nullptr, 10) > 0) asked = true;
        if (!asked || number_after(state[0], " flash ", 0) <= 0) return "the flash was never switched on";
    }
    return "";
}

}  // namespace op
