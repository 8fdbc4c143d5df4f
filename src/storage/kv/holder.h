#pragma once
// The process-wide key store: connected once at start, watched every 10 seconds, reconnected after
// failures. Every key-store operation starts with Use(), which also keeps the system status.

#include <memory>

#include "config/config.h"
#include "storage/kv/keystore.h"
#include "util/status.h"
#include "util/types.h"

namespace kiv::kv {

// Once per process (later calls do nothing): builds the store from the running configuration
// (redis.store; an empty addr selects the embedded store), checks it and starts the watch.
void ConnectRedis();

// The store, for every caller. Sets the system status to the Redis error while the last check (or
// the last connection failure) says the store is unusable, to OK otherwise. The returned store stays
// valid across reconnects; subscriptions made on it move to the new connection by themselves.
// Before ConnectRedis, the store fails every operation and the status is left alone.
std::shared_ptr<KeyStore> Use();
// The same store and the same status upkeep, without a reference of the caller's own: the calls of
// every chat message copied the shared pointer, writing its count (one cache line for all threads).
// The store lives for the process.
KeyStore& Store();

// A PING limited to 5 seconds; the result is kept as the store's health and returned.
Status CanIUseRedis();

// Checks settings on a connection of their own (a PING limited to 5 seconds), leaving the store in
// use and its health untouched; an empty address (the embedded store) always passes.
Status TryRedis(const config::RedisDBConfig& settings);

// The stored result of the last check (what the installer reports after RetryConnectToRedis).
Status RedisErr();

// Builds the store again from the running configuration (after a failure, or after the installer
// changed the settings), moves the subscriptions over and closes the old connections.
void RetryConnectToRedis();

// Whether ConnectRedis has run.
bool RedisConnected();

// The period of the watch (10 seconds). Tests shorten it; takes effect at the next period.
void SetRedisWatchInterval(Duration d);

}  // namespace kiv::kv
