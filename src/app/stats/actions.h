#pragma once
// The statistics page: the sums of a period next to the period before it, and the live connections.
namespace kiv::ws {
class Context;
}

namespace kiv::app::stats {

void ActionIndex(ws::Context& c);  // "sysStats"

}  // namespace kiv::app::stats
