// Ports of the loopback address kept for a test, so that nobody else takes them while it runs:
// bound and never listening, one refuses connections, as a server that is down; listening, the
// kernel accepts them and nobody reads or answers, as a server whose process hangs.
#ifndef ZELKOR_TESTS_LOOPBACK_PORT_H
#define ZELKOR_TESTS_LOOPBACK_PORT_H

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

class LoopbackPort {
  public:
    LoopbackPort(const LoopbackPort &) = delete;
    LoopbackPort &operator=(const LoopbackPort &) = delete;
    ~LoopbackPort() { close(fd_); }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/osp"; }

  protected:
    explicit LoopbackPort(bool listening) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            (listening && listen(fd_, 16) != 0) ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
            throw std::runtime_error(std::string("no loopback port: ") + strerror(errno));
        }
        port_ = ntohs(a.sin_port);
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Refuses every connection.
class ClosedPort : public LoopbackPort {
  public:
    ClosedPort() : LoopbackPort(false) {}
};

// Takes every connection and never answers.
class SilentServer : public LoopbackPort {
  public:
    SilentServer() : LoopbackPort(true) {}
};

#endif
