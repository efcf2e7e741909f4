/* viewer.cpp -- `handsim serve --http PORT`: the handset's screen in a browser.
 *
 * A cpp-httplib server on 127.0.0.1 only, on its own thread:
 *   GET  /            the page (viewer_page.h)
 *   GET  /screen.png  the framebuffer page being displayed
 *   GET  /state       {"frame", "status", "power", "touch_keys", "log"}; frame
 *                     changes whenever the displayed picture does
 *   GET  /log?after=N the Android log records numbered above N (feeds.h)
 *   GET  /mag         magd's last orientation record and the true attitude
 *   POST /key?code=N            press and release key N
 *   POST /touch?points=X,Y;X,Y  one stroke, screen pixels
 *   POST /restart               power on again after a power-off (`handsim restart`)
 * Every request must carry the viewer's token, made afresh for each serve
 * and written to DIR/.handsim/viewer-token (mode 0600, readable by the
 * user who runs handsim only): as ?token=TOKEN (the URL `make run` prints),
 * which also sets a cookie for the page's own requests, or as that cookie.
 * Without it every request (page, screen, feeds, keys) gets 403, so another
 * local user cannot see the screen or press keys.
 * A body above 64 KiB is refused (413) before a byte of it is read, a
 * chunked body (411) likewise, and the connection is closed; no request may
 * make the server read more than its head and such a body, reads time out
 * after a second without data, and 64 workers serve connections.
 * POSTs must carry the header "X-Handsim: 1" (the page sends it), which a
 * page from another site cannot add without the browser asking first, so
 * other sites cannot press keys here; and every request must carry exactly
 * one Host header naming 127.0.0.1, localhost or [::1] (an optional :PORT),
 * so a site cannot reach the viewer by pointing
 * its own name at this machine.
 *
 * Key presses and strokes run on the server thread: the HTTP thread queues
 * them, wakes the loop through an eventfd it watches, and waits for the
 * answer. The viewer is owned by the framebuffer model and stopped before
 * the screen memory goes away. Writes DIR/.handsim/http-port with the port.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include <httplib.h>

#include "sim/device.h"
#include "sim/handsim.h"
#include "sim/models/display.h"
#include "sim/models/png_image.h"
#include "sim/viewer/feeds.h"
#include "sim/viewer/viewer_page.h"

namespace sim {

namespace {

constexpr size_t kLogLines = 12;
/* No request of the viewer carries a body worth more than this. */
constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kWorkers = 64;
/* Records the log tail keeps for GET /log, and the most one answer carries. */
constexpr size_t kTailRecords = 5000;
constexpr size_t kTailAnswer = 500;

/* A request's head (request line and headers) is never longer than this. */
constexpr size_t kMaxHead = 16 * 1024;
constexpr const char* kTokenFile = "/.handsim/viewer-token";

/* What the pre-routing check decided about the connection it runs on. */
struct Connection {
    bool close = false;   /* answer, then close without reading the rest */
};
thread_local Connection* t_connection = nullptr;

/* A socket stream with a budget: one request may make the server read at
 * most its head and the largest body accepted. A request line without an
 * end, endless headers or a body that lies about its length end the
 * connection instead of growing the server's memory. */
class BoundedStream : public httplib::Stream {
  public:
    BoundedStream(int sock, int read_ms, int write_ms) : sock_(sock), read_ms_(read_ms), write_ms_(write_ms) {}
    void next_request() { used_ = 0; }
    /* Bytes already read from the socket and not yet taken (a pipelined request). */
    bool buffered() const { return pos_ < len_; }
    bool over_budget() const { return used_ > kMaxHead + kMaxBody; }

    bool is_readable() const override { return pos_ < len_ || wait(POLLIN, read_ms_); }
    bool is_writable() const override { return wait(POLLOUT, write_ms_); }
    ssize_t read(char* ptr, size_t size) override {
        if (over_budget()) return -1;
        if (pos_ == len_) {
            if (!wait(POLLIN, read_ms_)) return -1;
            ssize_t n;
            do {
                n = ::recv(sock_, buf_, sizeof buf_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
        size_t n = std::min(size, len_ - pos_);
        memcpy(ptr, buf_ + pos_, n);
        pos_ += n;
        used_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!wait(POLLOUT, write_ms_)) return -1;
        ssize_t n;
        do {
            n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return sock_; }

  private:
    bool wait(short events, int ms) const {
        struct pollfd p = {sock_, events, 0};
        int r;
        do {
            r = ::poll(&p, 1, ms);
        } while (r < 0 && errno == EINTR);
        return r > 0 && (p.revents & events);
    }
    void address(bool peer, std::string& ip, int& port) const {
        struct sockaddr_storage a;
        socklen_t len = sizeof a;
        int r = peer ? getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len)
                     : getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
        char host[64] = "";
        if (r == 0 && a.ss_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&a);
            inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
            port = ntohs(in->sin_port);
        }
        ip = host;
    }

    int sock_;
    int read_ms_, write_ms_;
    char buf_[4096];
    size_t pos_ = 0, len_ = 0;
    size_t used_ = 0;
};

/* The library's server with its own connection loop: the same keep-alive
 * rules, the bounded stream above, and a connection that the pre-routing
 * check refused is closed at once, its body unread (the library would read
 * what follows as the next request). */
class ViewerHttpServer : public httplib::Server {
  private:
    bool process_and_close_socket(socket_t sock) override {
        const int read_ms = static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
        const int write_ms = static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
        BoundedStream strm(sock, read_ms, write_ms);
        Connection conn;
        t_connection = &conn;
        bool ret = false;
        for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; count--) {
            struct pollfd p = {sock, POLLIN, 0};
            if (!strm.buffered() && ::poll(&p, 1, static_cast<int>(keep_alive_timeout_sec_ * 1000)) <= 0) break;
            strm.next_request();
            bool connection_closed = false;
            ret = process_request(strm, count == 1, connection_closed, nullptr);
            if (!ret || connection_closed || conn.close || strm.over_budget()) break;
        }
        t_connection = nullptr;
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ret;
    }
};

/* True when a and b are equal, in a time that depends on their lengths
 * only, not on where they first differ. */
bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

/* The value of cookie name in a Cookie header, "" without it. */
std::string cookie_value(const std::string& header, const std::string& name) {
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        size_t b = header.find_first_not_of(' ', at);
        if (b != std::string::npos && b < end && header.compare(b, name.size() + 1, name + "=") == 0)
            return header.substr(b + name.size() + 1, end - b - name.size() - 1);
        at = end + 1;
    }
    return "";
}

/* 32 random bytes as hex; "" when the kernel gives none. */
std::string new_token() {
    unsigned char raw[32];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        got += static_cast<size_t>(n);
    }
    std::string hex;
    for (unsigned char c : raw) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

/* Writes text to a new file path of mode 0600: a temporary name made
 * exclusively (never through a link), then renamed over path. */
bool write_private(const std::string& path, const std::string& text, std::string& err) {
    std::string tmp = path + ".new." + std::to_string(getpid());
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = tmp + ": " + strerror(errno);
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == (ssize_t)text.size();
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        err = path + ": " + strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

/* Last Android log lines, shared with the server's log observer. */
struct LogRing {
    std::mutex lock;
    std::deque<std::string> lines;
};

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
    HttpViewer(Server& server)
        : server_(server), log_(std::make_shared<LogRing>()),
          tail_(std::make_shared<LogTail>(kTailRecords)) {}

    ~HttpViewer() override {
        http_.stop();
        if (thread_.joinable()) thread_.join();
        if (wake_fd_ >= 0) ::close(wake_fd_);
        if (!token_.empty()) ::unlink(server_.path(kTokenFile).c_str());
    }

    int port() const override { return port_; }

    bool start(int port, std::string& err) {
        token_ = new_token();
        if (token_.empty()) {
            err = std::string("getrandom: ") + strerror(errno);
            return false;
        }
        if (!write_private(server_.path(kTokenFile), token_ + "\n", err)) {
            token_.clear();
            return false;
        }
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) {
            err = std::string("eventfd: ") + strerror(errno);
            return false;
        }
        server_.watch_fd(wake_fd_, POLLIN, [this](short) { run_actions(); });
        auto ring = log_;
        auto tail = tail_;
        server_.on_log([ring, tail](const Server::LogRecord& r) {
            tail->add(r);
            char head[64];
            snprintf(head, sizeof head, "%c/%s(%5d): ", prio_letter(r.prio), r.tag.c_str(), r.pid);
            std::string line = head + r.text;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            std::lock_guard<std::mutex> g(ring->lock);
            ring->lines.push_back(line);
            if (ring->lines.size() > kLogLines) ring->lines.pop_front();
        });
        routes();
        /* A browser viewer meets few clients, but a stuck or hostile one
         * must not starve it: enough workers that a few dozen slow
         * connections leave the rest free, reads that give up after a
         * second without a byte, a bounded keep-alive, bounded bodies. */
        http_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
        http_.set_read_timeout(1, 0);
        http_.set_write_timeout(2, 0);
        http_.set_keep_alive_timeout(2);
        http_.set_keep_alive_max_count(100);
        http_.set_payload_max_length(kMaxBody);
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
        cookie_ = "handsim_token_" + std::to_string(port_);
        /* The token itself stays out of the messages (they often go to a
         * log file others can read): the address names where it is. */
        fprintf(stderr, "handsim: viewer on http://127.0.0.1:%d/?token=TOKEN, TOKEN in %s\n", port_,
                server_.path(kTokenFile).c_str());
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
        std::string port;
        if (!h.empty() && h[0] == '[') {
            size_t close = h.find(']');
            if (close == std::string::npos) return false;
            port = h.substr(close + 1);
            h = h.substr(0, close + 1);
        } else {
            size_t colon = h.find(':');
            if (colon != std::string::npos) {
                port = h.substr(colon);
                h = h.substr(0, colon);
            }
        }
        /* Nothing but an optional ":PORT" of 1 to 5 digits may follow. */
        if (!port.empty()) {
            if (port[0] != ':' || port.size() < 2 || port.size() > 6) return false;
            for (size_t i = 1; i < port.size(); i++)
                if (port[i] < '0' || port[i] > '9') return false;
        }
        return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
    }

    void routes() {
        http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            using R = httplib::Server::HandlerResponse;
            /* Refused and closed: the body, whatever it is, is never read. */
            auto refuse = [&](int status, const char* text) {
                if (t_connection) t_connection->close = true;
                res.status = status;
                res.set_header("Connection", "close");
                res.set_content(text, "text/plain");
                return R::Handled;
            };
            if (req.has_header("Transfer-Encoding"))
                return refuse(411, "chunked request bodies are not accepted: send Content-Length\n");
            if (req.get_header_value_count("Content-Length") > 1)
                return refuse(400, "more than one Content-Length\n");
            if (req.has_header("Content-Length")) {
                const std::string v = req.get_header_value("Content-Length");
                char* end = nullptr;
                errno = 0;
                unsigned long long n = strtoull(v.c_str(), &end, 10);
                if (v.empty() || v[0] < '0' || v[0] > '9' || *end || errno) return refuse(400, "bad Content-Length\n");
                if (n > kMaxBody) return refuse(413, "request body too large\n");
            }
            /* Exactly one Host, well formed. */
            if (req.get_header_value_count("Host") != 1 || !local_host(req.get_header_value("Host"))) {
                res.status = 403;
                res.set_content("the viewer answers requests for 127.0.0.1 or localhost only\n",
                                "text/plain");
                return R::Handled;
            }
            /* The token, from the URL (kept in a cookie from then on) or the cookie. */
            if (req.has_param("token") && same_secret(req.get_param_value("token"), token_)) {
                res.set_header("Set-Cookie", cookie_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
                return R::Unhandled;
            }
            if (same_secret(cookie_value(req.get_header_value("Cookie"), cookie_), token_)) return R::Unhandled;
            res.status = 403;
            res.set_content("the viewer needs its token: open the address `make run` printed, or\n"
                            "http://127.0.0.1:PORT/?token=TOKEN with TOKEN from DIR/.handsim/viewer-token\n",
                            "text/plain");
            return R::Handled;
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
        /* The log tail: the records numbered above after (0: all kept). */
        http_.Get("/log", [this](const httplib::Request& req, httplib::Response& res) {
            std::string s = req.has_param("after") ? req.get_param_value("after") : "0";
            char* end = nullptr;
            unsigned long long after = strtoull(s.c_str(), &end, 10);
            if (s.empty() || *end || s[0] == '-') {
                res.status = 400;
                res.set_content("bad record number '" + s + "'\n", "text/plain");
                return;
            }
            res.set_header("Cache-Control", "no-store");
            res.set_content(tail_->json_after(after, kTailAnswer), "application/json");
        });
        /* magd's last orientation record beside the field model's attitude;
         * the model lives on the server thread. */
        http_.Get("/mag", [this](const httplib::Request&, httplib::Response& res) {
            std::string json = on_server([this] {
                MagReadout m;
                bool present = mag_readout(server_, &m);
                return mag_json(present, m);
            });
            res.set_header("Cache-Control", "no-store");
            if (json.empty() || json[0] != '{') {
                res.status = 503;
                res.set_content(json + "\n", "text/plain");
                return;
            }
            res.set_content(json, "application/json");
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
    ViewerHttpServer http_;
    std::string token_, cookie_;
    std::thread thread_;
    int port_ = -1;
    int wake_fd_ = -1;
    std::mutex lock_;
    std::deque<std::shared_ptr<Pending>> queue_;
    std::shared_ptr<LogRing> log_;
    std::shared_ptr<LogTail> tail_;
};

}  // namespace

std::unique_ptr<Viewer> start_viewer(Server& server, int port, std::string& err) {
    auto v = std::make_unique<HttpViewer>(server);
    if (!v->start(port, err)) return nullptr;
    return v;
}

}  // namespace sim
