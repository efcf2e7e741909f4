/* viewer_faults_test.cpp -- the browser viewer against hostile clients: a
 * huge body is refused unread, slow connections do not starve it, and a
 * request must carry exactly one well-formed local Host. */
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
        // Port 0 fixes no number; the port really in use is read back from the simulator's file
        // below.
        o.serve_args = {"--http", "0"};
        sim_ = std::make_unique<simtest::SimFixture>(o);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        port_ = atoi(sim_->read_file("/.handsim/http-port").c_str());
        ASSERT_GT(port_, 0);
    }
    std::unique_ptr<simtest::SimFixture> sim_;
    int port_ = 0;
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
    // Each headers string brings its own line ends, so the empty one yields a request with no Host
    // at all.
    for (const auto& c : cases)
        EXPECT_EQ(status_of(port_, "GET / HTTP/1.1\r\n" + c.headers + "\r\n", 5000), c.status) << c.headers;
}

TEST_F(ViewerFaults, HugeBodyIsRefusedUnread) {
    long before = rss_kb(sim_->server_pid());
    int s = connect_to(port_);
    ASSERT_GE(s, 0);
    // The announced body is 1 GiB but at most 64 MiB is ever sent, so a 413 can only rest on the
    // header.
    std::string head = "POST /key?code=114 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Handsim: 1\r\n"
                       "Content-Length: 1073741824\r\n\r\n";
    ASSERT_EQ(send(s, head.data(), head.size(), MSG_NOSIGNAL), (ssize_t)head.size());
    /* Feed 64 MiB while the answer is awaited; a server buffering the body
     * would grow by as much. */
    std::vector<char> chunk(1 << 20, 'x');
    std::string in;
    for (int i = 0; i < 64 && in.find("\r\n") == std::string::npos; i++) {
        // A server that does not read lets the socket buffers fill up. EAGAIN is therefore
        // expected here and the loop goes on to look for the answer.
        if (send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
        char buf[256];
        ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) in.append(buf, (size_t)n);
        struct timespec ts = {0, 5000000};
        nanosleep(&ts, nullptr);
    }
    struct pollfd p = {s, POLLIN, 0};
    if (in.find("\r\n") == std::string::npos && poll(&p, 1, 3000) > 0) {
        char buf[256];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n > 0) in.append(buf, (size_t)n);
    }
    close(s);
    EXPECT_EQ(in.rfind("HTTP/1.1 413", 0), 0u) << in;
    // Both sides are in kB: the limit is 32 MiB, half of what the loop can send, which leaves room
    // for ordinary growth.
    EXPECT_LT(rss_kb(sim_->server_pid()) - before, 32 * 1024) << "the body was buffered";
}

TEST_F(ViewerFaults, SlowConnectionsDoNotStarveIt) {
    /* Forty connections that send the start of a request and then a byte
     * now and then. */
    std::vector<int> slow;
    for (int i = 0; i < 40; i++) {
        int s = connect_to(port_);
        ASSERT_GE(s, 0);
        // The 18 bytes end inside the header name; the later "s" makes it "Hos", still unfinished.
        send(s, "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL);
        slow.push_back(s);
    }
    struct timespec ts = {0, 200000000};
    nanosleep(&ts, nullptr);
    for (int s : slow) send(s, "s", 1, MSG_NOSIGNAL);
    // The slow sockets stay open until this answer is in, since closing them earlier would take
    // away the load being tested.
    EXPECT_EQ(status_of(port_, "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 900), 200)
        << "a normal request waited behind the slow ones";
    for (int s : slow) close(s);
}

}  // namespace
