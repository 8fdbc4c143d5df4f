#pragma once
// The robot engine behind the dialog engine's seam: the reference copies of robots, scripts and
// message templates, and one robot per dialog of a channel that has enabled robots.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string_view>

#include "tables/records.h"
#include "util/status.h"

namespace kiv::robot {

// What the robot needs from the users and tickets areas, set at start-up. An absent hook fails the
// step ("创建联系人失败"; a ticket that cannot be created is dropped, as any ticket failure is).
struct Hooks {
  // The visitor's account of a type ("phone_number", "email", "qq", "wx"): the user's uid.
  std::function<Result<uint32_t>(std::string_view type, std::string_view account, std::string_view visitorId)>
      SaveAccount;
  std::function<Status(tables::Tickets&)> CreateTicket;
};
void SetHooks(Hooks h);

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
