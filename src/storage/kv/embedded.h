#pragma once
// The in-process key store: for a single instance running without a Redis server.

#include <memory>

#include "storage/kv/keystore.h"

namespace kiv::kv {

struct EmbeddedOptions {
  // Period of the sweep that drops expired keys nobody reads any more.
  Duration sweep_interval = std::chrono::seconds(1);
};

std::shared_ptr<KeyStore> NewEmbeddedStore(EmbeddedOptions options = {});

}  // namespace kiv::kv
