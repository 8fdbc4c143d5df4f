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
// A request of a quick action (Route::quick) runs right on the calling thread instead, while
// nothing else of its connection runs or waits and the inline policy allows it (SetInlineRuns).
void Dispatch(const std::shared_ptr<Client>& c, std::string_view message, Time now,
              const std::function<void(std::function<void()>)>& run);
void Dispatch(const std::shared_ptr<Client>& c, std::string_view message, Time now);
void Dispatch(const std::shared_ptr<Client>& c, std::string_view message);

// The inline policy of quick actions: they run on the reading thread only while `allowed()` says
// so (checked per request: the stores in use may change). Empty, the default, runs every request
// through `run`. Set at start, before requests arrive.
void SetInlineRuns(std::function<bool()> allowed);
// Whether quick actions run inline now.
bool InlineRunsOn();

}  // namespace kiv::ws
