#include "model/users/users.h"

#include <charconv>
#include <ctime>

#include "model/records/visitor_uid.h"
#include "storage/sql/query.h"
#include "util/log.h"
#include "util/validate.h"

namespace kiv::model::users {
namespace {

using tables::ScopeNormalUser;
using tables::ScopeSysUser;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsLetter(char c) { return IsLower(c) || (c >= 'A' && c <= 'Z'); }

// The text ranges holding every value that starts with the keyword's first two characters in either
// case of an ASCII letter (none when those characters are not plain: wildcards, non-ASCII).
std::vector<std::pair<std::string, std::string>> PrefixRanges(std::string_view kw) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view head = kw.substr(0, 2);
  std::vector<std::string> variants{""};
  for (char ch : head) {
    const bool plain = IsLetter(ch) || IsDigit(ch) || ch == '@' || ch == '.' || ch == '-';
    if (!plain) return {};
    std::vector<std::string> next;
    for (const auto& v : variants) {
      next.push_back(v + ch);
      if (IsLetter(ch)) next.push_back(v + char(ch ^ 0x20));
    }
    variants = std::move(next);
  }
  for (auto& v : variants) {
    std::string to = v;
    to.back() = char(to.back() + 1);
    out.emplace_back(std::move(v), std::move(to));
  }
  return out;
}

// A label of the e-mail pattern's domain part: [0-9a-z][0-9a-z-]{0,30}[0-9a-z].
bool EmailLabel(std::string_view l) {
  if (l.size() < 2 || l.size() > 32) return false;
  if (!(IsDigit(l.front()) || IsLower(l.front())) || !(IsDigit(l.back()) || IsLower(l.back()))) return false;
  for (char c : l)
    if (!(IsDigit(c) || IsLower(c) || c == '-')) return false;
  return true;
}

// Fills the empty fields of `u` (the uid included) from `from`.
void FillFrom(Users& u, const Users& from) {
  json::ForEachField(u, [&](const json::FieldInfo& f, auto& m) {
    json::ForEachField(const_cast<Users&>(from), [&](const json::FieldInfo& g, auto& n) {
      if constexpr (std::is_same_v<std::decay_t<decltype(m)>, std::decay_t<decltype(n)>>) {
        if (f.column == g.column && json::IsEmpty(m)) m = n;
      }
    });
  });
}

bool IsAnother(const Users& u, const Users& found) { return found.Uid != 0 && (u.Uid == 0 || u.Uid != found.Uid); }

Result<Users> FindBy(const sql::Db& db, const char* where, const std::string& value) {
  Users found;
  auto r = db.Model<Users>().Where(where, value).Order("uid DESC").First(found);
  if (!r.ok()) return {r.status, {}};
  return {Status::Ok(), std::move(found)};
}

struct Step {
  std::string Users::*field;
  const char* where;
  Status (*check)(std::string_view);
};

// The identity fields in the order they are looked at.
constexpr Step kSteps[] = {
    {&Users::PhoneNumber, "phone_number = ?", CheckPhoneNumber},
    {&Users::Email, "email = ?", CheckEmail},
    {&Users::Qq, "qq = ?", CheckQq},
    {&Users::Wx, "wx = ?", CheckWx},
};

// The identity-merging save. `normalOnly`: refuse to merge into a system user's row (the robot's bind
// step must never write an agent's or robot's row). `write` false: only resolve whose row it is.
Status SaveUser(Users& u, bool normalOnly, bool write = true) {
  if (auto st = validate::CheckLength(u.BusinessUid, 64, "业务用户ID"); !st.ok()) return st;
  if (auto st = validate::CheckLength(u.Nickname, 128, "昵称"); !st.ok()) return st;
  if (auto st = validate::CheckLength(u.RealName, 64, "真实姓名"); !st.ok()) return st;
  if (auto st = validate::CheckLength(u.Remarks, 255, "备注"); !st.ok()) return st;

  sql::Db db = sql::DB();
  bool pending[4] = {true, true, true, true};
  int counter = 0;
  auto merge = [&](const Users& found, size_t from) -> Status {
    if (IsAnother(u, found)) {
      if (normalOnly && found.Scope == ScopeSysUser) {
        log::Warnf("账号属于客服或机器人的用户 uid={}，不合并", found.Uid);
        return Status::Error("创建联系人失败");
      }
      FillFrom(u, found);
    }
    for (size_t i = from; i < 4; ++i) {
      const std::string& mine = u.*kSteps[i].field;
      if (!mine.empty() && mine == found.*kSteps[i].field) pending[i] = false;
    }
    return Status::Ok();
  };

  if (!u.BusinessUid.empty()) {
    auto found = FindBy(db, "business_uid = ?", u.BusinessUid);
    if (!found.ok()) return found.status;
    if (auto st = merge(found.value, 0); !st.ok()) return st;
    counter = 1;
  }
  for (size_t i = 0; i < 4; ++i) {
    const std::string value = u.*kSteps[i].field;
    if (value.empty() || !pending[i]) continue;
    if (auto st = kSteps[i].check(value); !st.ok()) return st;
    auto found = FindBy(db, kSteps[i].where, value);
    if (!found.ok()) return found.status;
    if (auto st = merge(found.value, i + 1); !st.ok()) return st;
    ++counter;
  }
  if (counter == 0) return Status::Error("请添加联系方式");

  if (!write) return Status::Ok();
  if (u.Uid != 0) {
    Users stored;
    auto got = db.Model<Users>().Where("uid = ?", u.Uid).First(stored);
    if (!got.ok()) return got.status;
    if (!got.value) return Status::Error("获取用户信息失败");
    if (normalOnly && stored.Scope == ScopeSysUser) {
      log::Warnf("账号属于客服或机器人的用户 uid={}，不合并", stored.Uid);
      return Status::Error("创建联系人失败");
    }
    // The scope is the row's own: set when it was inserted, never by a later save.
    Users changes = u;
    changes.Scope = tables::Scope{};
    u.Scope = stored.Scope;
    return db.Model<Users>().Where("uid = ?", u.Uid).Updates(changes).status;
  }
  u.CreatedAt = int32_t(std::time(nullptr));
  return db.Insert(u);
}

}  // namespace

Status CheckPhoneNumber(std::string_view v) {
  // ^1[3456789]\d{9}$
  bool ok = v.size() == 11 && v[0] == '1' && v[1] >= '3' && v[1] <= '9';
  for (size_t i = 2; ok && i < v.size(); ++i) ok = IsDigit(v[i]);
  return ok ? Status::Ok() : Status::Error("手机号格式验证失败");
}

Status CheckEmail(std::string_view v) {
  // ^[0-9a-z][_.0-9a-z-]{0,31}@([0-9a-z][0-9a-z-]{0,30}[0-9a-z]\.){1,4}[a-z]{2,4}$, and the column's
  // 64 characters. Neither part may hold '@', so the address splits at its only '@'.
  const Status bad = Status::Error("请输入正确的电子邮件");
  if (v.size() > 64) return bad;
  size_t at = v.find('@');
  if (at == std::string_view::npos || v.find('@', at + 1) != std::string_view::npos) return bad;
  std::string_view local = v.substr(0, at), domain = v.substr(at + 1);
  if (local.empty() || local.size() > 32 || !(IsDigit(local[0]) || IsLower(local[0]))) return bad;
  for (char c : local)
    if (!(IsDigit(c) || IsLower(c) || c == '_' || c == '.' || c == '-')) return bad;
  size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos) return bad;
  std::string_view tld = domain.substr(dot + 1);
  if (tld.size() < 2 || tld.size() > 4) return bad;
  for (char c : tld)
    if (!IsLower(c)) return bad;
  std::string_view labels = domain.substr(0, dot);
  int count = 0;
  for (;;) {
    size_t p = labels.find('.');
    if (!EmailLabel(labels.substr(0, p)) || ++count > 4) return bad;
    if (p == std::string_view::npos) break;
    labels.remove_prefix(p + 1);
  }
  return Status::Ok();
}

Status CheckQq(std::string_view v) {
  // \d{5,13} anywhere in the value (a run of five digits), and the column's 16 characters.
  size_t run = 0, best = 0;
  for (char c : v) {
    run = IsDigit(c) ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best >= 5 && v.size() <= 16 ? Status::Ok() : Status::Error("请输入正确的QQ号");
}

Status CheckWx(std::string_view v) {
  // ^[a-zA-Z]([-_a-zA-Z0-9]{5,19})+$ is a letter and at least five more of [-_a-zA-Z0-9]; the
  // column holds 32 characters.
  bool ok = v.size() >= 6 && v.size() <= 32 && IsLetter(v[0]);
  for (size_t i = 1; ok && i < v.size(); ++i) ok = IsLetter(v[i]) || IsDigit(v[i]) || v[i] == '-' || v[i] == '_';
  return ok ? Status::Ok() : Status::Error("请输入正确的微信号");
}

Status Save(Users& u) { return SaveUser(u, false); }

Result<uint32_t> ResolveUid(Users u) {
  if (auto st = SaveUser(u, false, false); !st.ok()) return {st, 0};
  return {Status::Ok(), u.Uid};
}

Result<uint32_t> SaveAccount(std::string_view accountType, std::string_view account, std::string_view visitorId) {
  Users u;
  if (accountType == "phone_number") u.PhoneNumber = account;
  else if (accountType == "email") u.Email = account;
  else if (accountType == "qq") u.Qq = account;
  else if (accountType == "wx") u.Wx = account;
  else return {Status::Error("不支持的账号类型"), 0};
  u.Scope = ScopeNormalUser;
  if (auto st = SaveUser(u, true); !st.ok()) return {st, 0};
  if (u.Uid == 0) return {Status::Error("创建联系人失败"), 0};
  if (auto st = records::BindVisitorUid(visitorId, u.Uid); !st.ok()) {
    log::Errorf("绑定UID失败 {}", st.message());
    return {Status::Error("绑定UID失败"), u.Uid};
  }
  return {Status::Ok(), u.Uid};
}

Status SaveSysUser(Users& u) { return SaveSysUser(u, sql::DB()); }

Status SaveSysUser(Users& u, const sql::Db& db) {
  if (auto st = validate::CheckLength(u.Nickname, 128, "昵称"); !st.ok()) return st;
  u.Scope = ScopeSysUser;
  if (u.Uid != 0) return db.Update(u);
  u.CreatedAt = int32_t(std::time(nullptr));
  return db.Insert(u);
}

std::vector<UsersAvatarAndChannel> Find(int64_t page, int64_t limit, std::string_view keywords, int64_t& count) {
  sql::Db db = sql::DB();
  auto q = db.Table("users", "a").Where("a.scope = ?", int(ScopeNormalUser));
  // A keyword matches any of several columns: each column is a part of its own (see CountAny), so
  // both stores count and page it by one index read per column.
  std::vector<sql::OrPart> parts;
  auto part = [](std::string cond, std::vector<sql::Arg> args) { return sql::OrPart{std::move(cond), std::move(args)}; };
  auto arg = [](const auto& v) { return sql::detail::MakeArg(v); };
  if (!keywords.empty()) {
    std::string prefix = std::string(keywords) + "%";
    int64_t n = 0;
    if (validate::ParseInt(keywords, n)) {
      // A number has no case and no wildcard: "starts with" is the range [k, k + 1) of the text,
      // which the indexes of both stores serve (SQLite's LIKE would scan every row).
      std::string from(keywords), to(keywords);
      to.back() = char(to.back() + 1);
      parts.push_back(part("a.phone_number >= ? and a.phone_number < ?", {arg(from), arg(to)}));
      parts.push_back(part("a.qq >= ? and a.qq < ?", {arg(from), arg(to)}));
      parts.push_back(part("a.uid = ?", {arg(n)}));
    } else if (auto ranges = PrefixRanges(keywords); db.dialect() == sql::Dialect::SQLite && !ranges.empty()) {
      // SQLite reads LIKE through an index only for NOCASE columns: the ranges of the keyword's first
      // characters (both cases of a letter) pick the candidates by index, LIKE still decides.
      for (const char* column : {"a.email", "a.wx"}) {
        std::string any;
        std::vector<sql::Arg> args;
        for (const auto& [from, to] : ranges) {
          any += std::string(any.empty() ? "" : " or ") + "(" + column + " >= ? and " + column + " < ?)";
          args.push_back(arg(from));
          args.push_back(arg(to));
        }
        args.push_back(arg(prefix));
        parts.push_back(part("(" + any + ") and " + column + " like ?", std::move(args)));
      }
    } else {
      parts.push_back(part("a.email like ?", {arg(prefix)}));
      parts.push_back(part("a.wx like ?", {arg(prefix)}));
    }
  }
  std::vector<UsersAvatarAndChannel> rows;
  auto c = parts.empty() ? q.Count() : sql::CountAny(q, parts);
  count = c.ok() ? c.value : 0;
  if (!c.ok()) return rows;
  // The page's ids first, then their rows with avatar and channel: the joins are made for ten rows,
  // not for every row the order passes over.
  std::vector<uint32_t> ids;
  Status ids_st = parts.empty() ? q.Order("a.uid DESC").Paginate(page, limit).Pluck("a.uid", ids)
                                : sql::PageAny(q, parts, "a.uid", page, limit, ids);
  if (!ids_st.ok() || ids.empty()) {
    if (!ids_st.ok()) log::Errorf("获取用户列表失败 {}", ids_st.message());
    return rows;
  }
  Status st = db.Table("users", "a")
                  .Select("a.*, b.*, c.*")
                  .LeftJoin("resources as b", "a.avatar_rid = b.resource_id")
                  .LeftJoin("channels as c", "a.channel_id = c.channel_id")
                  .Where("a.uid in ?", ids)
                  .Order("a.uid DESC")
                  .Find(rows);
  if (!st.ok()) {
    log::Errorf("获取用户列表失败 {}", st.message());
    rows.clear();
  }
  return rows;
}

std::vector<UsersAndAvatar> GetByUidList(const std::vector<uint32_t>& uids) {
  std::vector<UsersAndAvatar> rows;
  if (uids.empty()) return rows;
  Status st = sql::DB()
                  .Table("users", "a")
                  .Select("a.*, b.*")
                  .LeftJoin("resources as b", "a.avatar_rid = b.resource_id")
                  .Where("a.uid in ?", uids)
                  .Find(rows);
  if (!st.ok()) rows.clear();
  return rows;
}

Result<UsersAvatarAndChannel> GetUserByUid(uint32_t uid) {
  if (uid == 0) return {Status::Error("获取用户信息失败"), {}};
  UsersAvatarAndChannel u;
  auto r = sql::DB()
               .Table("users", "a")
               .Select("a.*, b.*, c.*")
               .LeftJoin("resources as b", "a.avatar_rid = b.resource_id")
               .LeftJoin("channels as c", "a.channel_id = c.channel_id")
               .Where("a.uid = ?", uid)
               .First(u);
  if (!r.ok()) return {r.status, {}};
  return {Status::Ok(), std::move(u)};
}

Status Delete(const Users& u) { return sql::DB().Delete(u); }

}  // namespace kiv::model::users
