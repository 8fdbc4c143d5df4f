#include "app/login/actions.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/login/state.h"
#include "app/login/throttle.h"
#include "app/login/token.h"
#include "model/accounts/accounts.h"
#include "config/config.h"
#include "protocol/envelope.h"
#include "util/log.h"
#include "util/password/password.h"
#include "util/validate.h"
#include "ws/context.h"
#include "ws/hub.h"

namespace kiv::app::login {
namespace {

using model::accounts::Apps;
using model::accounts::Roles;

constexpr std::string_view kAppDefault = "default";

// The human-check fields of a connection change together; two actions of one connection may run at
// once, so every read-modify-write of them holds the connection's stripe of these locks.
std::mutex& CheckLock(const ws::Client& c) {
  static std::array<std::mutex, 64> locks;
  return locks[(reinterpret_cast<uintptr_t>(&c) >> 6) % locks.size()];
}

HumanCheck LoadCheck(const ws::Client& c) {
  HumanCheck s;
  std::any cache = c.ValidCacheData();
  if (auto* boxes = std::any_cast<std::map<int, captcha::Box>>(&cache)) s.pending = *boxes;
  s.expiry = c.ValidExpiry();
  s.validated = c.Validated();
  return s;
}

void StoreCheck(ws::Client& c, const HumanCheck& s) {
  c.SetValidCacheData(s.pending ? std::any(*s.pending) : std::any());
  c.SetValidExpiry(s.expiry);
  c.SetValidated(s.validated);
}

Time Now() { return std::chrono::system_clock::now(); }
SteadyTime SteadyNow() { return std::chrono::steady_clock::now(); }

// A password login refused because of too many failures: the next code after the login's own
// steps (1 captcha, 2 credentials, 3 no manager, 6 roles), so consoles show its message like theirs.
constexpr int kCodeBackoff = 7;

// User names are matched as the database compares them: without regard to case.
std::string AccountKey(std::string_view username) {
  std::string k(username);
  for (auto& ch : k) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return k;
}

struct CaptchaRes {
  std::string Image, ThumbImage;
  KIV_FIELDS(CaptchaRes, KIV_FIELD(Image, "image"), KIV_FIELD(ThumbImage, "thumbImage"))
};

struct LoginReq {
  std::string Username, Password, Token;
  KIV_FIELDS(LoginReq, KIV_FIELD(Username, "username"), KIV_FIELD(Password, "password"), KIV_FIELD(Token, "token"))
  KIV_RULES(KIV_RULE(Username, "用户名", "omitempty"),
            KIV_RULE(Password, "密码", "required_with=Username"),
            KIV_RULE(Token, "token", "omitempty"))
  Status Validate() const { return validate::Normal().Validate(*this); }
};

// The login record.
struct LoginRes {
  uint64_t Uid = 0;
  std::string ServerId, UniqueId, Username, Nickname;
  bool IsSuperAdmin = false;
  uint8_t OnlineStatus = 0;
  std::string Group;
  Roles LoginRole;
  std::string Token;
  std::vector<Apps> AppList;
  std::vector<Roles> RoleList;
  std::optional<tables::UiSettings> UiSettings;
  KIV_FIELDS(LoginRes,
             KIV_FIELD(Uid, "uid"),
             KIV_FIELD(ServerId, "serverId"),
             KIV_FIELD(UniqueId, "uniqueId"),
             KIV_FIELD(Username, "username"),
             KIV_FIELD(Nickname, "nickname"),
             KIV_FIELD(IsSuperAdmin, "isSuperAdmin"),
             KIV_FIELD(OnlineStatus, "onlineStatus"),
             KIV_FIELD(Group, "group"),
             KIV_FIELD(LoginRole, "loginRole"),
             KIV_FIELD(Token, "token"),
             KIV_FIELD(AppList, "apps", json::OmitEmpty),
             KIV_FIELD(RoleList, "roles", json::OmitEmpty),
             KIV_FIELD(UiSettings, "uiSettings", json::OmitEmpty))
};

}  // namespace

void ActionCaptcha(ws::Context& c) {
  // Drawing a captcha costs far more than any other request: a few at once in the process and a
  // limited number per address (and one at a time per connection: a solo action).
  CaptchaSlot slot;
  if (!slot.ok() || !CaptchaRate().Take(c.client.IpAddress(), config::Get()->Limits.CaptchaPerMinute, SteadyNow()))
    return c.client.RefuseForRate();
  auto made = captcha::Generate();
  if (!made.ok()) return c.SendCode(1, made.status);
  c.client.ClearRefusals();
  {
    std::lock_guard lock(CheckLock(c.client));
    HumanCheck s = LoadCheck(c.client);
    if (config::Get()->IsTest) RememberForTest(made.value.image, made.value.boxes);
    StartCheck(s, std::move(made.value.boxes), Now());
    StoreCheck(c.client, s);
  }
  c.Send(CaptchaRes{std::move(made.value.image), std::move(made.value.thumbImage)});
}

void ActionCaptchaCheck(ws::Context& c) {
  auto dots = captcha::ReadDots(c.Params());
  if (!dots.ok()) {
    log::Error("验证码参数错误", {{"error", dots.status.message()}});
    return c.SendCode(1, "验证失败");
  }
  if (dots.value.empty()) {
    log::Error("验证数据为空");
    return c.SendCode(1, "验证失败");
  }
  CheckReply reply;
  {
    std::lock_guard lock(CheckLock(c.client));
    HumanCheck s = LoadCheck(c.client);
    reply = VerifyClicks(s, dots.value, Now());
    StoreCheck(c.client, s);
  }
  switch (reply) {
    case CheckReply::Ok: return c.SendOk();
    case CheckReply::Expired2: return c.SendCode(2, "验证码已过期");
    case CheckReply::Expired3: return c.SendCode(3, "验证码已过期");
    case CheckReply::Failed4: return c.SendCode(4, "验证失败");
  }
}

void ActionLogin(ws::Context& c) {
  LoginReq req;
  if (auto st = c.BindingJson(req); !st.ok()) return c.SendCode(2, st);

  model::accounts::ManagerInfo info;
  std::string uniqueId, token;
  if (!req.Token.empty()) {
    auto claims = ValidToken(req.Token);
    if (!claims.ok()) return c.SendCode(2, claims.status);
    uint64_t uid = 0;
    const std::string& text = claims.value.UID;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (ec != std::errc() || p != text.data() + text.size()) return c.SendCode(2, "用户ID格式错误: " + text);
    auto found = model::accounts::GetManagerInfoByUid(uid);
    if (!found.ok()) return c.SendCode(2, found.status);
    info = std::move(found.value);
    uniqueId = text;
    token = req.Token;
  } else {
    const std::string address = c.client.IpAddress();
    const std::string account = AccountKey(req.Username);
    {
      std::lock_guard lock(CheckLock(c.client));
      HumanCheck s = LoadCheck(c.client);
      if (const char* refusal = PasswordGate(s, Now())) return c.SendCode(1, refusal);
      auto wait = std::max(AccountBackoff().Wait(account, SteadyNow()), AddressBackoff().Wait(address, SteadyNow()));
      if (wait.count() > 0) {
        auto seconds = (wait.count() + 999) / 1000;
        return c.SendCode(kCodeBackoff, fmt::format("登录失败次数过多，请{}秒后再试", seconds));
      }
      // A passed captcha admits one password attempt.
      s.validated = false;
      StoreCheck(c.client, s);
    }
    auto found = model::accounts::Login(req.Username, req.Password);
    if (!found.ok()) {
      if (found.status.message() == model::accounts::kMsgWrongPassword) {
        int byAccount = AccountBackoff().Fail(account, SteadyNow());
        int byAddress = AddressBackoff().Fail(address, SteadyNow());
        log::Warn("登录密码错误", {{"username", req.Username}, {"ip", address},
                                  {"accountFailures", byAccount}, {"addressFailures", byAddress}});
      }
      return c.SendCode(2, found.status);
    }
    AccountBackoff().Clear(account);
    info = std::move(found.value);
    std::string authCode = password::NewAuthCode();
    uniqueId = std::to_string(info.Manager.Uid);
    auto issued = GenerateToken(uniqueId, authCode, "customer");
    if (!issued.ok()) return c.SendCode(2, "生成token失败: " + issued.status.message());
    token = std::move(issued.value);
    c.client.SetAuthCode(authCode);
  }
  if (info.Manager.ManagerId == 0) return c.SendCode(3, "登录失败");

  // Single login: another connection of this agent either stops us or is pushed out.
  auto& hub = ws::Hub();
  auto held = hub.GetAppClient(uniqueId, kAppDefault);
  const bool alreadyMine = held && held.get() == &c.client;
  if (held && !alreadyMine) {
    // A connection that has logged out (or is being pushed out) is already on its way out: its
    // removal is queued to the hub task and may not have run yet, so it does not hold the account.
    if (!held->Disconnecting()) {
      if (!c.GetBool("force")) return c.SendCode(-1, "该账号已在其他设备登录");
      held->SetDisconnecting(true);
      held->SendMsg(protocol::MakeMsg(1, "sys.error", "已在其他设备登录"));
      hub.Disconnect(held);
    }
    // The old registration is gone before ours is made. Waiting for that removal alone, and only for
    // a bounded time, keeps this worker from waiting on the whole hub queue (which itself needs a
    // worker); if it is still there, the registration below refuses and says so.
    for (int i = 0; i < 300 && hub.GetAppClient(uniqueId, kAppDefault) == held; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  auto roles = model::accounts::ManagerUserRoles(info.Manager.Uid);
  if (!roles.ok()) return c.SendCode(6, "登录失败");
  uint64_t defaultRole = info.Manager.RoleId;
  if (defaultRole == 0 && !roles.value.empty()) defaultRole = roles.value.front().RoleId;
  std::vector<std::string> codes;
  std::optional<Roles> loginRole;
  for (const auto& r : roles.value) {
    if (r.RoleId == 0) continue;
    codes.push_back(r.Role);
    if (!loginRole && r.RoleId == defaultRole) loginRole = r;
  }
  std::vector<Apps> apps;
  bool reception = false;
  if (loginRole) {
    auto granted = model::accounts::RoleApps(loginRole->RoleId);
    if (!granted.ok()) {
      log::Errorf("角色未分配应用 {}", loginRole->RoleId);
    } else {
      apps = std::move(granted.value);
      for (const auto& a : apps) reception = reception || a.AppName == "customer";
    }
  }
  auto cfg = config::Get();
  const bool superAdmin = !cfg->SuperAdmin.empty() && info.Manager.Username == cfg->SuperAdmin;
  if (superAdmin) codes.push_back("superAdmin");

  if (!alreadyMine) {
    // A connection logged in as another agent leaves that agent first, so nothing meant for them
    // reaches this console any more.
    if (c.client.IsLogin() && c.client.UniqueId() != uniqueId) {
      auto previous = hub.GetAppClient(c.client.UniqueId(), c.client.AppId());
      if (previous.get() == &c.client) hub.DelAppClient(c.client.UniqueId(), c.client.AppId());
    }
    if (auto st = c.client.SetAppOnline(uniqueId, kAppDefault, token, ws::Binding::Agent); !st.ok()) {
      return c.SendCode(1, st);
    }
  }

  auto user = hub.GetUser(uniqueId);
  const std::string group = loginRole ? loginRole->Role : std::string();
  if (user) {
    user->SetRoles(codes);
    user->SetGroupId(reception ? std::string("customer") : group);
    user->SetNickname(info.User.User.Nickname);
    ws::Resource avatar;
    if (info.User.Avatar) {
      avatar.Scenes = info.User.Avatar->Scenes;
      avatar.Path = info.User.Avatar->Path;
      avatar.MimeType = info.User.Avatar->MimeType;
      if (!info.User.Avatar->ExtData.empty()) avatar.ExtData = json::Parse(info.User.Avatar->ExtData.text).value;
    }
    user->SetAvatar(avatar);
  }
  // The reply waits for the dialog engine to count this agent in: a console told "logged in" may
  // be assigned the next visitor at once (bounded, so a stuck dispatcher cannot hold the worker).
  if (reception && !hub.Topics().PubAndWait(ws::TopicCustomerLogin, c.ClientPtr(), std::chrono::seconds(3))) {
    log::Warn("客服上线通知未及时处理", {{"uid", uniqueId}});
  }

  LoginRes res;
  res.Uid = info.Manager.Uid;
  res.ServerId = cfg->ServerId;
  res.UniqueId = uniqueId;
  res.Username = info.Manager.Username;
  res.Nickname = info.User.User.Nickname;
  res.IsSuperAdmin = superAdmin;
  res.OnlineStatus = user ? user->OnlineStatus() : 0;
  res.Group = group;
  if (loginRole) res.LoginRole = *loginRole;
  res.Token = token;
  res.AppList = std::move(apps);
  res.RoleList = std::move(roles.value);
  res.UiSettings = info.Manager.UiSettings;
  c.Send(res);
}

void ActionLogout(ws::Context& c) {
  c.client.SetDisconnecting(true);
  c.SendOk();
  try {
    ws::Hub().Disconnect(c.ClientPtr());
  } catch (const std::exception& e) {
    log::Errorf("logout recover: {}", e.what());
  }
}

}  // namespace kiv::app::login
