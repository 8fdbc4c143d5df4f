#include "cmd/root.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/internal.h"
#include "cmd/stats/dashboard.h"
#include "config/config.h"
#include "util/log.h"

namespace kiv::cmd {
namespace fs = std::filesystem;

Flags& CommandLine() {
  static Flags f;
  return f;
}

void InitConfig() {
  auto& flags = CommandLine();
  auto r = config::Init(flags.configFile);
  if (!r.ok()) {
    log::PrintRed(fmt::format("启动失败 {}", r.message()));
    std::exit(1);
  }
  const auto& s = Stamp();
  config::Update([&](config::Config& c) {
    // A stamped build is a release: its test mode cannot be switched on by the file.
    if (*s.CommitVersion) c.IsTest = false;
    c.Branch = s.Branch;
    c.Revision = s.Revision;
    c.BuildDate = s.BuildDate;
    c.CommitVersion = s.CommitVersion;
    c.FullVersion = *s.CommitVersion ? fmt::format("v{}.{}", config::Version, s.CommitVersion)
                                     : fmt::format("v{}.dev", config::Version);
  });
}

namespace {

// The first argument without its leading "." and "/" characters, reduced to its last element.
std::string AppName(const char* argv0) {
  std::string_view s = argv0 ? argv0 : "kiv";
  while (!s.empty() && (s.front() == '.' || s.front() == '/')) s.remove_prefix(1);
  size_t slash = s.rfind('/');
  if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
  return s.empty() ? std::string("kiv") : std::string(s);
}

std::string VersionLine() {
  const auto& s = Stamp();
  return fmt::format("{}, branch: {}, revision: {}, buildDate: {} commitVersion: {}", config::Version, s.Branch,
                     s.Revision, s.BuildDate, s.CommitVersion);
}

}  // namespace

int Execute(int argc, char** argv) {
  auto& flags = CommandLine();
  flags.runApp = AppName(argc > 0 ? argv[0] : nullptr);

  CLI::App app{"", flags.runApp};
  app.set_version_flag("-v,--version", fmt::format("{} version {}", flags.runApp, VersionLine()));
  app.add_option("-c,--config", flags.configFile, "指定配置文件路径，默认当前路径下config.yaml");
  app.add_flag("-d,--daemon", flags.daemon, "以守护进程模式运行");
  app.add_flag("--graceful", flags.graceful, "自动升级后自动重启服务（内部使用）");
  app.fallthrough();  // the root's flags are accepted after a sub-command too
  auto* stop = app.add_subcommand("stop", "停止运行");
  auto* stats = app.add_subcommand("stats", "运行数据统计");
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    if (code == 0) return 0;  // help and version
    std::cout << e.what() << std::endl;
    return 1;
  }

  InitConfig();
  if (*stop) return RunStop();
  if (*stats) return stats::Run(config::Get()->Port);

  std::error_code ec;
  fs::path self = argc > 0 ? fs::path(argv[0]) : fs::path();
  // Started through PATH there is no directory in the first argument: use the executable's own.
  fs::path dir = self.has_parent_path() ? fs::absolute(self, ec).parent_path() : fs::path(config::GetExecPath());
  if (ec || dir.empty()) {
    std::fputs("获取dir出错\n", stderr);
    return 1;
  }
  if (!flags.daemon) return StartServer();
  return RunDaemon(dir.lexically_normal().string());
}

}  // namespace kiv::cmd
