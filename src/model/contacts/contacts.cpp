#include "model/contacts/contacts.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <map>
#include <set>

#include "model/accounts/accounts.h"
#include "model/users/users.h"
#include "storage/sql/query.h"
#include "util/log.h"
#include "util/time.h"
#include "util/validate.h"

namespace kiv::model::contacts {
namespace {

namespace accounts = kiv::model::accounts;
using tables::ContactUser;
using tables::ContactsUnFollow;
using tables::ContactsWasFollow;

uint32_t Now() { return uint32_t(std::time(nullptr)); }


bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The columns "contact.update" may write, with their kind: a number, or a text of at most n
// characters. The keys the server owns (contact_id, contact_uid, create_uid, created_at, last_aid)
// are not among them.
struct Editable {
  std::string_view column;
  size_t textLimit;  // 0: a number
  std::string_view label;
};
constexpr Editable kEditable[] = {
    {"own_uid", 0, "负责人"},          {"is_follow", 0, "重要标记"},
    {"is_policymakers", 0, "决策人标记"}, {"next_contact_time", 0, "下次拜访时间"},
    {"positions", 128, "职位"},         {"contact_address", 512, "联系地址"},
};

Status CheckTexts(const Contacts& c) {
  if (validate::Utf8Length(c.Positions) > 128) return Status::Error("职位不能超过128个字符");
  if (validate::Utf8Length(c.ContactAddress) > 512) return Status::Error("联系地址不能超过512个字符");
  return Status::Ok();
}

// The owner's contact, or the refusal: none, or someone else's.
Result<Contacts> OwnContact(uint32_t agentUid, uint32_t contactId, std::string_view notOwner) {
  auto c = GetContactInfo(contactId);
  if (!c.ok()) return c;
  if (c.value.ContactId == 0) return {Status::Error(std::string(kMsgNoContact)), {}};
  if (c.value.OwnUid != agentUid) return {Status::Error(std::string(notOwner)), {}};
  return c;
}

Result<bool> IsAgent(const sql::Db& db, uint64_t uid) {
  tables::Managers m;
  auto r = db.Model<tables::Managers>().Where("uid = ?", uid).First(m);
  if (!r.ok()) return {r.status, false};
  return {Status::Ok(), r.value};
}

// Reads a column value from the request: numbers as non-negative 32-bit integers (a decimal text is
// taken too), texts within their column.
Result<sql::Value> ColumnValue(const Editable& e, const boost::json::value& v) {
  const Status bad = Status::Error(std::string(e.label) + "格式不正确");
  if (e.textLimit > 0) {
    if (!v.is_string()) return {bad, {}};
    std::string_view s = v.as_string();
    if (validate::Utf8Length(s) > e.textLimit)
      return {Status::Error(std::string(e.label) + "不能超过" + std::to_string(e.textLimit) + "个字符"), {}};
    return {Status::Ok(), sql::Value(s)};
  }
  int64_t n = -1;
  if (v.is_int64()) n = v.as_int64();
  else if (v.is_uint64() && v.as_uint64() <= std::numeric_limits<uint32_t>::max()) n = int64_t(v.as_uint64());
  else if (v.is_string() && !ParseInt(v.as_string(), n)) n = -1;
  if (n < 0 || n > int64_t(std::numeric_limits<uint32_t>::max())) return {bad, {}};
  return {Status::Ok(), sql::Value(n)};
}

const Editable* FindEditable(std::string_view key) {
  for (const auto& e : kEditable)
    if (e.column == key) return &e;
  return nullptr;
}

}  // namespace

Status CheckContactData(const boost::json::object& data) {
  for (const auto& [k, v] : data) {
    const Editable* e = FindEditable(k);
    if (!e) return Status::Error("不能修改的字段: " + std::string(k));
    if (auto r = ColumnValue(*e, v); !r.ok()) return r.status;
  }
  return Status::Ok();
}

namespace {

ContactPage Colleagues(int64_t page, int64_t limit) {
  ContactPage out;
  auto count = accounts::NewChain().query.Count();
  out.count = count.ok() ? count.value : 0;
  protocol::Page p;
  p.P = int(page);
  p.Limit = int(limit);
  auto agents = accounts::FindManager(p);
  if (!agents.ok()) return out;
  for (auto& a : agents.value) {
    const auto& u = a.User.User;
    ContactAndColleagueItem item;
    item.Uid = a.Manager.Uid;
    item.Nickname = u.Nickname;
    item.PhoneNumber = u.PhoneNumber;
    item.Email = u.Email;
    item.Qq = u.Qq;
    item.Wx = u.Wx;
    item.IsColleague = true;
    item.Avatar = std::move(a.User.Avatar);
    out.rows.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Result<ContactPage> ContactList(uint32_t agentUid, std::string_view key, std::string_view keywords, int64_t page,
                                int64_t limit) {
  if (key == "colleague") return {Status::Ok(), Colleagues(page, limit)};
  sql::Db db = sql::DB();
  auto joined = [&] {
    return db.Table("contacts", "a")
        .Select("a.*, b.*, c.*")
        .LeftJoin("users as b", "a.contact_uid = b.uid")
        .LeftJoin("resources as c", "b.avatar_rid = c.resource_id");
  };
  // Only "search" reads the users' columns; the other keys count and page the contacts alone.
  auto q = key == "search" ? joined() : db.Table("contacts", "a");
  if (key == "search") {
    std::string like = "%" + std::string(keywords) + "%";
    int64_t n = 0;
    // A text that is no number names no uid (MySQL would read "12ab" as 12).
    if (!ParseInt(keywords, n)) n = 0;
    q.Where("a.own_uid = ? and (b.uid = ? or b.phone_number like ? or b.email like ? or b.qq like ? or b.wx like ?)",
            agentUid, n, like, like, like, like);
  } else if (key == "customer") {
    q.Where("a.own_uid = ?", agentUid);
  } else if (key == "important") {
    q.Where("a.own_uid = ? and a.is_follow = ?", agentUid, int(ContactsWasFollow));
  } else if (key == "tobeContacted") {
    auto [start, end] = TodayStartAndEndTime();
    q.Where("a.own_uid = ? and a.next_contact_time >= ? and a.next_contact_time <= ?", agentUid, start, end);
  } else {
    return {Status::Error(std::string(kMsgListFailed)), {}};
  }
  ContactPage out;
  auto count = q.Count();
  out.count = count.ok() ? count.value : 0;
  std::vector<ContactUser> rows;
  // The page's ids first, then their rows: the joins are made for the page only. A failed read is
  // an empty page, as a list that simply has no rows.
  std::vector<uint32_t> ids;
  Status st = q.Order("a.next_contact_time DESC, a.contact_id DESC").Paginate(page, limit).Pluck("a.contact_id", ids);
  if (st.ok() && !ids.empty())
    st = joined().Where("a.contact_id in ?", ids).Order("a.next_contact_time DESC, a.contact_id DESC").Find(rows);
  if (!st.ok()) {
    log::Errorf("获取联系人列表失败 {}", st.message());
    rows.clear();
  }
  out.rows.reserve(rows.size());
  for (auto& r : rows) {
    ContactAndColleagueItem item;
    const auto& u = r.User.User;
    item.Uid = u.Uid;
    item.Nickname = u.Nickname;
    item.PhoneNumber = u.PhoneNumber;
    item.Email = u.Email;
    item.Qq = u.Qq;
    item.Wx = u.Wx;
    item.IsColleague = false;
    item.Contact = std::move(r.Contact);
    item.Avatar = std::move(r.User.Avatar);
    out.rows.push_back(std::move(item));
  }
  return {Status::Ok(), std::move(out)};
}

Result<std::optional<ContactInfo>> GetUserContactInfo(uint32_t ownerUid, uint32_t contactUid) {
  Contacts c;
  auto r = sql::DB().Model<Contacts>().Where("contact_uid = ? and own_uid = ?", contactUid, ownerUid).First(c);
  if (!r.ok()) return {r.status, std::nullopt};
  if (!r.value) return {Status::Ok(), std::nullopt};
  ContactInfo info;
  info.RelationUsers = users::GetByUidList({c.ContactUid, c.CreateUid, c.OwnUid});
  info.Contact = std::move(c);
  return {Status::Ok(), std::move(info)};
}

Status SaveContact(Contacts& contact) {
  if (contact.ContactUid == 0) return Status::Error("联系人UID不能为空");
  if (contact.CreateUid == 0) return Status::Error("创建者UID不能为空");
  if (auto st = CheckTexts(contact); !st.ok()) return st;
  sql::Db db = sql::DB();
  Contacts found;
  auto r = db.Model<Contacts>().Where("contact_uid = ? and own_uid = ?", contact.ContactUid, contact.OwnUid).First(found);
  if (!r.ok()) return r.status;
  const bool existing = r.value;
  // The id is the server's: the existing contact's, or the one the insert assigns.
  contact.ContactId = existing ? found.ContactId : 0;
  if (existing) {
    contact.CreatedAt = found.CreatedAt;
    contact.LastAid = found.LastAid;
  }
  return db.Transaction([&](sql::Db& tx) -> Status {
    const uint32_t now = Now();
    if (contact.CreatedAt == 0) contact.CreatedAt = now;
    if (existing) {
      if (auto st = tx.Update(contact); !st.ok()) return st;
    } else if (auto st = tx.Insert(contact); !st.ok()) {
      return st;
    }
    ContactsActivities a;
    a.ContactId = contact.ContactId;
    a.ActivityType = existing ? tables::ActivityTypeEdit : tables::ActivityTypeCreate;
    a.CreateUid = contact.CreateUid;
    a.CreatedAt = now;
    return tx.Insert(a);
  });
}

Status UpdateContact(uint32_t agentUid, uint32_t contactId, uint8_t activityType, const boost::json::object& request) {
  if (contactId == 0) return Status::Error("缺少联系人ID");
  if (activityType == 0) return Status::Error("缺少事件类型");
  if (auto st = CheckContactData(request); !st.ok()) return st;
  auto c = OwnContact(agentUid, contactId, kMsgNotOwner);
  if (!c.ok()) return c.status;
  boost::json::object data = request;
  sql::Db db = sql::DB();
  const bool transfer = activityType == tables::ActivityTypeTransform;
  if (transfer && !data.contains("own_uid")) return Status::Error("请指定新的负责人");
  if (data.contains("own_uid")) {
    auto owner = ColumnValue(*FindEditable("own_uid"), data.at("own_uid"));
    auto agent = IsAgent(db, owner.value.AsUint());
    if (!agent.ok()) return agent.status;
    if (!agent.value) return Status::Error("新的负责人不是客服");
  }
  if (transfer) data["is_follow"] = int(ContactsUnFollow);
  std::map<std::string, sql::Value> columns;
  for (const auto& [k, v] : data) columns[std::string(k)] = ColumnValue(*FindEditable(k), v).value;
  return db.Transaction([&](sql::Db& tx) -> Status {
    if (!columns.empty()) {
      auto u = tx.Model<Contacts>().Where("contact_id = ?", contactId).UpdateColumns(columns);
      if (!u.ok()) return u.status;
    }
    ContactsActivities a;
    a.ContactId = contactId;
    a.CreateUid = agentUid;
    a.ActivityType = ActivityType(activityType);
    a.ActivityData = json::Raw{json::Encode(boost::json::value(data))};
    a.CreatedAt = Now();
    return tx.Insert(a);
  });
}

Status DeleteContact(uint32_t agentUid, uint32_t contactId) {
  if (contactId == 0) return Status::Error("缺少联系人ID");
  auto c = OwnContact(agentUid, contactId, "没有删除权限");
  if (!c.ok()) return c.status;
  return sql::DB().Model<Contacts>().Where("contact_id = ?", contactId).Delete().status;
}

Result<Contacts> GetContactInfo(uint32_t contactId) {
  Contacts c;
  auto r = sql::DB().Model<Contacts>().Where("contact_id = ?", contactId).First(c);
  if (!r.ok()) return {r.status, {}};
  return {Status::Ok(), std::move(c)};
}

Result<ActivityPage> ActivitiesPageList(uint32_t agentUid, uint32_t contactId, int64_t page, int64_t limit) {
  if (contactId == 0) return {Status::Error("联系人ID不能为空"), {}};
  auto c = OwnContact(agentUid, contactId, kMsgNotOwner);
  if (!c.ok()) return {c.status, {}};
  auto q = sql::DB().Model<ContactsActivities>().Where("contact_id = ?", contactId);
  ActivityPage out;
  auto count = q.Count();
  if (!count.ok()) return {count.status, {}};
  out.count = count.value;
  if (auto st = q.Order("activity_id DESC").Paginate(page, limit).Find(out.rows); !st.ok()) return {st, {}};
  if (out.rows.empty()) return {Status::Ok(), std::move(out)};
  std::vector<uint32_t> uids;
  std::set<uint32_t> seen;
  auto add = [&](uint32_t uid) {
    if (seen.insert(uid).second) uids.push_back(uid);
  };
  for (const auto& a : out.rows) {
    add(a.CreateUid);
    if (a.ActivityType != tables::ActivityTypeTransform || a.ActivityData.empty()) continue;
    auto v = json::Parse(a.ActivityData.text);
    const boost::json::value* own = v.ok() && v.value.is_object() ? v.value.as_object().if_contains("own_uid") : nullptr;
    int64_t uid = -1;
    if (own && own->is_int64()) uid = own->as_int64();
    else if (own && own->is_uint64()) uid = int64_t(own->as_uint64());
    if (uid < 0 || uid > int64_t(std::numeric_limits<uint32_t>::max())) {
      log::Warnf("获取活动数据失败 activity_id={}", a.ActivityId);
      continue;
    }
    add(uint32_t(uid));
  }
  out.related = users::GetByUidList(uids);
  return {Status::Ok(), std::move(out)};
}

Status AddActivity(uint32_t agentUid, uint32_t nextContactTime, ContactsActivities& activity) {
  activity.CreateUid = agentUid;
  if (activity.ActivityType == 0) return Status::Error("请指定活动类型");
  if (activity.CreateUid == 0) return Status::Error("请指定创建活动人员UID");
  if (activity.ContactId == 0) return Status::Error("请指定联系人ID");
  auto c = OwnContact(agentUid, activity.ContactId, kMsgNotOwner);
  if (!c.ok()) return c.status;
  return sql::Transaction([&](sql::Db& tx) -> Status {
    activity.ActivityId = 0;
    activity.CreatedAt = Now();
    if (auto st = tx.Insert(activity); !st.ok()) return st;
    return tx.Model<Contacts>()
        .Where("contact_id = ?", activity.ContactId)
        .UpdateColumns({{"last_aid", sql::Value(activity.ActivityId)}, {"next_contact_time", sql::Value(nextContactTime)}})
        .status;
  });
}

Result<int64_t> ContactCountByCreateTime(uint32_t t) {
  return sql::DB().Model<Contacts>().Where("created_at >= ?", t).Count();
}

Result<std::vector<ContactsActivities>> AllActivitiesByCreateTime(uint32_t t) {
  std::vector<ContactsActivities> rows;
  if (auto st = sql::DB().Model<ContactsActivities>().Where("created_at >= ?", t).Find(rows); !st.ok()) return {st, {}};
  return {Status::Ok(), std::move(rows)};
}

}  // namespace kiv::model::contacts
