/* abi_test.cpp -- device models answer each opener in its own platform's
 * structure sizes: a raw client that says in its open handshake that it is a
 * 32-bit ARM program (4-byte long and time_t) gets 16-byte input events and
 * the 68-byte fixed framebuffer information; one that says x86-64 gets 24
 * and 80 bytes; an opener of an unknown ABI is refused. */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/proto.h"
#include "tests/support/simfixture.h"

namespace {

using namespace hw::proto;

/* One open of a served node, done by hand with the given sizes. */
struct RawOpen {
    int data = -1, side = -1;
    int status = -1;   /* OpenReply.status, -1 when no reply came */
    ~RawOpen() {
        if (data >= 0) close(data);
        if (side >= 0) close(side);
    }
};

void raw_open(const std::string& host_path, uint8_t long_size, uint8_t time_size, RawOpen* o) {
    o->data = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(o->data, 0);
    struct sockaddr_un addr;
    int dirfd = -1;
    socklen_t len = unix_address(host_path, &addr, &dirfd);
    ASSERT_GT(len, 0u);
    ASSERT_EQ(connect(o->data, reinterpret_cast<struct sockaddr*>(&addr), len), 0) << strerror(errno);
    if (dirfd >= 0) close(dirfd);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    OpenHello hello = {kHelloMagic, O_RDWR, getpid(), getpid(), long_size, time_size, long_size, 0};
    ASSERT_EQ(send_with_fd(o->data, &hello, sizeof hello, sv[1]), (ssize_t)sizeof hello);
    close(sv[1]);
    o->side = sv[0];
    struct pollfd p = {o->side, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    OpenReply reply;
    int mem = -1;
    if (recv_with_fd(o->side, &reply, sizeof reply, &mem) == (ssize_t)sizeof reply) o->status = reply.status;
    if (mem >= 0) close(mem);
}

/* One ioctl on the side channel with a buffer of size bytes; the reply's
 * buffer, or empty when the request failed. */
std::vector<uint8_t> raw_ioctl(RawOpen& o, uint64_t request, uint32_t size) {
    std::vector<uint8_t> pkt(sizeof(IoctlRequest) + size, 0);
    IoctlRequest rq = {request, 0, size, 7};
    memcpy(pkt.data(), &rq, sizeof rq);
    if (send_with_fd(o.side, pkt.data(), pkt.size(), -1) != (ssize_t)pkt.size()) return {};
    std::vector<uint8_t> in(sizeof(IoctlReply) + size + 64);
    int fd = -1;
    ssize_t n = recv_with_fd(o.side, in.data(), in.size(), &fd);
    if (fd >= 0) close(fd);
    IoctlReply rp;
    if (n < (ssize_t)sizeof rp) return {};
    memcpy(&rp, in.data(), sizeof rp);
    if (rp.ret != 0 || rp.seq != 7) return {};
    return std::vector<uint8_t>(in.begin() + sizeof rp, in.begin() + sizeof rp + rp.size);
}

template <class T>
T at(const std::vector<uint8_t>& b, size_t off) {
    T v;
    memcpy(&v, b.data() + off, sizeof v);
    return v;
}

struct Abi {
    const char* name;
    uint8_t long_size;
    size_t event_size;     /* struct input_event */
    size_t type_at;        /* offset of its type field */
    size_t fix_size;       /* struct fb_fix_screeninfo */
    size_t line_length_at; /* offset of its line_length */
};
const Abi kAbis[] = {
    {"32-bit ARM", 4, 16, 8, 68, 44},
    {"x86-64", 8, 24, 16, 80, 48},
};

TEST(HandsimAbi, InputEventsAndFixedScreenInfoInTheOpenersLayout) {
    simtest::SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    for (const Abi& abi : kAbis) {
        SCOPED_TRACE(abi.name);
        /* The keypad is one of the input nodes (other models add theirs
         * before it): every node is opened, the one a key press reaches is it. */
        RawOpen nodes[8];
        for (int n = 0; n < 8; n++)
            if (sim.exists("/dev/input/event" + std::to_string(n)))
                raw_open(sim.path("/dev/input/event" + std::to_string(n)), abi.long_size, abi.long_size, &nodes[n]);
        ASSERT_EQ(sim.handsim({"key", "114"}).status, 0);
        RawOpen* found = nullptr;
        for (RawOpen& o : nodes) {
            if (o.status != 0) continue;
            struct pollfd p = {o.data, POLLIN, 0};
            if (poll(&p, 1, found ? 0 : 2000) == 1 && !found) found = &o;
        }
        ASSERT_NE(found, nullptr) << "no input node got the key";
        RawOpen& keys = *found;
        /* Press, SYN_REPORT, release, SYN_REPORT: one record per read. */
        const uint16_t want[4][2] = {{EV_KEY, 114}, {EV_SYN, SYN_REPORT}, {EV_KEY, 114}, {EV_SYN, SYN_REPORT}};
        for (int i = 0; i < 4; i++) {
            struct pollfd p = {keys.data, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1);
            std::vector<uint8_t> rec(64);
            ssize_t n = read(keys.data, rec.data(), rec.size());
            ASSERT_EQ(n, (ssize_t)abi.event_size) << "record " << i;
            EXPECT_EQ(at<uint16_t>(rec, abi.type_at), want[i][0]) << "record " << i;
            EXPECT_EQ(at<uint16_t>(rec, abi.type_at + 2), want[i][1]) << "record " << i;
            if (i == 0) {
                EXPECT_EQ(at<int32_t>(rec, abi.type_at + 4), 1);   /* pressed */
                uint64_t sec = abi.long_size == 4 ? at<uint32_t>(rec, 0) : at<uint64_t>(rec, 0);
                EXPECT_GT(sec, 1600000000u);                       /* a real time stamp */
            }
        }

        RawOpen fb;
        raw_open(sim.path("/dev/graphics/fb0"), abi.long_size, abi.long_size, &fb);
        ASSERT_EQ(fb.status, 0);
        std::vector<uint8_t> var = raw_ioctl(fb, FBIOGET_VSCREENINFO, sizeof(fb_var_screeninfo));
        ASSERT_EQ(var.size(), sizeof(fb_var_screeninfo));
        uint32_t xres = at<uint32_t>(var, 0), bpp = at<uint32_t>(var, offsetof(fb_var_screeninfo, bits_per_pixel));
        std::vector<uint8_t> fix = raw_ioctl(fb, FBIOGET_FSCREENINFO, (uint32_t)abi.fix_size);
        ASSERT_EQ(fix.size(), abi.fix_size);
        EXPECT_STREQ(reinterpret_cast<const char*>(fix.data()), "handsim-fb");
        EXPECT_EQ(at<uint32_t>(fix, abi.line_length_at), xres * bpp / 8);
        /* smem_len follows smem_start, a long: at least both pages. */
        uint32_t smem_len = at<uint32_t>(fix, 16 + abi.long_size);
        EXPECT_GE(smem_len, at<uint32_t>(var, offsetof(fb_var_screeninfo, yres_virtual)) * xres * bpp / 8);
        EXPECT_LT(smem_len, 64u << 20);
    }
}

TEST(HandsimAbi, AnOpenerOfUnknownSizesIsRefused) {
    simtest::SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    for (uint8_t size : {0, 2, 16}) {
        RawOpen o;
        raw_open(sim.path("/dev/input/event0"), size, size, &o);
        EXPECT_NE(o.status, 0) << "long size " << (int)size;
    }
}

}  // namespace
