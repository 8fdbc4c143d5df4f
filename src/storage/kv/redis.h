#pragma once
// The Redis key store (hiredis): a small pool of command connections whose callers share round
// trips when they overlap, and one subscriber connection with its own thread that reconnects and
// subscribes again by itself.

#include <functional>
#include <memory>
#include <string>

#include "storage/kv/keystore.h"

namespace kiv::kv {

struct RedisOptions {
  std::string addr;  // host:port
  std::string username;
  std::string password;
  int db = 0;
  int pool_size = 8;     // most command connections open at once
  int min_idle = 0;      // idle connections kept even past idle_timeout
  Duration idle_timeout = std::chrono::minutes(5);  // 0 or less: idle connections are kept
  Duration connect_timeout = std::chrono::seconds(5);
  Duration io_timeout = std::chrono::seconds(3);
  size_t max_batch = 256;  // most commands written in one round trip
};

// Checks the address; connections are made lazily.
Result<std::shared_ptr<KeyStore>> NewRedisStore(RedisOptions options);

}  // namespace kiv::kv
