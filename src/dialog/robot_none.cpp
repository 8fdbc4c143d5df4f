// The build without a robot engine: no channel has a robot.
#include "dialog/robot.h"

namespace kiv::dialog {

std::shared_ptr<Robot> GetRobot(uint64_t, Dialog&) { return nullptr; }
void AddToCustomerMsg(Robot&, const Msg&) {}
void StopRobot(Robot&) {}
json::Raw RobotRecord(const Robot&) { return {}; }
json::Raw RobotUser(const Robot&) { return {}; }
uint64_t RobotId(const Robot&) { return 0; }

}  // namespace kiv::dialog
