#pragma once
// Each agent's own contact list (table contacts) and the history of every contact (table
// contacts_activities). An agent sees, changes and deletes only the contacts it owns: every
// operation that takes the agent's uid checks the owner.
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tables/composite.h"
#include "tables/records.h"
#include "util/status.h"

namespace kiv::model::contacts {

using tables::ActivityType;
using tables::ContactAndColleagueItem;
using tables::ContactInfo;
using tables::Contacts;
using tables::ContactsActivities;
using tables::UsersAndAvatar;

inline constexpr std::string_view kMsgListFailed = "获取联系人失败";
inline constexpr std::string_view kMsgNoContact = "获取联系人信息失败";
inline constexpr std::string_view kMsgNotOwner = "没有修改权限";

// The contact list of one agent by key: "search" (uid, or a part of the mobile number, e-mail, QQ or
// WeChat id), "customer" (all), "important" (marked), "tobeContacted" (next contact between today's
// local midnight and the next one, both included), newest next-contact first; or "colleague": all
// agents in storage order (not contacts). One page with the bounds of sql Paginate; `count` is all
// matching rows. Any other key: "获取联系人失败".
struct ContactPage {
  std::vector<ContactAndColleagueItem> rows;
  int64_t count = 0;
};
Result<ContactPage> ContactList(uint32_t agentUid, std::string_view key, std::string_view keywords, int64_t page,
                                int64_t limit);

// The agent's contact for that user, with the contact user, creator and owner (none: no value).
Result<std::optional<ContactInfo>> GetUserContactInfo(uint32_t ownerUid, uint32_t contactUid);

// Inserts the contact, or updates the one the owner already has for that user, and records the
// create or edit activity (dated now), in one transaction. The row gets its id.
Status SaveContact(Contacts& contact);

// Checks the keys and values of a "contact.update" request: every key an editable column, every
// value of its column's kind and length ("不能修改的字段: key" otherwise).
Status CheckContactData(const boost::json::object& data);

// Writes the columns named in `data` (only the editable ones: own_uid, is_follow, is_policymakers,
// positions, contact_address, next_contact_time; any other key is refused) and records the activity,
// in one transaction. A transfer (ActivityTypeTransform) needs `own_uid`, an existing agent, and
// clears the important mark.
Status UpdateContact(uint32_t agentUid, uint32_t contactId, uint8_t activityType, const boost::json::object& data);

// Deletes the agent's own contact ("没有删除权限" for another owner's). Activities stay.
Status DeleteContact(uint32_t agentUid, uint32_t contactId);

// The contact by id (a zero record when none).
Result<Contacts> GetContactInfo(uint32_t contactId);

// One page of the history of the agent's own contact, newest first, with the users it mentions
// (recorders and the new owners of transfers).
struct ActivityPage {
  std::vector<ContactsActivities> rows;
  int64_t count = 0;
  std::vector<UsersAndAvatar> related;
};
Result<ActivityPage> ActivitiesPageList(uint32_t agentUid, uint32_t contactId, int64_t page, int64_t limit);

// Records a visit on the agent's own contact and sets its next contact time and latest activity, in
// one transaction. The activity gets its id; its creator is the agent.
Status AddActivity(uint32_t agentUid, uint32_t nextContactTime, ContactsActivities& activity);

// For the daily statistics: contacts / activities created at or after Unix time t.
Result<int64_t> ContactCountByCreateTime(uint32_t t);
Result<std::vector<ContactsActivities>> AllActivitiesByCreateTime(uint32_t t);

}  // namespace kiv::model::contacts
