#pragma once
// The server running inside a test binary: the real action table and "/ws" endpoint behind the
// HTTP server, on an ephemeral port, the hub started with the given (usually shortened) intervals.
// The hub is process-wide, so there is one server per test binary: the first Start wins.
#include <cstdint>
#include <functional>

#include "ws/hub.h"

namespace kiv::testing {

class TestServer {
 public:
  // `extraActions` may register test-only actions next to the real table.
  static TestServer& Start(const ws::Settings& settings, std::function<void()> extraActions = {});
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;
};

}  // namespace kiv::testing
