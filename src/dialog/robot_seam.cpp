/*
 * Holds the process-wide robot engine pointer without owning it; while none is set, dialogs get no
 * robot.
 */
#include "dialog/robot.h"

#include <atomic>

namespace kiv::dialog {
namespace {
std::atomic<RobotEngine*> g_engine{nullptr};
}

void SetRobotEngine(RobotEngine* engine) { g_engine.store(engine); }
RobotEngine* GetRobotEngine() { return g_engine.load(); }

std::shared_ptr<Robot> GetRobot(uint64_t channelId, Dialog& d) {
  // Loaded once, so the null test and the call see the same engine.
  auto* e = g_engine.load();
  return e ? e->NewRobot(channelId, d) : nullptr;
}

}  // namespace kiv::dialog
