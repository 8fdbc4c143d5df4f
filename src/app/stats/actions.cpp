#include "app/stats/actions.h"

#include <vector>

#include "model/stats/stats.h"
#include "ws/context.h"
#include "ws/hub.h"

namespace kiv::app::stats {
namespace {

struct SysStats {
  std::vector<ws::ClientView> Clients;
  model::stats::StatData Stats;
  KIV_FIELDS(SysStats, KIV_FIELD(Clients, "clients"), KIV_FIELD(Stats, "stats"))
};

}  // namespace

void ActionIndex(ws::Context& c) {
  SysStats reply;
  if (Status st = model::stats::GetStatData(c.Get("key"), reply.Stats); !st.ok()) {
    c.SendCode(1, st.message());
    return;
  }
  auto clients = ws::Hub().ClientList();
  reply.Clients.reserve(clients.size());
  for (auto& cl : clients) reply.Clients.push_back(cl->View());
  c.Send(reply);
}

}  // namespace kiv::app::stats
