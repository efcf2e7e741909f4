/* notice_server.h -- an abstract-namespace stream server that sends notice
 * texts to every connected client (the modemd and wcnd daemons of the
 * simulated handset). */
#pragma once

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/hw.h"
#include "sim/device.h"

namespace sim {

class NoticeServer {
  public:
    NoticeServer(Server& server, const char* name) : server_(server), name_(name) {}
    ~NoticeServer() {
        for (int fd : clients_) ::close(fd);
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }

    /* Listens on the name made unique to the root (hw::abstract_name). */
    bool listen() {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd_ < 0) return false;
        std::string abstract = hw::abstract_name(name_.c_str());
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        size_t len = std::min(abstract.size(), sizeof addr.sun_path - 1);
        memcpy(addr.sun_path + 1, abstract.data(), len);
        socklen_t alen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + len);
        if (::bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&addr), alen) != 0 ||
            ::listen(listen_fd_, 8) != 0) {
            fprintf(stderr, "handsim: %s server: %s\n", name_.c_str(), strerror(errno));
            ::close(listen_fd_);
            listen_fd_ = -1;
            return false;
        }
        server_.watch_fd(listen_fd_, POLLIN, [this](short) { accept_one(); });
        return true;
    }

    /* Sends text to every client; the number of clients it reached. */
    int send(const std::string& text) {
        int sent = 0;
        for (size_t i = 0; i < clients_.size();) {
            ssize_t n = ::send(clients_[i], text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == static_cast<ssize_t>(text.size())) {
                sent++;
                i++;
            } else {
                drop(i);
            }
        }
        return sent;
    }
    /* Hangs up on every client (they read end of file). */
    int hang_up() {
        int n = static_cast<int>(clients_.size());
        while (!clients_.empty()) drop(0);
        return n;
    }
    size_t clients() const { return clients_.size(); }

    /* The verb NAME-notice: TEXT to every client, or --hangup. */
    void verb(std::shared_ptr<VerbCall> call) {
        const auto& a = call->args();
        if (a.size() != 1 || a[0].empty())
            return call->reply(2, name_ + "-notice: wants TEXT (or --hangup)\n");
        if (a[0] == "--hangup") return call->reply(0, std::to_string(hang_up()) + " client(s)\n");
        int n = send(a[0]);
        if (n == 0) return call->reply(1, name_ + "-notice: no client is connected\n");
        call->reply(0, "sent to " + std::to_string(n) + " client(s)\n");
    }

  private:
    void accept_one() {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        clients_.push_back(fd);
        /* A client that closes (or writes) is noticed here. */
        server_.watch_fd(fd, POLLIN, [this, fd](short) {
            char buf[256];
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0 || (n < 0 && errno == EAGAIN)) return;
            for (size_t i = 0; i < clients_.size(); i++)
                if (clients_[i] == fd) return drop(i);
        });
    }
    void drop(size_t i) {
        server_.unwatch_fd(clients_[i]);
        ::close(clients_[i]);
        clients_.erase(clients_.begin() + static_cast<long>(i));
    }

    Server& server_;
    std::string name_;
    int listen_fd_ = -1;
    std::vector<int> clients_;
};

}  // namespace sim
