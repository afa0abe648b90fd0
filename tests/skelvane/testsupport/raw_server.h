// A TCP server on 127.0.0.1 for tests of servers that misbehave on purpose: each accepted
// connection goes to a handler that may say nothing, trickle, or cut the answer short.
// Connections are served one after another on the server's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "testing/listener.h"

namespace testsupport {

class RawServer {
 public:
  // The handler owns the connection `fd` until it returns (the server closes it then). It should
  // return soon once `stopping` is set.
  using Handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit RawServer(Handler handler);
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // "<scheme>://127.0.0.1:<port>"
  std::string BaseUrl(std::string_view scheme = "http") const;
  int connections() const { return connections_.load(); }

 private:
  Handler handler_;
  std::atomic<int> connections_{0};
  testing_support::LoopbackListener listener_;  // last: its thread uses the members above
};

// Reads and drops what the peer sends until it closes the connection or `stopping` is set.
void DrainUntilClosed(int fd, const std::atomic<bool>& stopping);

// Sends `data` one byte at a time with `gap` between bytes, until done, the peer is gone or
// `stopping` is set; true when all was sent.
bool Trickle(int fd, std::string_view data, std::chrono::milliseconds gap,
             const std::atomic<bool>& stopping);

}  // namespace testsupport
