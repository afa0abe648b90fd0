// The accepting side of local test servers: a socket listening on an ephemeral port of
// 127.0.0.1, and a thread of its own that hands each accepted connection in turn to the server's
// function, closing it when the function returns. The socket alone serves tests that need a
// listener that never accepts.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

namespace testing_support {

// A TCP socket listening on an ephemeral port of 127.0.0.1; closed when destroyed.
class ListeningSocket {
 public:
  // Listens at once, with room for `backlog` connections not yet accepted (throws
  // std::runtime_error when it cannot).
  explicit ListeningSocket(int backlog = 16);
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class LoopbackListener {
 public:
  // Serves one connection; should return soon once `stopping` is set.
  using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  // Listens at once (throws std::runtime_error when it cannot) and accepts until destroyed.
  explicit LoopbackListener(Serve serve);
  // Stops accepting, waits for the connection in hand and closes the socket.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return socket_.port(); }

 private:
  void Accept();

  Serve serve_;
  ListeningSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends `data`; false when the peer is gone.
bool SendRaw(int fd, std::string_view data);

}  // namespace testing_support
