/* evidence.h -- what an operator sees and hears on the simulated handset,
 * read from the simulator's records of its hardware: lights and vibrator
 * writes, the sound path, the modem's loopback commands and the camera.
 *
 * A Mark is taken before a run of items (an automatic test, a rerun, the
 * full phone test), in which each item runs once; each check then looks
 * only at what happened since, and gives "" when the hardware did what the
 * item asked, else what a person would have missed. */
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "tools/operator/session.h"

namespace op {

constexpr const char* kVibratorFile = "/sys/class/timed_output/vibrator/enable";
constexpr const char* kLcdFile = "/sys/class/backlight/vtrx_backlight/brightness";
constexpr const char* kKeyLightFile = "/sys/class/leds/keyboard-backlight/brightness";

/* How far each record went when a run of items began. */
struct Mark {
    size_t vibrator = 0, lcd = 0, key_light = 0, audio = 0, modem = 0, camera_calls = 0;
};

class Evidence {
  public:
    explicit Evidence(Session& s) : s_(s) {}
    Mark mark();

    /* The vibrator was run for ms milliseconds. */
    std::string vibrated(const Mark& m, int ms);
    /* The LCD light went down and came back up; the key light changed. */
    std::string backlight_stepped(const Mark& m, bool key_light);
    /* After every control of route was switched on ("63 1" ...), the
     * sample that plays again and again until the item is answered was
     * heard for a second or more, each playback to its end: none cut
     * short, none silent. */
    std::string tone_played(const Mark& m, const std::vector<int>& route);
    /* The modem was asked for the loopback of mode ("AT+SPVLOOP=1,MODE,"). */
    std::string loopback_on(const Mark& m, int mode);
    /* The FM sound path to the headset was switched on. */
    std::string fm_routed(const Mark& m);
    /* The preview runs and moves on the screen; with flash, the flash was
     * switched on since the mark. */
    std::string camera_moving(const Mark& m, bool flash);

  private:
    std::vector<std::string> lines_of(const std::vector<std::string>& verb);
    Session& s_;
};

}  // namespace op
