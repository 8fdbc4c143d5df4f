/*
 * Serves the agent's contact requests: listing, reading, saving, updating and deleting contacts,
 * and paging or adding their activities. The handlers take the agent from the connection through
 * AgentUid, not from the request, and pass it to the contact model with each call. Ids and times
 * arrive as 64-bit numbers and are refused or clamped before they are narrowed to the model's
 * types. A failure at any step answers with a code and a message and ends the request.
 */
#include "app/contact/actions.h"

#include <limits>

#include "model/contacts/contacts.h"
#include "model/users/users.h"
#include "ws/context.h"

namespace kiv::app::contact {
namespace {

namespace model = kiv::model::contacts;
using tables::ContactAndColleagueItem;
using tables::Contacts;
using tables::ContactsActivities;
using tables::Users;

// Also the working record of ActionSaveContact: both halves are decoded into it, completed by the
// save and sent back.
struct SaveReply {
  Users User;
  Contacts Contact;
  KIV_FIELDS(SaveReply, KIV_FIELD(User, "user"), KIV_FIELD(Contact, "contact"))
};

struct ActivityIdReply {
  uint32_t ActivityId = 0;
  KIV_FIELDS(ActivityIdReply, KIV_FIELD(ActivityId, "activityId"))
};

// The agent's uid: the connection's unique id as a number (0 when it is none).
uint32_t AgentUid(ws::Context& c) {
  uint64_t uid = c.client.GetUintUniqueId();
  // A larger id becomes 0 instead of being cut to its low 32 bits, where 4294967297 would turn
  // into agent 1.
  return uid <= std::numeric_limits<uint32_t>::max() ? uint32_t(uid) : 0;
}

}  // namespace

void ActionFindContactList(ws::Context& c) {
  const std::string key = c.Get("key");
  // The console pages by count / limit: the page asked for is answered, within the bounds of Paginate.
  int64_t p = c.GetInt("p"), limit = c.GetInt("limit");
  // A page of -3 with a limit of 500 becomes page 1 with 100 rows; a limit of 0 or less becomes
  // 10.
  if (p <= 0) p = 1;
  if (limit > 100) limit = 100;
  else if (limit <= 0) limit = 10;
  auto list = model::ContactList(AgentUid(c), key, c.Get("keywords"), p, limit);
  if (!list.ok()) return c.SendCode(10, model::kMsgListFailed);
  protocol::Page page;
  page.P = int(p);
  page.Limit = int(limit);
  page.Count = list.value.count;
  // An empty page still carries its total, but skips the user lookup, which would have no uids to
  // ask for.
  if (!list.value.rows.empty()) {
    std::vector<uint32_t> uids;
    for (const auto& r : list.value.rows) uids.push_back(r.Uid);
    page.SetRows(list.value.rows);
    page.SetExd(kiv::model::users::GetByUidList(uids));
  }
  c.Send(page);
}

void ActionGetInfo(ws::Context& c) {
  uint64_t contactUid = c.GetId("contactUid");
  // Clamped, not just cast: 4294967297 would otherwise wrap to 1 and ask for another user's
  // contact.
  auto info = model::GetUserContactInfo(AgentUid(c), uint32_t(std::min<uint64_t>(contactUid, UINT32_MAX)));
  if (!info.ok()) return c.SendCode(1, info.message());
  // Finding no contact is not an error: the answer is a plain OK without data.
  if (!info.value) return c.SendOk();
  c.Send(*info.value);
}

void ActionSaveContact(ws::Context& c) {
  SaveReply r;
  // Both parts are decoded before the first save, so a malformed one leaves nothing written.
  if (auto st = json::Decode(c.Get("contact"), r.Contact); !st.ok()) return c.SendCode(1, st.message());
  if (auto st = json::Decode(c.Get("user"), r.User); !st.ok()) return c.SendCode(1, st.message());
  // Set after decoding, so a scope sent by the client has no effect.
  r.User.Scope = tables::ScopeNormalUser;
  // The user goes first because the contact refers to it: the uid is read back from the record
  // after the save, and zero there counts as a failure.
  if (auto st = kiv::model::users::Save(r.User); !st.ok()) return c.SendCode(1, st.message());
  if (r.User.Uid == 0) return c.SendCode(1, "保存联系人失败");
  const uint32_t agent = AgentUid(c);
  r.Contact.ContactUid = r.User.Uid;
  if (r.Contact.ContactUid == agent) return c.SendCode(1, "不能将自己添加为联系人");
  // Owner and creator replace whatever the request carried, so a contact is saved under the
  // connected agent.
  r.Contact.OwnUid = agent;
  r.Contact.CreateUid = agent;
  if (auto st = model::SaveContact(r.Contact); !st.ok()) return c.SendCode(1, st.message());
  c.Send(r);
}

void ActionUpdate(ws::Context& c) {
  uint64_t contactId = c.GetId("contactId");
  if (contactId == 0 || contactId > UINT32_MAX) return c.SendCode(1, "缺少联系人ID");
  int64_t type = c.GetInt("activityType");
  if (type <= 0) return c.SendCode(1, "缺少事件类型");
  // The type is passed on as a uint8_t, where 256 would become 0.
  if (type > 255) return c.SendCode(2, "事件类型不正确");
  auto parsed = json::Parse(c.Get("data"));
  if (!parsed.ok()) return c.SendCode(2, parsed.message());
  if (!parsed.value.is_object()) return c.SendCode(2, "data 必须是一个JSON对象");
  const boost::json::object& data = parsed.value.as_object();
  // The fields are checked before the update; code 2 marks bad input and code 3 an update that
  // failed.
  if (auto st = model::CheckContactData(data); !st.ok()) return c.SendCode(2, st.message());
  if (auto st = model::UpdateContact(AgentUid(c), uint32_t(contactId), uint8_t(type), data); !st.ok())
    return c.SendCode(3, st.message());
  c.SendOk();
}

void ActionDelete(ws::Context& c) {
  uint64_t contactId = c.GetId("contactId");
  if (contactId == 0 || contactId > UINT32_MAX) return c.SendCode(1, "缺少联系人ID");
  if (auto st = model::DeleteContact(AgentUid(c), uint32_t(contactId)); !st.ok()) return c.SendCode(1, st.message());
  c.SendOk();
}

void ActionActivityPageList(ws::Context& c) {
  protocol::Page page = c.GetPage(100);
  uint64_t contactId = std::min<uint64_t>(c.GetId("contactId"), UINT32_MAX);
  auto list = model::ActivitiesPageList(AgentUid(c), uint32_t(contactId), page.P, page.Limit);
  if (!list.ok()) return c.SendCode(1, list.message());
  // Set outside the test for rows, so a page without rows still reports the total.
  page.Count = list.value.count;
  if (!list.value.rows.empty()) {
    page.SetRows(list.value.rows);
    page.SetExd(list.value.related);
  }
  c.Send(page);
}

void ActionAddActivity(ws::Context& c) {
  ContactsActivities a;
  if (auto st = c.GetJson(a); !st.ok()) return c.SendCode(1, st.message());
  // Read apart from the activity record, and must be from 1 to 4294967295 to fit the 32-bit
  // argument.
  int64_t next = c.GetInt("nextContactTime");
  if (next <= 0 || next > int64_t(UINT32_MAX)) return c.SendCode(2, "请设定下次拜访时间");
  if (auto st = model::AddActivity(AgentUid(c), uint32_t(next), a); !st.ok()) return c.SendCode(2, st.message());
  // The id is read from the record after AddActivity has worked on it.
  c.Send(ActivityIdReply{a.ActivityId});
}

}  // namespace kiv::app::contact
