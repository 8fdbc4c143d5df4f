#include "app/system/actions.h"

#include "model/settings/settings.h"
#include "config/config.h"
#include "storage/status.h"
#include "ws/context.h"

namespace kiv::app::system {
namespace {

struct StatusRes {
  std::string Sid;
  int Status = 0;
  bool Installed = false;
  KIV_FIELDS(StatusRes, KIV_FIELD(Sid, "sid"), KIV_FIELD(Status, "status"), KIV_FIELD(Installed, "installed"))
};

}  // namespace

void ActionStatus(ws::Context& c) {
  auto cfg = config::Get();
  if (cfg->SuperAdmin.empty()) config::InitInstallCode();
  auto state = storage::GetSystemStatus();
  c.Send(StatusRes{cfg->Sid, int(state.status), !cfg->SuperAdmin.empty()});
}

void ActionDiscover(ws::Context& c) {
  // Peer discovery is not running in this build: no other server is known.
  c.Send(std::vector<json::H>{});
}

void ActionConfigs(ws::Context& c) {
  auto r = config::GetJson();
  if (!r.ok()) return c.SendCode(1, r.status.message());
  c.Send(r.value);
}

void ActionUpdates(ws::Context& c) {
  boost::json::object changes;
  auto parsed = json::Parse(c.Params());
  if (parsed.ok() && parsed.value.is_object()) changes = std::move(parsed.value.as_object());
  if (auto st = model::settings::SyncToConfig(changes); !st.ok()) return c.SendCode(1, st.message());
  c.Send(std::string());
}

}  // namespace kiv::app::system
