// The seam to the robot engine: a dialog asks for its robot at registration and hands the visitor's
// messages to it while no agent has taken the dialog.
#pragma once

#include <cstdint>
#include <memory>

#include "dialog/msg.h"
#include "util/json.h"

namespace kiv::dialog {

class Dialog;
class Robot;

// The robot serving a new dialog of the channel, or none.
std::shared_ptr<Robot> GetRobot(uint64_t channelId, Dialog& d);
// Queues a visitor message for the robot's worker.
void AddToCustomerMsg(Robot& r, const Msg& m);
// Asks the robot's worker to stop (the dialog ended).
void StopRobot(Robot& r);
// The robot's record (robot row with its user) and its user record, in their JSON form.
json::Raw RobotRecord(const Robot& r);
json::Raw RobotUser(const Robot& r);
uint64_t RobotId(const Robot& r);

}  // namespace kiv::dialog
