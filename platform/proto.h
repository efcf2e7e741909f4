/* proto.h -- wire format between the platform seam and handsim's device nodes.
 *
 * A served device node is a SOCK_SEQPACKET Unix socket. Opening it:
 *   1. the client connects and sends one OpenHello on the data socket, with
 *      one end of a fresh SOCK_SEQPACKET socketpair attached (SCM_RIGHTS);
 *      that pair is the ioctl side channel of this open;
 *   2. the server answers one OpenReply on the side channel (status 0, or
 *      the errno that refuses the open, and the shared memory file, if any);
 *      a device whose memory is anonymous shared memory sends its descriptor
 *      attached to that reply (SCM_RIGHTS) instead of a file name.
 * After that the data socket carries device records (one per packet, both
 * ways) and the side channel carries IoctlRequest / IoctlReply packets, each
 * header immediately followed by its buffer bytes. An open may attach more
 * side channels (kAttachChannel below); each request is answered on the
 * channel it came on.
 *
 * Shared by platform/ (client side) and sim/ (server side); nothing else
 * includes it.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

namespace hw::proto {

constexpr uint32_t kHelloMagic = 0x48534f31;  /* "HSO1" */
constexpr size_t kMaxIoctlSize = 1 << 20;    /* largest ioctl buffer carried */
constexpr size_t kMaxRecord = 256 * 1024;    /* largest data record read by the server */

struct OpenHello {
    uint32_t magic;       /* kHelloMagic */
    int32_t flags;        /* open(2) flags of the caller */
    int32_t pid;          /* opener's process id */
    int32_t tid;          /* opener's thread id */
    /* The opener's ABI, so that a model answers in the structure sizes of
     * the program's own platform (an armhf program under qemu and a PC
     * program meet the same simulator): */
    uint8_t long_size;    /* sizeof(long): 4 on the handset, 8 on x86-64 */
    uint8_t time_size;    /* sizeof(time_t) */
    uint8_t ptr_size;     /* sizeof(void*) */
    uint8_t reserved;
};
static_assert(sizeof(OpenHello) == 20, "OpenHello is the same on every platform");

struct OpenReply {
    int32_t status;       /* 0, or the errno of a refused open */
    uint32_t reserved;
    char mmap_file[256];  /* host path of the shared memory file, "" if none */
};
static_assert(sizeof(OpenReply) == 264, "OpenReply is the same on every platform");

/* Several threads may have ioctls outstanding on one descriptor (a request
 * the model answers later must not hold up the others): each request carries
 * an id that its reply echoes, and replies may come in any order. */
struct IoctlRequest {
    uint64_t request;     /* ioctl request number */
    uint64_t arg;         /* the argument as an integer when size is 0 */
    uint32_t size;        /* bytes of buffer that follow */
    uint32_t seq;         /* request id, echoed in the reply */
};
static_assert(sizeof(IoctlRequest) == 24, "IoctlRequest is the same on every platform");

struct IoctlReply {
    int64_t ret;          /* ioctl return value */
    int32_t err;          /* errno when ret is -1 */
    uint32_t size;        /* bytes of (changed) buffer that follow */
    uint32_t seq;         /* id of the request answered */
    uint32_t reserved;
};
static_assert(sizeof(IoctlReply) == 24, "IoctlReply is the same on every platform");

/* More side channels for one open. A thread that finds every channel of its
 * descriptor taken by another thread's request (magd's main thread waits in
 * a blocking request while its measuring thread makes its own) sends, on
 * the first channel, an IoctlRequest with request kAttachChannel and size 0,
 * with one end of a fresh SOCK_SEQPACKET socketpair attached (SCM_RIGHTS).
 * The server answers it on the new channel (ret 0, or -1 and the errno that
 * refuses it) and from then on answers every request on the channel it came
 * on. The client keeps at most one request outstanding per channel, so the
 * reply a thread waits for is the next packet on its own channel and no
 * other thread is woken to hand it on. No ioctl number has bits above 32. */
constexpr uint64_t kAttachChannel = 0x4853434800000001ULL;  /* "HSCH", 1 */
constexpr int kMaxChannels = 16;   /* side channels of one open, the first included */

/* After each request the server polls its sockets without sleeping for this
 * long (programs make their requests in runs): a request made within it is
 * answered within microseconds, one made later may wait for the server to
 * wake up. */
constexpr int64_t kServerBusyPollNs = 200000;

/* Fills addr for a Unix socket at path. Paths longer than sun_path go
 * through /proc/self/fd/N of the parent directory, opened into *dirfd (the
 * caller closes it after bind/connect; -1 when not needed). Returns the
 * address length, or 0 with errno set. */
socklen_t unix_address(const std::string& path, struct sockaddr_un* addr, int* dirfd);

/* Sends one packet of size bytes on a SOCK_SEQPACKET socket, with fd
 * attached (SCM_RIGHTS) when fd >= 0. No SIGPIPE; retried on EINTR.
 * Returns what sendmsg returns. fd stays the caller's to close. */
ssize_t send_with_fd(int sock, const void* data, size_t size, int fd);

/* Receives one packet of at most size bytes; *fd is the one descriptor
 * attached (close-on-exec), or -1. Descriptors beyond the first are closed,
 * so a peer cannot leak them into this process. flags go to recvmsg
 * (MSG_DONTWAIT). Retried on EINTR; returns what recvmsg returns (-1 with
 * EAGAIN on an empty non-blocking socket). */
ssize_t recv_with_fd(int sock, void* data, size_t size, int* fd, int flags = 0);

}  // namespace hw::proto
