/* devnode_test.cpp -- served device nodes end to end: the seam's client
 * side against a handsim server running in this process with test models. */
#include "platform/hw.h"
#include "platform/proto.h"
#include "sim/device.h"
#include "sim/server_impl.h"
#include "tests/platform/temproot.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

using seamtest::TempRoot;

constexpr unsigned long kFill = 0x1234;     /* no size encoded in the number */
constexpr unsigned long kAddOne = 0x1235;   /* integer argument */
constexpr unsigned long kFails = 0x1236;
constexpr unsigned long kBlocks = 0x42;     /* answered when "release" is written */

class TestDevice : public sim::Device {
  public:
    explicit TestDevice(std::string shm) : shm_(std::move(shm)) {}
    void written(sim::Client& c, const uint8_t* data, size_t size) override {
        std::string s(reinterpret_cast<const char*>(data), size);
        if (s == "ping") c.send("pong", 4);
        if (s == "three")
            for (const char* r : {"one", "two", "three"}) c.send(r, strlen(r));
        if (s == "release") {
            for (auto& [client, token] : blocked_) client->reply_ioctl(token, 7, 0, "done", 4);
            blocked_.clear();
        }
    }
    void closed(sim::Client& c) override {
        blocked_.erase(std::remove_if(blocked_.begin(), blocked_.end(),
                                      [&](const auto& b) { return b.first == &c; }),
                       blocked_.end());
    }
    sim::IoctlResult ioctl(sim::Client& c, unsigned long req, unsigned long arg,
                           std::vector<uint8_t>& buf, sim::Token token) override {
        switch (req) {
            case kFill:
                for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i ^ 0x5a);
                return sim::IoctlResult::ok(static_cast<long>(buf.size()));
            case kAddOne: return sim::IoctlResult::ok(static_cast<long>(arg + 1));
            case kFails: return sim::IoctlResult::fail(EINVAL);
            case kBlocks:
                blocked_.emplace_back(&c, token);
                c.send("pending", 7);   /* lets the test know the request arrived */
                return sim::IoctlResult::later();
        }
        return sim::IoctlResult::fail(ENOTTY);
    }
    std::string mmap_file() override { return shm_; }

  private:
    std::string shm_;
    std::vector<std::pair<sim::Client*, sim::Token>> blocked_;   /* until "release" */
};

/* Memory handed over as a descriptor (memfd), as the framebuffer's is. */
class MemoryDevice : public sim::Device {
  public:
    MemoryDevice() {
        fd_ = memfd_create("devnode-test", MFD_CLOEXEC);
        EXPECT_EQ(ftruncate(fd_, 4096), 0);
        mem_ = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    }
    ~MemoryDevice() override {
        munmap(mem_, 4096);
        close(fd_);
    }
    int mmap_fd() override { return fd_; }
    /* kFill: the first bytes of the memory as this side sees them. */
    sim::IoctlResult ioctl(sim::Client&, unsigned long req, unsigned long, std::vector<uint8_t>& buf,
                           sim::Token) override {
        if (req != kFill) return sim::IoctlResult::fail(ENOTTY);
        memcpy(buf.data(), mem_, std::min<size_t>(buf.size(), 4096));
        return sim::IoctlResult::ok();
    }

  private:
    int fd_ = -1;
    char* mem_ = nullptr;
};

class RefusingDevice : public sim::Device {
    void opened(sim::Client& c) override { c.refuse(EBUSY); }
};

/* A server on its own thread; stopped and joined by the destructor. */
class InProcessServer {
  public:
    explicit InProcessServer(const std::string& root) : impl_(root) {
        std::string shm = root + "/.handsim/test.shm";
        int fd = ::open(shm.c_str(), O_RDWR | O_CREAT, 0644);
        EXPECT_EQ(ftruncate(fd, 4096), 0);
        ::close(fd);
        impl_.api.add_device("/dev/test", std::make_unique<TestDevice>(shm));
        impl_.api.add_device("/dev/busy", std::make_unique<RefusingDevice>());
        impl_.api.add_device("/dev/mem", std::make_unique<MemoryDevice>());
        thread_ = std::thread([this] { impl_.run(-1); });
    }
    ~InProcessServer() {
        impl_.api.post([this] { impl_.api.stop(); });
        thread_.join();
    }

  private:
    sim::ServerImpl impl_;
    std::thread thread_;
};

struct Served : testing::Test {
    TempRoot root;
    InProcessServer server{root.path()};
};

TEST_F(Served, IoctlCarriesTheCallersBufferSize) {
    int fd = hw::open("/dev/test", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    uint8_t buf[300];
    memset(buf, 0, sizeof buf);
    ASSERT_EQ(hw::dev_ioctl(fd, kFill, buf, sizeof buf), 300);
    for (size_t i = 0; i < sizeof buf; i++) ASSERT_EQ(buf[i], static_cast<uint8_t>(i ^ 0x5a)) << i;
    EXPECT_EQ(hw::dev_ioctl(fd, kAddOne, reinterpret_cast<void*>(41), 0), 42);
    errno = 0;
    EXPECT_EQ(hw::dev_ioctl(fd, kFails, buf, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(hw::dev_ioctl(fd, 0x9999, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(hw::close(fd), 0);
}

TEST_F(Served, DeferredIoctlWhileAnotherThreadReads) {
    int fd = hw::open("/dev/test", O_RDWR);
    ASSERT_GE(fd, 0);
    char result[8] = {};
    int rc = 0;
    std::thread blocked([&] { rc = hw::dev_ioctl(fd, kBlocks, result, sizeof result); });
    /* The descriptor still carries records while the ioctl is pending. */
    char buf[16];
    ASSERT_EQ(read(fd, buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 7), "pending");
    ASSERT_EQ(write(fd, "ping", 4), 4);
    ASSERT_EQ(read(fd, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    ASSERT_EQ(write(fd, "release", 7), 7);
    blocked.join();
    EXPECT_EQ(rc, 7);
    EXPECT_STREQ(result, "done");
    hw::close(fd);
}

TEST_F(Served, LargerReplyReadByAnotherThreadWhileOneIsDeferred) {
    int fd = hw::open("/dev/test", O_RDWR);
    ASSERT_GE(fd, 0);
    char result[8] = {};
    int rc = 0;
    std::thread blocked([&] { rc = hw::dev_ioctl(fd, kBlocks, result, sizeof result); });
    char buf[16];
    ASSERT_EQ(read(fd, buf, sizeof buf), 7);   /* "pending": the blocked thread is receiving */
    /* A reply far larger than the waiting thread's own request reaches it
     * first and must come through whole. */
    std::vector<uint8_t> big(256 * 1024);   /* past the default socket buffer */
    ASSERT_EQ(hw::dev_ioctl(fd, kFill, big.data(), big.size()), static_cast<int>(big.size()));
    size_t wrong = 0;
    for (size_t i = 0; i < big.size(); i++) wrong += big[i] != static_cast<uint8_t>(i ^ 0x5a);
    EXPECT_EQ(wrong, 0u);
    ASSERT_EQ(write(fd, "release", 7), 7);
    blocked.join();
    EXPECT_EQ(rc, 7);
    EXPECT_STREQ(result, "done");
    hw::close(fd);
}

/* Blocks until one "pending" record (a kBlocks request reached the model)
 * arrives on fd; false after 10 s. */
bool next_pending(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    char buf[16];
    return poll(&p, 1, 10000) == 1 && read(fd, buf, sizeof buf) == 7 && memcmp(buf, "pending", 7) == 0;
}

/* Threads of one descriptor each get the answers to their own requests,
 * while another thread's request stays unanswered: replies of differing
 * sizes and values never reach the wrong caller. */
TEST_F(Served, ConcurrentThreadsGetTheirOwnReplies) {
    int fd = hw::open("/dev/test", O_RDWR);
    ASSERT_GE(fd, 0);
    char result[8] = {};
    int blocked_rc = 0;
    std::thread blocked([&] { blocked_rc = hw::dev_ioctl(fd, kBlocks, result, sizeof result); });
    ASSERT_TRUE(next_pending(fd));
    constexpr int kThreads = 6, kRounds = 200;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back([&, t] {
            std::vector<uint8_t> buf(64 + 97 * t);
            for (int i = 0; i < kRounds; i++) {
                long arg = 1000 * t + i;
                if (hw::dev_ioctl(fd, kAddOne, reinterpret_cast<void*>(arg), 0) != arg + 1) wrong[t]++;
                std::fill(buf.begin(), buf.end(), 0);
                if (hw::dev_ioctl(fd, kFill, buf.data(), buf.size()) != static_cast<int>(buf.size())) wrong[t]++;
                for (size_t k = 0; k < buf.size(); k++)
                    if (buf[k] != static_cast<uint8_t>(k ^ 0x5a)) {
                        wrong[t]++;
                        break;
                    }
            }
        });
    }
    for (auto& w : workers) w.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    ASSERT_EQ(write(fd, "release", 7), 7);
    blocked.join();
    EXPECT_EQ(blocked_rc, 7);
    EXPECT_STREQ(result, "done");
    hw::close(fd);
}

/* More threads in blocking requests than one descriptor has side channels:
 * each channel carries one request at a time, the extra thread waits for
 * one to come free and is then served, nothing is refused or lost. */
TEST_F(Served, ThreadsBeyondTheChannelLimitWaitTheirTurn) {
    int fd = hw::open("/dev/test", O_RDWR);
    ASSERT_GE(fd, 0);
    constexpr int kThreads = hw::proto::kMaxChannels + 1;
    std::vector<int> rc(kThreads, 0);
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            char result[8] = {};
            rc[t] = hw::dev_ioctl(fd, kBlocks, result, sizeof result);
            got[t] = result;
        });
    }
    for (int i = 0; i < hw::proto::kMaxChannels; i++) ASSERT_TRUE(next_pending(fd)) << i;
    ASSERT_EQ(write(fd, "release", 7), 7);
    ASSERT_TRUE(next_pending(fd)) << "the thread that waited for a channel";
    ASSERT_EQ(write(fd, "release", 7), 7);
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(rc[t], 7) << t;
        EXPECT_EQ(got[t], "done") << t;
    }
    hw::close(fd);
}

/* Closing the descriptor ends every thread's blocking request, on whichever
 * channel it waits. */
TEST_F(Served, CloseEndsTheBlockedRequestsOfEveryThread) {
    int fd = hw::open("/dev/test", O_RDWR);
    ASSERT_GE(fd, 0);
    constexpr int kThreads = 3;
    std::vector<int> rc(kThreads, 0), err(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            char result[8];
            rc[t] = hw::dev_ioctl(fd, kBlocks, result, sizeof result);
            err[t] = errno;
        });
    }
    for (int i = 0; i < kThreads; i++) ASSERT_TRUE(next_pending(fd)) << i;
    hw::close(fd);
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(rc[t], -1) << t;
        EXPECT_EQ(err[t], EIO) << t;
    }
}

/* The server's side of extra channels, spoken by hand: a request is answered
 * on the channel it came on; an open gets at most kMaxChannels channels; a
 * descriptor that is not a packet socket is refused without an answer. */
TEST_F(Served, AttachedChannelsAreAnsweredOnTheirOwnAndLimited) {
    using namespace hw::proto;
    int data = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    int dirfd = -1;
    socklen_t len = unix_address(root.host("/dev/test"), &addr, &dirfd);
    ASSERT_EQ(connect(data, reinterpret_cast<sockaddr*>(&addr), len), 0) << strerror(errno);
    if (dirfd >= 0) close(dirfd);
    auto pair = [](int sv[2]) { ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0); };
    int first[2];
    pair(first);
    OpenHello hello = {kHelloMagic, O_RDWR, getpid(), getpid(), sizeof(long), sizeof(time_t), sizeof(void*), 0};
    ASSERT_EQ(send_with_fd(data, &hello, sizeof hello, first[1]), (ssize_t)sizeof hello);
    close(first[1]);
    OpenReply open_reply;
    int mem = -1;
    ASSERT_EQ(recv_with_fd(first[0], &open_reply, sizeof open_reply, &mem), (ssize_t)sizeof open_reply);
    if (mem >= 0) close(mem);
    ASSERT_EQ(open_reply.status, 0);

    /* Sends req on chan and returns the reply that comes on answer_on. */
    auto ask = [](int chan, const IoctlRequest& req, int pass, int answer_on, IoctlReply* rep) {
        if (send_with_fd(chan, &req, sizeof req, pass) != (ssize_t)sizeof req) return false;
        struct pollfd p = {answer_on, POLLIN, 0};
        return poll(&p, 1, 10000) == 1 && recv(answer_on, rep, sizeof *rep, 0) == (ssize_t)sizeof *rep;
    };
    std::vector<int> attached;
    IoctlReply rep = {};
    for (int i = 1; i < kMaxChannels; i++) {
        int sv[2];
        pair(sv);
        IoctlRequest attach = {kAttachChannel, 0, 0, static_cast<uint32_t>(100 + i)};
        ASSERT_TRUE(ask(first[0], attach, sv[1], sv[0], &rep)) << i;
        close(sv[1]);
        EXPECT_EQ(rep.ret, 0) << i;
        EXPECT_EQ(rep.seq, 100u + i);
        attached.push_back(sv[0]);
    }
    /* One past the limit: refused on the new channel, which is then closed. */
    int extra[2];
    pair(extra);
    IoctlRequest attach = {kAttachChannel, 0, 0, 200};
    ASSERT_TRUE(ask(first[0], attach, extra[1], extra[0], &rep));
    close(extra[1]);
    EXPECT_EQ(rep.ret, -1);
    EXPECT_EQ(rep.err, EMFILE);
    char c;
    EXPECT_EQ(recv(extra[0], &c, 1, 0), 0) << "the refused channel is closed";
    close(extra[0]);
    /* A pipe is no channel: no answer, and the server keeps no copy. */
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    ASSERT_EQ(send_with_fd(first[0], &attach, sizeof attach, pipefd[1]), (ssize_t)sizeof attach);
    close(pipefd[1]);
    EXPECT_EQ(read(pipefd[0], &c, 1), 0) << "the server closed its copy of the pipe";
    close(pipefd[0]);

    /* Requests on the first and the last channel, each answered where it came. */
    for (int chan : {first[0], attached.back()}) {
        IoctlRequest add = {kAddOne, 41, 0, 300};
        ASSERT_TRUE(ask(chan, add, -1, chan, &rep));
        EXPECT_EQ(rep.ret, 42);
        EXPECT_EQ(rep.seq, 300u);
        struct pollfd others[2] = {{first[0], POLLIN, 0}, {attached.front(), POLLIN, 0}};
        EXPECT_EQ(poll(others, 2, 0), 0) << "no stray reply on another channel";
    }
    for (int fd : attached) close(fd);
    close(first[0]);
    close(data);
}

TEST_F(Served, RecordsKeepTheirBoundaries) {
    int fd = hw::open("/dev/test", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    char buf[64];
    EXPECT_EQ(read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(write(fd, "three", 5), 5);
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(read(fd, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "one");
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(read(fd, buf, 2), 2);   /* a short read takes the head of one record */
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(read(fd, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "three");
    hw::close(fd);
}

TEST_F(Served, OpenFailuresGiveTheDriversErrno) {
    EXPECT_EQ(hw::open("/dev/busy", O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
    /* A node left behind with nobody serving it. */
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", root.host("/dev/stale").c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(s);
    EXPECT_EQ(hw::open("/dev/stale", O_RDWR), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(hw::open("/dev/none", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Served, MmapSharesTheModelsFile) {
    int fd = hw::open("/dev/test", O_RDWR);
    ASSERT_GE(fd, 0);
    void* p = hw::dev_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED) << strerror(errno);
    memcpy(p, "pixels", 6);
    munmap(p, 4096);
    EXPECT_EQ(root.read("/.handsim/test.shm").substr(0, 6), "pixels");
    hw::close(fd);
}

TEST_F(Served, MmapSharesTheModelsDescriptorBeyondClose) {
    int fd = hw::open("/dev/mem", O_RDWR);
    ASSERT_GE(fd, 0);
    char* p = static_cast<char*>(hw::dev_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(p, MAP_FAILED) << strerror(errno);
    memcpy(p, "frame1", 6);
    char seen[8] = {};
    ASSERT_EQ(hw::dev_ioctl(fd, kFill, seen, 6), 0);
    EXPECT_STREQ(seen, "frame1");
    hw::close(fd);
    /* The mapping outlives the descriptor; a new open maps the same memory. */
    memcpy(p, "frame2", 6);
    fd = hw::open("/dev/mem", O_RDWR);
    ASSERT_GE(fd, 0);
    char* q = static_cast<char*>(hw::dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    ASSERT_NE(q, MAP_FAILED) << strerror(errno);
    EXPECT_EQ(std::string(q, 6), "frame2");
    munmap(q, 4096);
    munmap(p, 4096);
    hw::close(fd);
}

TEST(ServedLongRoot, NodesBeyondTheSocketPathLimit) {
    TempRoot root;
    std::string deep = "/" + std::string(60, 'a') + "/" + std::string(60, 'b');
    root.mkdirs(deep + "/.handsim");
    std::string host_root = root.host(deep);
    ASSERT_GT(host_root.size() + strlen("/dev/test"), sizeof(sockaddr_un::sun_path));
    setenv("HANDSET_ROOT", host_root.c_str(), 1);
    {
        InProcessServer server(host_root);
        int fd = hw::open("/dev/test", O_RDWR);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(write(fd, "ping", 4), 4);
        char buf[8];
        EXPECT_EQ(read(fd, buf, sizeof buf), 4);
        hw::close(fd);
    }
    setenv("HANDSET_ROOT", root.path().c_str(), 1);
}

}  // namespace

/* Descriptor passing on the open handshake: the packet and one descriptor
 * arrive intact; extra descriptors a peer attaches are closed, not leaked
 * (the pipe reads end-of-file only once every copy of its write end is
 * closed). */
TEST(DescriptorPassing, OneDescriptorArrivesAndExtrasAreClosed) {
    int sv[2], pipefd[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK), 0);

    const char hello[] = "hello";
    char got[16] = {};
    int fd = 7;
    ASSERT_EQ(hw::proto::send_with_fd(sv[0], hello, sizeof hello, -1), (ssize_t)sizeof hello);
    EXPECT_EQ(hw::proto::recv_with_fd(sv[1], got, sizeof got, &fd), (ssize_t)sizeof hello);
    EXPECT_STREQ(got, "hello");
    EXPECT_EQ(fd, -1) << "no descriptor was sent";

    ASSERT_EQ(hw::proto::send_with_fd(sv[0], hello, sizeof hello, pipefd[1]), (ssize_t)sizeof hello);
    ASSERT_EQ(hw::proto::recv_with_fd(sv[1], got, sizeof got, &fd), (ssize_t)sizeof hello);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fd, pipefd[1]);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(::write(fd, "x", 1), 1) << "the descriptor reaches the same pipe";
    char c;
    EXPECT_EQ(::read(pipefd[0], &c, 1), 1);
    ::close(fd);

    /* A peer attaching three descriptors: only the first is handed over. */
    int three[3] = {pipefd[1], pipefd[1], pipefd[1]};
    struct iovec iov = {const_cast<char*>(hello), sizeof hello};
    union {
        struct cmsghdr align;
        char buf[CMSG_SPACE(sizeof three)];
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    struct cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof three);
    memcpy(CMSG_DATA(cm), three, sizeof three);
    ASSERT_EQ(::sendmsg(sv[0], &msg, MSG_NOSIGNAL), (ssize_t)sizeof hello);
    ::close(pipefd[1]);
    ASSERT_EQ(hw::proto::recv_with_fd(sv[1], got, sizeof got, &fd), (ssize_t)sizeof hello);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::read(pipefd[0], &c, 1), -1) << "the handed-over copy keeps the pipe open";
    EXPECT_EQ(errno, EAGAIN);
    ::close(fd);
    EXPECT_EQ(::read(pipefd[0], &c, 1), 0) << "the extra copies were closed";

    ::close(pipefd[0]);
    ::close(sv[0]);
    ::close(sv[1]);
}
