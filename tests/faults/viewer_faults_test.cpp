/* viewer_faults_test.cpp -- the browser viewer against hostile clients: a
 * huge or chunked body, an endless request line or endless headers are
 * refused unread and cost the server no memory, slow connections do not
 * starve it, and a request must carry exactly one well-formed local Host. */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/simfixture.h"

namespace {

// Returns a connected loopback socket that the caller must close, or -1 with nothing left open
// when the connect is refused.
int connect_to(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

/* Sends text and returns the status code of the answer (0 when none came
 * within timeout_ms). */
int status_of(int port, const std::string& text, int timeout_ms) {
    int s = connect_to(port);
    if (s < 0) return 0;
    // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error
    // return. Without it SIGPIPE would end the whole test program.
    if (send(s, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
        close(s);
        return 0;
    }
    std::string in;
    char buf[512];
    // The status line may arrive in pieces, so reading goes on until its line end. Each wait gets
    // the full timeout_ms again.
    while (in.find("\r\n") == std::string::npos) {
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) break;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, (size_t)n);
    }
    close(s);
    // The prefix is 9 characters long, so atoi starts at the code and stops at the space:
    // "HTTP/1.1 403 Forbidden" gives 403. A partial or foreign answer gives 0.
    return in.rfind("HTTP/1.1 ", 0) == 0 ? atoi(in.c_str() + 9) : 0;
}

// Resident memory of a process in kB, or -1 when the status text has no VmRSS line. atol skips the
// blanks after the 6-character label and stops before the unit.
long rss_kb(pid_t pid) {
    std::string st = simtest::slurp("/proc/" + std::to_string(pid) + "/status");
    size_t at = st.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(st.c_str() + at + 6);
}

class ViewerFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        simtest::SimOptions o;
        o.serve_args = {"--http", "0"};
        sim_ = std::make_unique<simtest::SimFixture>(o);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        port_ = sim_->viewer_port();
        ASSERT_GT(port_, 0);
        cookie_ = "Cookie: " + sim_->viewer_cookie() + "\r\n";
    }
    std::unique_ptr<simtest::SimFixture> sim_;
    int port_ = 0;
    std::string cookie_;   /* the header line that carries the viewer's token */
};

TEST_F(ViewerFaults, HostMustBeOneWellFormedLocalName) {
    struct Case {
        std::string headers;
        int status;
    } cases[] = {
        {"Host: 127.0.0.1\r\n", 200},
        {"Host: localhost:8080\r\n", 200},
        {"Host: [::1]:80\r\n", 200},
        {"Host: 127.0.0.1\r\nHost: evil.example\r\n", 403},
        {"Host: localhost\r\nHost: localhost\r\n", 403},
        {"", 403},
        {"Host: localhost:80x\r\n", 403},
        {"Host: localhost:\r\n", 403},
        {"Host: localhost.evil.example\r\n", 403},
        {"Host: [::1\r\n", 403},
        {"Host: 127.0.0.1:123456\r\n", 403},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_of(port_, "GET / HTTP/1.1\r\n" + cookie_ + c.headers + "\r\n", 5000), c.status) << c.headers;
}

/* A request that would make the server read without end: the start of it,
 * then 1 MiB pieces a few milliseconds apart. The server answers (or not)
 * and closes the connection long before 64 MiB went in, and its memory does
 * not grow by what was sent. */
struct Flood {
    const char* name;
    std::string head;     /* "" for none */
    std::string piece;    /* one 1 MiB piece of what follows */
    int status;           /* the answer; 0 for none expected */
};

void PrintTo(const Flood& f, std::ostream* os) { *os << f.name; }

class ViewerFlood : public ViewerFaults, public ::testing::WithParamInterface<Flood> {};

TEST_P(ViewerFlood, IsRefusedUnreadAndCostsNoMemory) {
    const Flood& f = GetParam();
    long before = rss_kb(sim_->server_pid());
    ASSERT_GT(before, 0);
    int s = connect_to(port_);
    ASSERT_GE(s, 0);
    std::string head = f.head;
    for (size_t at; (at = head.find("COOKIE\r\n")) != std::string::npos;) head.replace(at, 8, cookie_);
    ASSERT_EQ(send(s, head.data(), head.size(), MSG_NOSIGNAL), (ssize_t)head.size());
    struct timeval tv = {2, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string in;
    size_t sent = 0;
    bool closed = false;
    for (int i = 0; i < 64 && !closed; i++) {
        for (size_t off = 0; off < f.piece.size();) {
            ssize_t n = send(s, f.piece.data() + off, f.piece.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                closed = true;
                break;
            }
            off += (size_t)n;
            sent += (size_t)n;
        }
        char buf[256];
        ssize_t n;
        while ((n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0) in.append(buf, (size_t)n);
        if (n == 0) closed = true;
        struct timespec ts = {0, 5000000};
        nanosleep(&ts, nullptr);
    }
    long after = rss_kb(sim_->server_pid());
    close(s);
    EXPECT_TRUE(closed) << "the server still read after " << (sent >> 20) << " MiB";
    if (f.status) {
        EXPECT_EQ(in.rfind("HTTP/1.1 " + std::to_string(f.status), 0), 0u) << in;
    }
    EXPECT_LT(after - before, 16 * 1024) << "the server grew by " << (after - before) << " kB";
    /* It still answers. */
    EXPECT_EQ(status_of(port_, "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_ + "\r\n", 5000), 200);
}

const std::string kPost = "POST /key?code=114 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Handsim: 1\r\nCOOKIE\r\n";

std::string chunked_piece() {
    std::string p = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ViewerFlood,
    ::testing::Values(
        Flood{"ContentLengthOfAGiB", kPost + "Content-Length: 1073741824\r\n\r\n", std::string(1 << 20, 'x'), 413},
        Flood{"Chunked", kPost + "Transfer-Encoding: chunked\r\n\r\n", chunked_piece(), 411},
        Flood{"EndlessRequestLine", "GET /", std::string(1 << 20, 'a'), 0},
        Flood{"EndlessHeaders", "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n", [] {
                  std::string h;
                  while (h.size() < (1u << 20)) h += "X-Filler: 0123456789abcdef\r\n";
                  return h;
              }(), 0}),
    [](const auto& info) { return std::string(info.param.name); });

/* Two requests sent in one go on one connection both get their answer at
 * once (the second is already read when the first is answered). */
TEST_F(ViewerFaults, PipelinedRequestsAreBothAnswered) {
    int s = connect_to(port_);
    ASSERT_GE(s, 0);
    const std::string one = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_ + "\r\n";
    const std::string two = one + one;
    ASSERT_EQ(send(s, two.data(), two.size(), MSG_NOSIGNAL), (ssize_t)two.size());
    std::string in;
    size_t answers = 0;
    while (answers < 2) {
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;   /* the keep-alive wait is 2 s: under it */
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, (size_t)n);
        answers = 0;
        for (size_t at = 0; (at = in.find("HTTP/1.1 200", at)) != std::string::npos; at++) answers++;
    }
    close(s);
    EXPECT_EQ(answers, 2u) << in;
}

TEST_F(ViewerFaults, SlowConnectionsDoNotStarveIt) {
    /* Forty connections that send the start of a request and then a byte
     * now and then. */
    std::vector<int> slow;
    for (int i = 0; i < 40; i++) {
        int s = connect_to(port_);
        ASSERT_GE(s, 0);
        send(s, "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL);
        slow.push_back(s);
    }
    struct timespec ts = {0, 200000000};
    nanosleep(&ts, nullptr);
    for (int s : slow) send(s, "s", 1, MSG_NOSIGNAL);
    EXPECT_EQ(status_of(port_, "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_ + "\r\n", 900), 200)
        << "a normal request waited behind the slow ones";
    for (int s : slow) close(s);
}

}  // namespace
