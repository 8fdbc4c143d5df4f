#pragma once
// The people the system knows (table users): one person keeps one row however they were
// identified, and the reads other areas use to show the people a list mentions.
//
// Agents' accounts are saved with SaveManagerUser of the accounts model (a user row of scope
// ScopeSysUser and its account in one transaction); it is not repeated here.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tables/composite.h"
#include "tables/records.h"
#include "util/status.h"

namespace kiv::sql {
class Db;
}

namespace kiv::model::users {

using tables::Users;
using tables::UsersAndAvatar;
using tables::UsersAvatarAndChannel;

// The identity checks, in linear time (visitor text reaches them). Each returns the field's own
// message ("手机号格式验证失败", "请输入正确的电子邮件", "请输入正确的QQ号", "请输入正确的微信号") for
// a value that does not match or does not fit its column.
Status CheckPhoneNumber(std::string_view v);
Status CheckEmail(std::string_view v);
Status CheckQq(std::string_view v);
Status CheckWx(std::string_view v);

// The identity-merging save: a row whose business id, mobile number, e-mail, QQ or WeChat id an
// existing user already has becomes that user, completed with the new data (fields already set
// stay). "请添加联系方式" without any of them. On success `u.Uid` is set. The scope of an existing
// row is never changed (it is set when the row is inserted). Read failures are returned.
Status Save(Users& u);
// The uid Save would write to (0: a new row), without writing; the checks and reads of Save.
Result<uint32_t> ResolveUid(Users u);

// The robot's bind step: the account goes into the field its type names ("phone_number", "email",
// "qq", "wx"), the user is saved as a normal user and the visitor's dialog records get its uid.
// Never merges into an agent's or robot's row ("创建联系人失败"). The uid is returned with
// "绑定UID失败" too (the user exists; only the binding failed).
Result<uint32_t> SaveAccount(std::string_view accountType, std::string_view account, std::string_view visitorId);

// A robot's user row (scope ScopeSysUser): insert, or update of set fields when it has a uid. The
// second form writes inside the caller's transaction (the robot row goes with it).
Status SaveSysUser(Users& u);
Status SaveSysUser(Users& u, const sql::Db& tx);

// One page of normal users (newest first) matching the keywords: a number searches the uid and the
// mobile and QQ numbers that start with it, other text the e-mail addresses and WeChat ids that start
// with it. A failed read gives no rows and a count of 0.
std::vector<UsersAvatarAndChannel> Find(int64_t page, int64_t limit, std::string_view keywords, int64_t& count);

// The users with their avatars; a failed read gives an empty list.
std::vector<UsersAndAvatar> GetByUidList(const std::vector<uint32_t>& uids);

// The user with avatar and channel; uid 0: "获取用户信息失败". A uid that names nobody gives a zero
// record (User.Uid == 0), not an error.
Result<UsersAvatarAndChannel> GetUserByUid(uint32_t uid);

// Deletes by key.
Status Delete(const Users& u);

}  // namespace kiv::model::users
