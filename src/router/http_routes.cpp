#include "router/http_routes.h"

#include <memory>

#include "app/channels/actions.h"
#include "app/login/state.h"
#include "dialog/http_records.h"
#include "config/config.h"
#include "http/check_token.h"
#include "http/diagnostics.h"
#include "http/server.h"
#include "http/static_files.h"
#include "util/log.h"
#include "util/validate.h"
#include "util/worker_pool.h"
#include "web/embed.h"
#include "ws/hub.h"

namespace kiv::router {
namespace {

void Diagnostics(const http::Request& req, http::Response& res) {
  std::string_view page = req.target;
  constexpr std::string_view kPrefix = "/debug/pprof";
  page.remove_prefix(std::min(page.size(), kPrefix.size()));
  if (!page.empty() && page.front() == '/') page.remove_prefix(1);
  if (!http::diagnostics::Known(page)) {
    res.status = 404;
    res.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = "404 page not found";
    return;
  }
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("Cache-Control", "no-store");
  res.body = http::diagnostics::Render(page);
}

void Files(http::Server& s, const std::string& prefix, std::shared_ptr<const http::FileSource> src,
           http::StaticOptions opt = {}) {
  auto h = http::ServeFiles(prefix, std::move(src), opt);
  s.Handle("GET", prefix, h, true);
  s.Handle("HEAD", prefix, h, true);
}

}  // namespace

void RegisterHttpRoutes(http::Server& s) {
  auto cfg = config::Get();
  // "/ws" comes first; the start-up registers it with the hub.

  if (cfg->IsTest) {
    http::diagnostics::AddSection("hub", [] {
      auto& hub = ws::Hub();
      return "connections: " + std::to_string(hub.ClientCount()) + "\nlogins: " +
             std::to_string(hub.LoginCount()) + "\nguests: " + std::to_string(hub.GuestCount()) + "\n";
    });
    http::diagnostics::AddSection("workers", [] { return "threads: " + std::to_string(Workers().Threads()) + "\n"; });
    s.Handle("GET", "/debug/pprof", Diagnostics, true);
    // The browser tests log in through the real captcha: they read where its characters are.
    s.Handle("GET", "/debug/captcha", [](const http::Request&, http::Response& res) {
      res.Set("Content-Type", "application/json; charset=utf-8");
      res.Set("Cache-Control", "no-store");
      res.body = app::login::RecentCaptchasJson();
    });
  }

  // Request binding of the API handlers speaks Chinese.
  validate::InitTranslator("zh");
  if (Status st = validate::GinValidator(); !st.ok()) log::Infof("validate.GinValidator初始化失败 {}", st.message());

  // The signed group: the dialog records of a visitor come first, then the channel buttons.
  s.Handle("GET", "/api/business/records", http::Signed(dialog::BusinessRecords));
  s.Handle("GET", "/api/btn", http::Signed(app::channels::ApiBtnList));
  s.Handle("POST", "/api/btn", http::Signed(app::channels::ApiBtnSave));
  s.Handle("DELETE", "/api/btn", http::Signed(app::channels::ApiBtnDelete));

  // The WeCom callback (unsigned) is registered here, between the API and the served trees.

  std::string data = cfg->AbsDataPath;
  Files(s, "/csp", http::DiskSource(std::filesystem::path(data) / "csp"));
  http::StaticOptions uploads;
  uploads.untrusted = true;
  Files(s, "/uploads", http::DiskSource(std::filesystem::path(data) / "uploads"), uploads);
  if (embed::Console().Files().empty() || embed::Widget().Files().empty())
    log::Error("初始化文件系统失败");
  Files(s, "/ui", http::EmbeddedSource(embed::Console()));
  Files(s, "/client", http::EmbeddedSource(embed::Widget()));
}

}  // namespace kiv::router
