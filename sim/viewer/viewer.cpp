/* viewer.cpp -- `handsim serve --http PORT`: the handset's screen in a browser.
 *
 * A cpp-httplib server on 127.0.0.1 only, on its own thread:
 *   GET  /            the page (viewer_page.h)
 *   GET  /screen.png  the framebuffer page being displayed
 *   GET  /state       {"frame", "status", "power", "touch_keys", "log"}; frame
 *                     changes whenever the displayed picture does
 *   POST /key?code=N            press and release key N
 *   POST /touch?points=X,Y;X,Y  one stroke, screen pixels
 *   POST /restart               power on again after a power-off (`handsim restart`)
 * POSTs must carry the header "X-Handsim: 1" (the page sends it), which a
 * page from another site cannot add without the browser asking first, so
 * other sites cannot press keys here; and every request must name 127.0.0.1
 * or localhost as its Host, so a site cannot reach the viewer by pointing
 * its own name at this machine.
 *
 * Key presses and strokes run on the server thread: the HTTP thread queues
 * them, wakes the loop through an eventfd it watches, and waits for the
 * answer. The viewer is owned by the framebuffer model and stopped before
 * the screen memory goes away. Writes DIR/.handsim/http-port with the port.
 */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include <httplib.h>

#include "sim/device.h"
#include "sim/handsim.h"
#include "sim/models/display.h"
#include "sim/models/png_image.h"
#include "sim/viewer/viewer_page.h"

namespace sim {

namespace {

constexpr size_t kLogLines = 12;

/* Last Android log lines, shared with the server's log observer. */
struct LogRing {
    std::mutex lock;
    std::deque<std::string> lines;
};

/* Valid UTF-8 as it stands, anything else as U+FFFD, JSON-escaped. */
std::string json_string(const std::string& s) {
    std::string o = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                o += '\\';
                o += (char)c;
            } else if (c < 0x20) {
                char b[8];
                snprintf(b, sizeof b, "\\u%04x", c);
                o += b;
            } else {
                o += (char)c;
            }
            i++;
            continue;
        }
        size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        bool ok = n && i + n <= s.size();
        for (size_t k = 1; ok && k < n; k++) ok = ((unsigned char)s[i + k] & 0xc0) == 0x80;
        if (ok) {
            o.append(s, i, n);
            i += n;
        } else {
            o += "\xef\xbf\xbd";
            i++;
        }
    }
    return o + "\"";
}

uint64_t fnv1a(const std::vector<uint8_t>& d) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : d) h = (h ^ b) * 1099511628211ull;
    return h;
}

char prio_letter(int prio) {
    static const char letters[] = "??VDIWEFS";
    return prio >= 0 && prio < 9 ? letters[prio] : '?';
}

class HttpViewer : public Viewer {
  public:
    HttpViewer(Server& server) : server_(server), log_(std::make_shared<LogRing>()) {}

    ~HttpViewer() override {
        http_.stop();
        if (thread_.joinable()) thread_.join();
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    int port() const override { return port_; }

    bool start(int port, std::string& err) {
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) {
            err = std::string("eventfd: ") + strerror(errno);
            return false;
        }
        server_.watch_fd(wake_fd_, POLLIN, [this](short) { run_actions(); });
        auto ring = log_;
        server_.on_log([ring](const Server::LogRecord& r) {
            char head[64];
            snprintf(head, sizeof head, "%c/%s(%5d): ", prio_letter(r.prio), r.tag.c_str(), r.pid);
            std::string line = head + r.text;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            std::lock_guard<std::mutex> g(ring->lock);
            ring->lines.push_back(line);
            if (ring->lines.size() > kLogLines) ring->lines.pop_front();
        });
        routes();
        /* SO_REUSEADDR so that a restarted viewer gets its port back at once,
         * but not the library's default SO_REUSEPORT, with which a second
         * viewer would silently share the port with the first. */
        http_.set_socket_options([](int sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        port_ = port ? (http_.bind_to_port("127.0.0.1", port) ? port : -1)
                     : http_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            err = "cannot listen on 127.0.0.1:" + std::to_string(port) + " (" + strerror(errno) +
                  "); is another viewer running?";
            return false;
        }
        thread_ = std::thread([this] { http_.listen_after_bind(); });
        server_.write_file("/.handsim/http-port", std::to_string(port_) + "\n");
        fprintf(stderr, "handsim: viewer on http://127.0.0.1:%d/\n", port_);
        return true;
    }

  private:
    using Action = std::function<std::string()>;
    struct Pending {
        Action fn;
        std::promise<std::string> done;
    };

    /* Runs fn on the server thread and returns its answer; a server that no
     * longer runs its loop answers "handsim is stopping". */
    std::string on_server(Action fn) {
        auto p = std::make_shared<Pending>();
        p->fn = std::move(fn);
        std::future<std::string> f = p->done.get_future();
        {
            std::lock_guard<std::mutex> g(lock_);
            queue_.push_back(p);
        }
        uint64_t one = 1;
        if (::write(wake_fd_, &one, sizeof one) < 0) return "handsim is stopping";
        if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            return "handsim is not answering";
        return f.get();
    }

    void run_actions() {
        uint64_t n;
        while (::read(wake_fd_, &n, sizeof n) > 0) {
        }
        std::deque<std::shared_ptr<Pending>> q;
        {
            std::lock_guard<std::mutex> g(lock_);
            q.swap(queue_);
        }
        for (auto& p : q) p->done.set_value(p->fn());
    }

    static bool posted_by_page(const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("X-Handsim") == "1") return true;
        res.status = 403;
        res.set_content("POST with the header X-Handsim: 1\n", "text/plain");
        return false;
    }

    static void answer(httplib::Response& res, const std::string& err, int bad_status) {
        res.status = err.empty() ? 200 : bad_status;
        res.set_content(err.empty() ? "ok\n" : err + "\n", "text/plain");
    }

    /* Only requests addressed to this machine by name or loopback address:
     * a site whose name was made to point at 127.0.0.1 (DNS rebinding) gets
     * 403 instead of the screen and the keys. */
    static bool local_host(const std::string& host_header) {
        std::string h = host_header;
        if (!h.empty() && h[0] == '[') {
            size_t close = h.find(']');
            h = close == std::string::npos ? h : h.substr(0, close + 1);
        } else {
            h = h.substr(0, h.find(':'));
        }
        return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
    }

    void routes() {
        http_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
            if (local_host(req.get_header_value("Host"))) return httplib::Server::HandlerResponse::Unhandled;
            res.status = 403;
            res.set_content("the viewer answers requests for 127.0.0.1 or localhost only\n",
                            "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        });
        http_.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kViewerPage, "text/html; charset=utf-8");
        });
        http_.Get("/screen.png", [](const httplib::Request&, httplib::Response& res) {
            auto st = screen_state();
            std::vector<uint8_t> pixels, png;
            PixelView v;
            std::string err;
            if (!st) {
                res.status = 503;
                res.set_content("no framebuffer\n", "text/plain");
                return;
            }
            st->copy_displayed(pixels, v);
            if (!encode_png(v, png, err)) {
                res.status = 500;
                res.set_content(err + "\n", "text/plain");
                return;
            }
            res.set_header("Cache-Control", "no-store");
            res.set_content(std::string(png.begin(), png.end()), "image/png");
        });
        http_.Get("/state", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(state_json(), "application/json");
        });
        http_.Post("/key", [this](const httplib::Request& req, httplib::Response& res) {
            if (!posted_by_page(req, res)) return;
            std::string s = req.get_param_value("code");
            char* end = nullptr;
            long code = strtol(s.c_str(), &end, 10);
            if (s.empty() || *end || code < 1 || code > 767)
                return answer(res, "bad key code '" + s + "'", 400);
            answer(res, on_server([this, code] { return input_key(server_, (int)code); }), 409);
        });
        http_.Post("/restart", [this](const httplib::Request& req, httplib::Response& res) {
            if (!posted_by_page(req, res)) return;
            answer(res, on_server([this] {
                       return power_restart(server_) ? std::string()
                                                     : std::string("the handset is not powered off");
                   }),
                   409);
        });
        http_.Post("/touch", [this](const httplib::Request& req, httplib::Response& res) {
            if (!posted_by_page(req, res)) return;
            std::string pts = req.get_param_value("points");
            std::string err = on_server([this, pts] {
                std::vector<Point> points;
                size_t start = 0;
                while (start <= pts.size()) {
                    size_t semi = pts.find(';', start);
                    std::string one = pts.substr(start, semi == std::string::npos ? semi : semi - start);
                    Point p;
                    std::string e;
                    if (!parse_point(one, &p, e)) return e;
                    points.push_back(p);
                    if (points.size() > 1000) return std::string("too many points");
                    if (semi == std::string::npos) break;
                    start = semi + 1;
                }
                return input_stroke(server_, points);
            });
            answer(res, err, err.rfind("bad point", 0) == 0 ? 400 : 409);
        });
    }

    /* The virtual keys of the touch panel, from the board file the input
     * model writes: [{"code":158,"x":80,"y":894,"w":160,"h":80},...]. */
    std::string touch_keys_json() const {
        std::string text = server_.read_file("/sys/board_properties/virtualkeys.input_tp");
        std::vector<long> tok;
        std::string o = "[";
        size_t start = 0;
        bool ok = true;
        while (start < text.size()) {
            size_t colon = text.find_first_of(":\n", start);
            std::string t = text.substr(start, colon == std::string::npos ? colon : colon - start);
            start = colon == std::string::npos ? text.size() : colon + 1;
            if (t.empty()) continue;
            char* end = nullptr;
            long v = strtol(t.c_str(), &end, 0);
            ok = ok && !*end;
            tok.push_back(v);
        }
        for (size_t i = 0; ok && i + 6 <= tok.size(); i += 6) {
            if (tok[i] != 1) continue;
            char b[128];
            snprintf(b, sizeof b, "%s{\"code\":%ld,\"x\":%ld,\"y\":%ld,\"w\":%ld,\"h\":%ld}",
                     o.size() > 1 ? "," : "", tok[i + 1], tok[i + 2], tok[i + 3], tok[i + 4],
                     tok[i + 5]);
            o += b;
        }
        return o + "]";
    }

    std::string state_json() {
        auto st = screen_state();
        std::string frame = "none", status = "no framebuffer";
        if (st) {
            std::vector<uint8_t> pixels;
            PixelView v;
            uint64_t pans = st->copy_displayed(pixels, v);
            char b[200];
            snprintf(b, sizeof b, "%llu-%016llx", (unsigned long long)pans,
                     (unsigned long long)fnv1a(pixels));
            frame = b;
            int mode;
            uint32_t yoff;
            {
                std::lock_guard<std::mutex> g(st->lock);
                mode = st->tty_mode;
                yoff = st->yoffset;
            }
            snprintf(b, sizeof b, "%dx%d, %d bits, page %u shown, %llu flips, console in %s mode",
                     st->width, st->height, st->bits_per_pixel,
                     st->height ? yoff / (unsigned)st->height : 0, (unsigned long long)pans,
                     mode == 1 ? "graphics" : "text");
            status = b;
        }
        /* After a power-off the last picture stays in the frame memory: say
         * so instead of showing it as a live handset. */
        std::string off = powered_off(server_);
        if (!off.empty()) status = "powered off (" + off + "); Restart starts the program again";
        std::string o = "{\"frame\":" + json_string(frame) + ",\"status\":" + json_string(status) +
                        ",\"power\":" + json_string(off.empty() ? "on" : "off") +
                        ",\"touch_keys\":" + touch_keys_json() + ",\"log\":[";
        {
            std::lock_guard<std::mutex> g(log_->lock);
            for (size_t i = 0; i < log_->lines.size(); i++)
                o += (i ? "," : "") + json_string(log_->lines[i]);
        }
        return o + "]}";
    }

    Server& server_;
    httplib::Server http_;
    std::thread thread_;
    int port_ = -1;
    int wake_fd_ = -1;
    std::mutex lock_;
    std::deque<std::shared_ptr<Pending>> queue_;
    std::shared_ptr<LogRing> log_;
};

}  // namespace

std::unique_ptr<Viewer> start_viewer(Server& server, int port, std::string& err) {
    auto v = std::make_unique<HttpViewer>(server);
    if (!v->start(port, err)) return nullptr;
    return v;
}

}  // namespace sim
