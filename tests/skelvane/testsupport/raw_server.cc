/*
 * Implements the misbehaving-server helper. The listener thread counts each accepted connection
 * and then hands it to the test's handler. Two helpers let handlers drain input or send slowly
 * while watching the stop flag.
 */
#include "skelvane/testsupport/raw_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <thread>
#include <utility>

namespace testsupport {

RawServer::RawServer(Handler handler)
    : handler_(std::move(handler)),
      listener_([this](int fd, const std::atomic<bool>& stopping) {
        ++connections_;
        handler_(fd, stopping);
      }) {}

std::string RawServer::BaseUrl(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(listener_.port());
}

void DrainUntilClosed(int fd, const std::atomic<bool>& stopping) {
  char buf[4096];
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms poll lets the loop see stopping even while the peer stays silent.
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

bool Trickle(int fd, std::string_view data, std::chrono::milliseconds gap,
             const std::atomic<bool>& stopping) {
  for (const char c : data) {
    if (stopping || !testing_support::SendRaw(fd, std::string_view(&c, 1))) return false;
    std::this_thread::sleep_for(gap);
  }
  return true;
}

}  // namespace testsupport
