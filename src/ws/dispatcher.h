#pragma once
#include <functional>
#include <memory>
#include <string_view>

#include "util/types.h"

namespace kiv::ws {

class Client;

// Handles one request text of a connection. The steps that never block (heartbeat, ban, rate limit,
// table lookup and the answers they give) run on the calling thread; the handler chain runs as a
// task of its own through `run` (the worker pool), or right here when `run` is empty.
void Dispatch(const std::shared_ptr<Client>& c, std::string_view message, Time now,
              const std::function<void(std::function<void()>)>& run);
void Dispatch(const std::shared_ptr<Client>& c, std::string_view message, Time now);
void Dispatch(const std::shared_ptr<Client>& c, std::string_view message);

}  // namespace kiv::ws
