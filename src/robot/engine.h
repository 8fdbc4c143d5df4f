#pragma once
// The robot engine behind the dialog engine's seam: the reference copies of robots, scripts and
// message templates, and one robot per dialog of a channel that has enabled robots.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string_view>

namespace kiv::robot {

// Plugs the engine into the dialog seam and listens for the reference topics other instances
// announce. Once, at start-up.
void Install();

// Announces a reference change ("robotUpdate", "scriptUpdate", "msgTplUpdate") on this instance and,
// through the key store, on every instance sharing it.
void Announce(std::string_view topic);

// Tests: the clock of the template windows (null: the system clock) and a pause before each answer.
void SetClockForTest(std::function<std::time_t()> now);
void SetAnswerDelayForTest(int milliseconds);

}  // namespace kiv::robot
