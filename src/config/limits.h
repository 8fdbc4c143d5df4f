// Our own limits (YAML/JSON "limits") and their defaults, the one place the connection layer takes
// them from too.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/types.h"

namespace kiv::config {

// Missing or zero values take the defaults.
struct Limits {
  Duration SendQueueWait{};     // how long a sender waits for room in a full send queue
  int64_t MaxMessageSize = 0;   // largest WebSocket message accepted, bytes
};
inline constexpr Duration kDefaultSendQueueWait = std::chrono::seconds(5);
inline constexpr int64_t kDefaultMaxMessageSize = 16 << 20;

}  // namespace kiv::config
