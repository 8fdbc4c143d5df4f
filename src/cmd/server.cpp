// The server start, in a fixed order; later modules add their steps at the marked places.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "cmd/internal.h"
#include "config/config.h"
#include "http/server.h"
#include "model/stats/stats.h"
#include "router/actions.h"
#include "router/http_routes.h"
#include "storage/connect.h"
#include "tables/records.h"
#include "dialog/record_spool.h"
#include "util/lifecycle.h"
#include "util/cpus.h"
#include "util/fd_limit.h"
#include "util/log.h"
#include "util/logo.h"
#include "util/time.h"
#include "util/worker_pool.h"
#include "ws/dispatcher.h"
#include "ws/endpoint.h"
#include "ws/hub.h"
#include "ws/stats/stats.h"

namespace kiv::cmd {
namespace fs = std::filesystem;
namespace {

// The data sub-directories, in this order.
constexpr const char* kDataDirs[] = {"plugins", "csp", "upgrade", "upgrade/backup", "uploads", "uploads/files",
                                     "uploads/knowledge"};

bool MakeDataDirs() {
  for (const char* d : kDataDirs) {
    std::error_code ec;
    std::string path = config::GetDataPath(d);
    bool created = fs::create_directories(path, ec);
    if (ec) return false;
    if (created) ::chmod(path.c_str(), 0755);  // an operator's own modes on existing folders stay
  }
  return true;
}

// The previous process after a self-upgrade: ended the orderly way, like `stop` does.
void TakeOver() {
  log::Infof("重启成功.. {} 🎉", ::getpid());
  pid_t old = ::getppid();
  if (old > 1) StopProcess(old, 10000);
  UpdatePidFile(::getpid());
  std::this_thread::sleep_for(std::chrono::seconds(5));
}

// Ends the process once the server has stopped. Static destructors are skipped on purpose: tasks
// of other modules may still hold process-wide objects, and everything that must be saved was saved
// by the shutdown steps.
int Exit(int status) {
  log::Shutdown();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int StartServer() {
  auto conf = config::Get();
  // A peer or a console that went away shows up as a failed write, never as a signal that ends us.
  ::signal(SIGPIPE, SIG_IGN);

  log::Options lo;
  lo.LogFile = config::GetDataPath("logs/run.log");
  lo.UseCaller = conf->IsTest;
  lo.MaxSize = 100;
  lo.MaxBackups = 5;
  lo.MaxAge = 30;
  lo.Compress = true;
  log::Configure(lo);

  AscLogo(config::LogoVersion());
  log::PrintCyan(fmt::format("Server started at port {}", conf->Port));
  log::PrintCyan(fmt::format("Web UI http://0.0.0.0:{}/ui", conf->Port));

  // Peer discovery starts here.

  if (!MakeDataDirs()) {
    log::PrintRed("请检查数据目录是否有可写权限");
    return 1;
  }

  // Storage connections (key store, then relational store) with their watches.
  storage::Connect(tables::AllTables());
  // Records an earlier run could not store (the database was down) are stored now.
  dialog::spool::Start();

  // Every connection holds a descriptor: take all the system allows before accepting any.
  if (FdLimit fds = RaiseFdLimit(); fds.raised) log::Infof("文件描述符上限已提高到 {}", fds.soft);

  auto& io = IoContext();
  auto guard = boost::asio::make_work_guard(io);
  http::ServerOptions so;
  so.LogRequests = conf->IsTest;
  so.MaxConnsPerAddress = static_cast<size_t>(std::max(conf->Limits.MaxConnsPerAddress, 0));
  if (conf->Limits.MaxMessageSize > 0) so.BodyLimit = static_cast<size_t>(conf->Limits.MaxMessageSize);
  http::Server server(io, Workers(), so);

  // Routes, in this order: the action table and "/ws", the HTTP API, the served files.
  router::RegisterActions();
  // Load measurements may switch off the per-frame log lines (KIV_FRAME_LOG=0) to see the rest.
  if (const char* v = std::getenv("KIV_FRAME_LOG"); v && std::string_view(v) == "0") ws::MessageLogging() = false;
  {
    ws::Settings wss;
    wss.timing = ws::TimingFromEnv(conf->IsTest);
    if (conf->Limits.SendQueueWait > Duration(0)) wss.SendQueueWait = conf->Limits.SendQueueWait;
    if (conf->Limits.MaxMessageSize > 0) wss.MaxMessageSize = static_cast<uint64_t>(conf->Limits.MaxMessageSize);
    ws::Hub().Start(io, [](std::function<void()> f) { Workers().Post(std::move(f)); }, wss);
  }
  const size_t ioThreads = std::max<size_t>(2, UsableCpus());
  // While chat messages run inline (below) each connection lives on one of these, with its own
  // thread; the shared context keeps the listener, the HTTP connections and the timers.
  StartConnectionContexts(ioThreads);
  // A chat message is handled on the thread that read it, sparing the hand-off to a worker. With
  // the stores over the network too: the one that would wait for a store (an agent taking the
  // dialog, a report while the push service is full) moves itself to the workers first.
  ws::SetInlineRuns([] { return true; });
  router::RegisterWebSocket(server);
  router::RegisterHttpRoutes(server);
  // The hourly statistics job; the days it missed while the server was down are compiled first.
  if (Status st = ws::Hub().GetCron().AddFunc("@hourly", [] { model::stats::StatsCron{}.Run(); }); !st.ok())
    log::Error("统计计划任务启动失败", {{"error", st.message()}});
  else
    Workers().Post([] { model::stats::StatsCron::CatchUp(); });
  {
    Duration every = std::chrono::seconds(15);
    // Test mode may sample faster (KIV_TEST_STATS_INTERVAL, a duration text such as 500ms).
    if (const char* v = std::getenv("KIV_TEST_STATS_INTERVAL"); v && conf->IsTest) {
      auto d = ParseDuration(v);
      if (d.ok() && d.value.count() > 0) every = d.value;
    }
    ws::stats::InitStatsCollector().Collect(io, every, [](std::function<void()> f) { Workers().Post(std::move(f)); });
  }

  // SIGTERM/SIGINT stop the server in order instead of killing it mid-work.
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log::Infof("收到信号 {}，正在停止服务", sig);
    lifecycle::RequestStop();
  });

  std::vector<std::thread> threads;
  for (size_t i = 0; i < ioThreads; i++) threads.emplace_back([&io] { io.run(); });
  // The threads are never joined: a worker may be a long-lived task (a robot, a queue consumer), so
  // after the shutdown steps the process simply ends.
  for (auto& t : threads) t.detach();

  if (CommandLine().graceful) TakeOver();

  // A foreground server names itself in the pid file too, so that `stop` reaches it as well and a
  // daemon start sees it running. It does so before it listens: whoever sees the port open can
  // stop it at once (the file written after the listen left a window where `stop` found nothing).
  // A start that then fails to listen puts back what the file said (another server may own it).
  const bool ownsPidFile = !CommandLine().graceful;
  std::optional<std::string> previousPid;
  if (ownsPidFile) {
    if (std::ifstream in(PidFile()); in) previousPid.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    Status pidWritten = WritePidFile(::getpid());
    if (!pidWritten.ok()) log::Error("写入pid失败", {{"error", pidWritten.message()}});
  }

  Status listening = conf->Port < 0 || conf->Port > 65535
                         ? Status::Error(fmt::format("listen tcp: address {}: invalid port", conf->Port))
                         : server.Listen(static_cast<uint16_t>(conf->Port));
  if (!listening.ok()) {
    // A server that cannot listen has failed to start.
    log::PrintRed(fmt::format("Listener error: {}", listening.message()));
    // A daemon's console is the null device: the log file must say why it ended.
    log::Error("Listener error", {{"error", listening.message()}});
    if (ownsPidFile && !previousPid) ::unlink(PidFile().c_str());
    if (ownsPidFile && previousPid) std::ofstream(PidFile(), std::ios::trunc) << *previousPid;
    return Exit(1);
  }

  lifecycle::WaitForStop();
  server.Stop();
  lifecycle::RunShutdown();
  log::Info("服务已停止");
  return Exit(0);
}

}  // namespace kiv::cmd
