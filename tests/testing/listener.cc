#include "testing/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace testing_support {

ListeningSocket::ListeningSocket(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind/listen");
  }
  port_ = ntohs(addr.sin_port);
}

ListeningSocket::~ListeningSocket() { ::close(fd_); }

LoopbackListener::LoopbackListener(Serve serve) : serve_(std::move(serve)) {
  thread_ = std::thread([this] { Accept(); });
}

// The socket closes after the thread has ended.
LoopbackListener::~LoopbackListener() {
  stop_ = true;
  thread_.join();
}

void LoopbackListener::Accept() {
  while (!stop_) {
    // Woken now and then to see whether the server is being destroyed.
    pollfd p{socket_.fd(), POLLIN, 0};
    // The 20 ms poll bounds how long the destructor's join waits when no client comes.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_(fd, stop_);
    ::close(fd);
  }
}

bool SendRaw(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace testing_support
