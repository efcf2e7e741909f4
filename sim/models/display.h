/* display.h -- what the framebuffer and input models share with the viewer.
 *
 * The framebuffer model publishes its screen in a ScreenState that the
 * viewer's HTTP thread reads under the lock; the input models offer key
 * presses and strokes to the verbs and to the viewer. Inside sim/models only.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/models/png_image.h"

namespace sim {

/* The simulated panel: geometry, the framebuffer memory (both pages), the
 * page being displayed. Written on the server thread, read by the viewer. */
struct ScreenState {
    mutable std::mutex lock;
    int width = 0, height = 0;     /* visible pixels */
    int bits_per_pixel = 32;
    size_t line_length = 0;        /* bytes per line */
    uint8_t* mem = nullptr;        /* framebuffer memory, mapped from the shared file */
    size_t mem_len = 0;
    uint32_t yoffset = 0;          /* first displayed line */
    uint64_t pans = 0;             /* pan requests served */
    int tty_mode = 0;              /* console mode from KDSETMODE: 0 text, 1 graphics */

    ~ScreenState();
    /* Copies the displayed page into pixels and describes it in view.
     * Returns the pan count at the time of the copy. */
    uint64_t copy_displayed(std::vector<uint8_t>& pixels, PixelView& view) const;
};

/* Parses "WxHxD" (depth 16 or 32). */
bool parse_screen_size(const std::string& s, int* w, int* h, int* depth);

/* The ScreenState of the running framebuffer model (nullptr before it ran). */
std::shared_ptr<ScreenState> screen_state();

/* Starts the viewer on 127.0.0.1:port (0: any free port) and returns the
 * object that stops it when destroyed; nullptr with err on failure. */
class Viewer {
  public:
    virtual ~Viewer() = default;
    virtual int port() const = 0;   /* the port actually bound */
};
std::unique_ptr<Viewer> start_viewer(Server& server, int port, std::string& err);

/* ---- Input, on the server thread ---------------------------------------------- */

/* What one event device offers; EVIOCGBIT, EVIOCGABS and EVIOCGNAME answer
 * from it. */
struct InputConfig {
    std::string name;                       /* EVIOCGNAME */
    std::vector<int> keys;                  /* EV_KEY codes */
    std::vector<int> rels;                  /* EV_REL codes */
    struct Axis {
        int code, minimum, maximum;
    };
    std::vector<Axis> abs;                  /* EV_ABS codes and ranges */
    uint16_t product = 0;                   /* EVIOCGID product number */
};

/* A served event device. Records go to every reader, one record per read. */
class InputNode {
  public:
    virtual ~InputNode() = default;
    virtual void emit(int type, int code, int value) = 0;
    virtual void sync() = 0;                /* EV_SYN / SYN_REPORT */
    virtual bool gone() const = 0;
};

/* Serves a new event device at the first free /dev/input/eventN and returns
 * that node; the scenario value "input.NAME.gone" makes it vanish (1) and
 * come back (0). Adding a device to the handset is one call:
 *   add_input_device(server, {"input_alsps", {}, {}, {{ABS_DISTANCE, 0, 1}}});
 */
std::string add_input_device(Server& server, InputConfig config);
/* The device served at node, or nullptr. */
InputNode* input_device(Server& server, const std::string& node);
/* One struct input_event as the reader's platform lays it out: seconds and
 * microseconds in the reader's long (16 bytes in all for a program built for
 * the handset's 32-bit ARM, 24 on x86-64), then type, code and value. Every
 * model that sends input events builds its records here, so that each
 * program reads them in its own size. */
std::vector<uint8_t> input_event_record(const Client& reader, int64_t sec, int64_t usec, int type,
                                        int code, int value);

struct Point {
    int x, y;
};

/* The touch panel's accepted area in screen pixels: the display plus the
 * virtual-key strip under it. */
struct TouchArea {
    int width = 0, height = 0;
};
TouchArea touch_area();

/* Press (and hold for repeats auto-repeat records) then release a key on
 * the keypad. "" on success, else why not. */
std::string input_key(Server& server, int code, int repeats = 0);
/* One stroke on the touch panel: down at the first point, moves, up after
 * the last. Points are screen pixels inside touch_area(). */
std::string input_stroke(Server& server, const std::vector<Point>& points);
/* Parses "X,Y" into a point inside touch_area(); false with a message. */
bool parse_point(const std::string& s, Point* p, std::string& err);

}  // namespace sim
