#pragma once
// Values stored in the table columns (unsigned 8-bit, except PriorityType).
#include <cstdint>

namespace kiv::tables {

enum PriorityType : int32_t {
  PriorityRobot = 1,     // a robot answers first; an agent is brought in when no robot serves
  PriorityCustomer = 2,  // the dialog goes to an agent as soon as the visitor writes
};

enum ContactsFollow : uint8_t { ContactsWasFollow = 1, ContactsUnFollow = 2 };
enum ContactsPolicymakers : uint8_t { ContactsWasPolicymakers = 1, ContactsNotPolicymakers = 2 };

enum Scope : uint8_t {
  ScopeNormalUser = 1,  // visitors and contacts
  ScopeSysUser = 2,     // the user rows of agents and robots
};

enum ActivityType : uint8_t {
  ActivityTypeCreate = 10,
  ActivityTypeTransform = 12,
  ActivityTypeEdit = 15,
  ActivityTypeVisitTelephone = 20,
  ActivityTypeVisitEmail = 21,
  ActivityTypeVisitMsg = 22,
  ActivityTypeVisitMeet = 23,
  ActivityTypeAct = 30,
};

enum EventType : uint8_t { EventTypeSys = 1, EventTypeUser = 2 };

enum RobotStatus : uint8_t { RobotStatusDisable = 0, RobotStatusEnable = 1 };

enum ScriptMsgType : uint8_t {
  ScriptMsgTypeLoop = 1,       // every day between the times of day of start_at and end_at
  ScriptMsgTypeDateRange = 2,  // from start_at to end_at
};

enum TicketSource : uint8_t { TicketSourceImRobot = 1, TicketSourceCustomer = 2 };
enum TicketStatus : uint8_t { TicketStatusOpen = 1, TicketStatusClose = 2 };
enum TicketProcessStatus : uint8_t {
  TicketProcessStateUnprocessed = 0,
  TicketProcessStateFinished = 1,
  TicketProcessStateNoProcess = 2,
};
enum TicketRelationType : uint8_t { TicketRelationDialogRecords = 1 };
enum TicketEventType : uint8_t {
  TicketEventCreate = 10,
  TicketEventAccept = 11,
  TicketEventClose = 16,
  TicketEventReopen = 17,
  TicketEventAssignRole = 20,
  TicketEventAssignUid = 21,
  TicketEventUnprocessed = 30,
  TicketEventFinished = 31,
  TicketEventNoProcess = 32,
  TicketEventReply = 40,
};

}  // namespace kiv::tables
