#include "app/install/actions.h"

#include <ctime>
#include <optional>

#include "model/accounts/accounts.h"
#include "model/settings/settings.h"
#include "config/config.h"
#include "storage/kv/holder.h"
#include "storage/sql/holder.h"
#include "ws/context.h"

namespace kiv::app::install {
namespace {

// The installation-code gate: refusals print the code again on the server's console.
bool permissionsCheck(ws::Context& c) {
  std::string code = c.Get("code");
  if (code.empty()) {
    config::InitInstallCode();
    c.SendCode(1, "请输入正确的安装授权码");
    return false;
  }
  if (code != config::Get()->InstallCode) {
    config::InitInstallCode();
    c.SendCode(1, "对不起，你没有权限执行该操作");
    return false;
  }
  return true;
}

struct IndexRes {
  bool CanIUseMySQL = false, CanIUseRedis = false;
  json::H Config;
  KIV_FIELDS(IndexRes,
             KIV_FIELD(CanIUseMySQL, "canIUseMySQL"),
             KIV_FIELD(CanIUseRedis, "canIUseRedis"),
             KIV_FIELD(Config, "config"))
};

// The request's `config` map; none (and replied) when it is missing or not a map.
std::optional<boost::json::object> Changes(ws::Context& c) {
  auto parsed = json::Parse(c.Params());
  const boost::json::value* cfg = nullptr;
  if (parsed.ok() && parsed.value.is_object()) cfg = parsed.value.as_object().if_contains("config");
  if (cfg && cfg->is_string()) {
    auto inner = json::Parse(std::string_view(cfg->as_string()));
    if (inner.ok() && inner.value.is_object()) return std::move(inner.value.as_object());
  } else if (cfg && cfg->is_object()) {
    return cfg->as_object();
  }
  c.SendCode(2, "获取参数失败");
  return std::nullopt;
}

// Applies the changes to the running configuration; false (and replied) on failure.
bool Apply(ws::Context& c, const boost::json::object& changes) {
  if (auto st = model::settings::SyncToConfig(changes); !st.ok()) {
    c.SendCode(3, "保存配置失败: " + st.message());
    return false;
  }
  return true;
}

// Applies the request's settings; false (and replied) on failure. `mysql`: settings of the relational
// store given without the store choice mean "use this MySQL" (a wizard that knows nothing of the
// embedded store), so the check really tests them instead of passing on the embedded store.
bool ApplySettings(ws::Context& c, bool mysql) {
  auto changes = Changes(c);
  if (!changes) return false;
  if (mysql && !changes->contains("mysqlConfig.logic.enable")) {
    bool any = false;
    for (const auto& kv : *changes) any = any || std::string_view(kv.key()).starts_with("mysqlConfig.logic.");
    if (any) (*changes)["mysqlConfig.logic.enable"] = 1;
  }
  return Apply(c, *changes);
}

}  // namespace

void ActionIndex(ws::Context& c) {
  if (!permissionsCheck(c)) return;
  IndexRes res;
  res.CanIUseMySQL = sql::CanIUseMySQL().ok();
  res.CanIUseRedis = kv::CanIUseRedis().ok();
  auto cfg = config::GetJson();
  if (!cfg.ok()) return c.SendCode(2, cfg.status.message());
  res.Config = std::move(cfg.value);
  c.Send(res);
}

void ActionCheckMysql(ws::Context& c) {
  if (!permissionsCheck(c) || !ApplySettings(c, true)) return;
  sql::RetryConnectToMySQL();
  if (auto st = sql::CanIUseMySQL(); !st.ok()) return c.SendCode(4, st.message());
  c.Send(std::string());
}

// The settings are tried on a connection of their own before anything is applied: a refused check
// leaves the running server, its key store and the configuration file as they were, so a mistyped
// password is not kept (an empty password means "unchanged") for the next attempt to trip over.
// An empty address puts the server back on the embedded key store, the wizard's way back from a
// Redis it no longer wants.
void ActionCheckRedis(ws::Context& c) {
  if (!permissionsCheck(c)) return;
  auto changes = Changes(c);
  if (!changes) return;
  bool embedded = false;
  if (auto* addr = changes->if_contains("redisConfig.store.addr"); addr && addr->is_string() && addr->as_string().empty()) {
    embedded = true;
    changes->erase("redisConfig.store.addr");
  }
  config::Config trial = *config::Get();
  if (embedded) trial.RedisConfig.Store.Addr.clear();
  for (const auto& kv : *changes) {
    if (kv.key() == "dataPath") continue;
    if (auto st = model::settings::ApplyKey(trial, kv.key(), kv.value()); !st.ok()) {
      return c.SendCode(3, "保存配置失败: " + st.message());
    }
  }
  if (auto st = kv::TryRedis(trial.RedisConfig.Store); !st.ok()) return c.SendCode(4, st.message());
  if (embedded) config::Update([](config::Config& cfg) { cfg.RedisConfig.Store.Addr.clear(); });
  if (!Apply(c, *changes)) return;
  kv::RetryConnectToRedis();
  if (auto st = kv::CanIUseRedis(); !st.ok()) return c.SendCode(4, st.message());
  c.Send(std::string());
}

void ActionSaveSuperAdmin(ws::Context& c) {
  if (!permissionsCheck(c)) return;
  std::string name = c.Get("superAdmin"), pass = c.Get("password");
  if (name.empty()) return c.SendCode(2, "超级管理员用户名不能为空");
  if (pass.empty()) return c.SendCode(4, "请设置超级管理员账号密码");
  auto found = model::accounts::GetManagerInfoByUsername(name);
  if (!found.ok()) return c.SendCode(3, found.status.message());
  Status saved;
  if (found.value.Manager.ManagerId != 0) {
    model::accounts::Managers row = found.value.Manager;
    row.Password = pass;
    saved = model::accounts::SaveManager(0, row);
  } else {
    // The user row and the account together, so a failed account leaves no stray user behind.
    saved = sql::Transaction([&](sql::Db& tx) -> Status {
      tables::Users user;
      user.PhoneNumber = "13800138000";
      user.Scope = tables::ScopeSysUser;
      user.CreatedAt = int32_t(std::time(nullptr));
      if (auto st = tx.Insert(user); !st.ok()) return st;
      if (user.Uid == 0) return Status::Error("创建用户失败");
      model::accounts::Managers row;
      row.Uid = user.Uid;
      row.Username = name;
      row.Password = pass;
      return model::accounts::SaveManager(tx, 0, row);
    });
  }
  if (!saved.ok()) return c.SendCode(5, saved.message());
  config::Update([&](config::Config& cfg) { cfg.SuperAdmin = name; });
  if (auto st = config::SaveConfigToFile(); !st.ok()) return c.SendCode(6, st.message());
  config::ClearInstallCode();
  c.Send(std::string());
}

void ActionSaveApps(ws::Context& c) {
  if (!permissionsCheck(c)) return;
  struct Req {
    std::vector<model::accounts::Apps> Apps;
    KIV_FIELDS(Req, KIV_FIELD(Apps, "apps"))
  } req;
  if (auto st = c.GetJson(req); !st.ok()) return c.SendCode(1, st.message());
  if (auto st = model::accounts::UpdateApps(req.Apps); !st.ok()) return c.SendCode(1, st.message());
  c.Send(std::string());
}

}  // namespace kiv::app::install
