// The seam to the robot engine: a dialog asks for its robot at registration and hands the visitor's
// messages to it while no agent has taken the dialog. The engine (a layer above) plugs itself in at
// start-up; without one no channel has a robot.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dialog/msg.h"
#include "util/json.h"

namespace kiv::dialog {

class Dialog;

// One dialog's robot.
class Robot {
 public:
  virtual ~Robot() = default;
  // Never waits: a full queue drops the message (the visitor's message itself is stored and
  // delivered as always).
  virtual void AddToCustomerMsg(const Msg& m) = 0;
  virtual void Stop() = 0;
  // The robot's record (robot row with its user) and its user record, in their JSON form.
  virtual json::Raw Record() const = 0;
  virtual json::Raw User() const = 0;
  virtual uint64_t Id() const = 0;
};

class RobotEngine {
 public:
  virtual ~RobotEngine() = default;
  virtual std::shared_ptr<Robot> NewRobot(uint64_t channelId, Dialog& d) = 0;
  // The manager's reloads: robots (the live dialogs' robots get their new records), scripts with
  // their events, message templates.
  virtual void RobotsChanged(const std::vector<std::shared_ptr<Dialog>>& live) = 0;
  virtual void ScriptsChanged() = 0;
  virtual void MsgsChanged() = 0;
};

// Set once at start-up, before the first dialog; lives for the process.
void SetRobotEngine(RobotEngine* engine);
RobotEngine* GetRobotEngine();

// The robot serving a new dialog of the channel, or none.
std::shared_ptr<Robot> GetRobot(uint64_t channelId, Dialog& d);
inline void AddToCustomerMsg(Robot& r, const Msg& m) { r.AddToCustomerMsg(m); }
inline void StopRobot(Robot& r) { r.Stop(); }
inline json::Raw RobotRecord(const Robot& r) { return r.Record(); }
inline json::Raw RobotUser(const Robot& r) { return r.User(); }
inline uint64_t RobotId(const Robot& r) { return r.Id(); }

}  // namespace kiv::dialog
