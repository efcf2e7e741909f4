/* device_protocol_fuzz.cpp -- handsim's device protocol from a hostile
 * program: an open hello, then ioctl requests on the side channel and records
 * on the data socket, all made of the input, against a server running in
 * this process. Input: hello bytes, a flag byte (bit 0: hand over a side
 * channel), then packets of [kind byte][u16 length][bytes] (kind bit 0: side
 * channel, else data socket). */
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "fuzz/fuzzroot.h"
#include "platform/proto.h"
#include "sim/device.h"
#include "sim/server_impl.h"

namespace {

/* Echoes records, answers every ioctl from the request's own buffer. */
class EchoDevice : public sim::Device {
  public:
    void written(sim::Client& c, const uint8_t* data, size_t size) override { c.send(data, size); }
    sim::IoctlResult ioctl(sim::Client&, unsigned long req, unsigned long, std::vector<uint8_t>& buf,
                           sim::Token) override {
        for (auto& b : buf) b ^= 0x5a;
        return req & 1 ? sim::IoctlResult::fail(EINVAL) : sim::IoctlResult::ok(static_cast<long>(buf.size()));
    }
};

struct Running {
    sim::ServerImpl impl{fuzz::root()};
    std::thread thread;
    std::string node;
    Running() {
        std::filesystem::create_directories(fuzz::root() + "/.handsim");
        impl.api.add_device("/dev/echo", std::make_unique<EchoDevice>());
        node = fuzz::root() + "/dev/echo";
        thread = std::thread([this] { impl.run(-1); });
        thread.detach();   /* runs for the life of the process */
    }
};

bool wait_in(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Running* server = new Running;
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    int dirfd = -1;
    socklen_t len = hw::proto::unix_address(server->node, &a, &dirfd);
    if (s < 0 || !len || ::connect(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        if (s >= 0) ::close(s);
        if (dirfd >= 0) ::close(dirfd);
        return 0;
    }
    if (dirfd >= 0) ::close(dirfd);
    hw::proto::OpenHello hello = {};
    size_t take = size < sizeof hello ? size : sizeof hello;
    memcpy(&hello, data, take);
    data += take;
    size -= take;
    bool side = size > 0 && (data[0] & 1);
    if (size > 0) {
        data++;
        size--;
    }
    int sv[2] = {-1, -1};
    if (side) ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
    hw::proto::send_with_fd(s, &hello, take, side ? sv[1] : -1);
    if (sv[1] >= 0) ::close(sv[1]);
    if (sv[0] >= 0 && wait_in(sv[0], 200)) {
        char reply[sizeof(hw::proto::OpenReply) + 16];
        int memfd = -1;
        hw::proto::recv_with_fd(sv[0], reply, sizeof reply, &memfd);
        if (memfd >= 0) ::close(memfd);
    }
    static uint8_t in[hw::proto::kMaxRecord];
    while (size >= 3) {
        bool to_side = data[0] & 1;
        size_t n = data[1] | (static_cast<size_t>(data[2]) << 8);
        data += 3;
        size -= 3;
        if (n > size) n = size;
        int fd = to_side ? sv[0] : s;
        if (fd >= 0) {
            ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (wait_in(fd, 20)) ::recv(fd, in, sizeof in, MSG_DONTWAIT);
        }
        data += n;
        size -= n;
    }
    if (sv[0] >= 0) ::close(sv[0]);
    ::close(s);
    return 0;
}
