#include "app/users/actions.h"

#include <algorithm>

#include "model/accounts/accounts.h"
#include "model/channels/channels.h"
#include "model/users/users.h"
#include "ws/context.h"

namespace kiv::app::users {
namespace {

namespace model = kiv::model::users;
namespace accounts = kiv::model::accounts;
using tables::ChannelRes;
using tables::Users;
using tables::UsersAvatarAndChannel;

struct ListReply {
  std::vector<ChannelRes> Channels;
  std::vector<UsersAvatarAndChannel> Rows;
  int64_t P = 0;
  int64_t Limit = 0;
  int64_t Count = 0;
  KIV_FIELDS(ListReply,
             KIV_FIELD(Channels, "channels"),
             KIV_FIELD(Rows, "rows"),
             KIV_FIELD(P, "p"),
             KIV_FIELD(Limit, "limit"),
             KIV_FIELD(Count, "count"))
};

}  // namespace

void ActionList(ws::Context& c) {
  ListReply r;
  r.Limit = std::clamp<int64_t>(c.GetInt("limit"), 10, 100);
  r.P = std::max<int64_t>(c.GetInt("p"), 1);
  r.Rows = model::Find(r.P, r.Limit, c.Get("keywords"), r.Count);
  r.Channels = kiv::model::channels::GetAll();
  c.Send(r);
}

void ActionInfo(ws::Context& c) {
  int64_t uid = c.GetInt("uid");
  if (uid <= 0 || uid > int64_t(UINT32_MAX)) return c.SendCode(1, "获取用户信息失败");
  auto u = model::GetUserByUid(uint32_t(uid));
  if (!u.ok()) return c.SendCode(1, u.message());
  c.Send(u.value);
}

void ActionUpdate(ws::Context& c) {
  Users u;
  if (auto st = c.GetJson(u); !st.ok()) return c.SendCode(1, "数据格式不正确 -> " + st.message());
  const std::string password = c.Get("password");
  if (!password.empty()) {
    // The password of the super administrator's account is the super administrator's to change
    // (the rule of "account.save"); the row the save would write decides, before anything is written.
    auto target = model::ResolveUid(u);
    if (!target.ok()) return c.SendCode(2, target.message());
    if (target.value != 0 && accounts::IsSuperAdminAccount(target.value, {}) && !c.client.HasRole("superAdmin"))
      return c.SendCode(2, accounts::kMsgOnlySuperAdmin);
  }
  if (auto st = model::Save(u); !st.ok()) return c.SendCode(2, st.message());
  if (!password.empty()) {
    if (auto st = accounts::UpdateManagerPassword(u.Uid, password); !st.ok()) return c.SendCode(3, st.message());
  }
  c.SendOk();
}

void ActionDelete(ws::Context& c) {
  uint64_t uid = c.GetId("uid");
  if (uid == 0 || uid > UINT32_MAX) return c.SendCode(1, "缺少用户ID");
  auto found = model::GetUserByUid(uint32_t(uid));
  if (!found.ok()) return c.SendCode(2, found.message());
  // Agents' and robots' rows go with their accounts ("account.delete", "robot.delete").
  if (found.value.User.Scope == tables::ScopeSysUser) return c.SendCode(2, "客服或机器人的用户不能在这里删除");
  Users row;
  row.Uid = uint32_t(uid);
  if (auto st = model::Delete(row); !st.ok()) return c.SendCode(2, st.message());
  c.SendOk();
}

}  // namespace kiv::app::users
