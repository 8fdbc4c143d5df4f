// Runs the built executable in a temporary directory, as an operator would.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "config/config.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/free_port.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using kiv::test::FreePort;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using kiv::test::ReadFile;
using kiv::test::TempDir;

// A copy of the executable in its own directory (config.yaml and data/ are found beside it).
class Install {
 public:
  Install() : dir_("kiv-process") {
    exe_ = dir_ / "kiv";
    fs::copy_file(KIV_BINARY, exe_);
  }
  const TempDir& dir() const { return dir_; }
  const std::string& exe() const { return exe_; }

  pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& cwd = "") const {
    std::vector<std::string> all{exe_};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.empty() ? dir_.path().c_str() : cwd.c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  // Waits for the process; -1 when it did not end in time (it is killed then).
  static int Wait(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }

  struct Run {
    int status;
    std::string output;
  };
  Run Exec(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s,
           const std::string& cwd = "") const {
    std::string out = dir_ / "out.txt";
    pid_t pid = Spawn(args, out, cwd);
    int status = Wait(pid, limit);
    return {status, ReadFile(out)};
  }

 private:
  TempDir dir_;
  std::string exe_;
};


std::string Config(uint16_t port, const std::string& extra = "") {
  kiv::config::Config c = kiv::config::Defaults();
  c.Port = port;
  return kiv::config::EncodeYaml(c) + extra;
}

// A raw HTTP/1.1 exchange; empty when nothing listens.
std::string Http(uint16_t port, const std::string& request) { return kiv::test::RawExchange(port, request); }

bool WaitListening(uint16_t port, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Process, FirstStartWritesTheDefaultsAndTheDataDirectories) {
  Install in;
  std::string out = in.dir() / "server.txt";
  // Port 1092 may be taken on a shared machine; then the start ends with the listen failure, and
  // the files are written all the same (before the server listens).
  bool portFree = false;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(asio::ip::tcp::v6(), ec);
    probe.set_option(asio::ip::v6_only(false), ec);
    probe.bind({asio::ip::tcp::v6(), 1092}, ec);
    portFree = !ec;
  }
  pid_t pid = in.Spawn({}, out);
  int status;
  if (portFree) {
    EXPECT_TRUE(WaitListening(1092)) << ReadFile(out);
    ::kill(pid, SIGTERM);
    status = Install::Wait(pid, 15s);
  } else {
    status = Install::Wait(pid, 15s);
  }
  std::string text = ReadFile(out);
  EXPECT_NE(text.find("Kiv v4.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Server started at port 1092\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Web UI http://0.0.0.0:1092/ui\n"), std::string::npos) << text;
  bool listened = text.find("Listener error") == std::string::npos;
  EXPECT_EQ(status, listened ? 0 : 1) << text;

  std::string conf = ReadFile(in.dir() / "config.yaml");
  struct stat st{};
  ASSERT_EQ(::stat((in.dir() / "config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* line : {"port: 1092\n", "    enable: 0\n", "    addr: \"\"\n", "msgQueueName: rsq\n"})
    EXPECT_NE(conf.find(line), std::string::npos) << line << conf;
  kiv::config::Config loaded;
  ASSERT_TRUE(kiv::config::DecodeYaml(conf, loaded).ok());
  EXPECT_EQ(loaded.PushToken.size(), 32u);
  EXPECT_EQ(loaded.JwtSecurity.size(), 32u);
  for (const char* d : {"plugins", "csp", "upgrade", "upgrade/backup", "uploads", "uploads/files", "uploads/knowledge", "logs"})
    EXPECT_TRUE(fs::is_directory(in.dir() / (std::string("data/") + d))) << d;
  EXPECT_TRUE(fs::exists(in.dir() / "data/logs/run.log"));
}

TEST(Process, ServesCrossOriginAnswersAndStopsInOrderOnSigterm) {
  Install in;
  uint16_t port = FreePort();
  in.dir().Write("config.yaml", Config(port));
  std::string out = in.dir() / "server.txt";
  pid_t pid = in.Spawn({}, out);
  ASSERT_TRUE(WaitListening(port)) << ReadFile(out);

  std::string with = Http(port, "OPTIONS /anything HTTP/1.1\r\nHost: x\r\nOrigin: http://site\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(with.rfind("HTTP/1.1 204", 0), 0u) << with;
  for (const char* h : {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: ", "Access-Control-Allow-Headers: ",
                        "Access-Control-Expose-Headers: ", "Access-Control-Allow-Credentials: true"})
    EXPECT_NE(with.find(h), std::string::npos) << h << with;
  std::string without = Http(port, "OPTIONS /anything HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(without.rfind("HTTP/1.1 204", 0), 0u) << without;
  EXPECT_EQ(without.find("Access-Control"), std::string::npos) << without;

  ::kill(pid, SIGTERM);
  EXPECT_EQ(Install::Wait(pid, 15s), 0);
  EXPECT_NE(ReadFile(in.dir() / "data/logs/run.log").find("服务已停止"), std::string::npos);
}

// The executable's heap page describes the allocator it really runs on (jemalloc in the shipped
// build), not one it does not use.
TEST(Process, HeapPageShowsTheAllocatorInUse) {
  Install in;
  uint16_t port = FreePort();
  kiv::config::Config c = kiv::config::Defaults();
  c.Port = port;
  c.IsTest = true;  // the diagnostics pages are served in test mode only
  in.dir().Write("config.yaml", kiv::config::EncodeYaml(c));
  std::string out = in.dir() / "server.txt";
  pid_t pid = in.Spawn({}, out);
  ASSERT_TRUE(WaitListening(port)) << ReadFile(out);
  std::string heap = Http(port, "GET /debug/pprof/heap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(heap.rfind("HTTP/1.1 200", 0), 0u) << heap;
  EXPECT_NE(heap.find("VmRSS:"), std::string::npos) << heap;
#ifdef KIV_WITH_JEMALLOC
  EXPECT_NE(heap.find("allocator: jemalloc\n"), std::string::npos) << heap;
  EXPECT_NE(heap.find("arenas: 8\n"), std::string::npos) << "the settings built into the executable apply";
#endif
  size_t at = heap.find("in_use_bytes: ");
  ASSERT_NE(at, std::string::npos) << heap;
  EXPECT_GT(std::stoull(heap.substr(at + 14)), 0u) << heap;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Install::Wait(pid, 15s), 0);
}

TEST(Process, StopEndsAForegroundServer) {
  Install in;
  uint16_t port = FreePort();
  in.dir().Write("config.yaml", Config(port));
  pid_t pid = in.Spawn({}, in.dir() / "server.txt");
  ASSERT_TRUE(WaitListening(port));
  EXPECT_EQ(ReadFile(in.dir() / "data/.pid"), std::to_string(pid));
  auto stop = in.Exec({"stop"}, 15s);
  EXPECT_EQ(stop.output, "Stop PID " + std::to_string(pid) + "\n");
  EXPECT_EQ(Install::Wait(pid, 1s), 0);  // it ended the orderly way, within the bound
}

TEST(Process, AListenFailureEndsWithStatusOne) {
  Install in;
  asio::io_context io;
  asio::ip::tcp::acceptor busy(io, asio::ip::tcp::endpoint(asio::ip::tcp::v6(), 0));
  uint16_t port = busy.local_endpoint().port();
  in.dir().Write("config.yaml", Config(port));
  // The pid file names a server that is running; the start that failed leaves it as it was.
  in.dir().Write("data/.pid", "4242");
  auto r = in.Exec({});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("Listener error: listen tcp :" + std::to_string(port)), std::string::npos) << r.output;
  EXPECT_EQ(ReadFile(in.dir() / "data/.pid"), "4242");
}

TEST(Process, DaemonWritesThePidRefusesASecondStartAndStops) {
  Install in;
  uint16_t port = FreePort();
  in.dir().Write("kiv.yaml", Config(port));
  auto first = in.Exec({"-d", "-c", "kiv.yaml"});
  ASSERT_EQ(first.status, 0) << first.output;
  std::string pidText = ReadFile(in.dir() / "data/.pid");
  ASSERT_FALSE(pidText.empty());
  EXPECT_EQ(pidText.find('\n'), std::string::npos);  // no line end
  pid_t pid = std::stoi(pidText);
  EXPECT_NE(first.output.find("Server daemon started at port " + std::to_string(port) + " PID - " + pidText + " \n"),
            std::string::npos)
      << first.output;
  struct stat st{};
  ASSERT_EQ(::stat((in.dir() / "data/.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(WaitListening(port));

  auto second = in.Exec({"-d", "-c", "kiv.yaml"});
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(second.output.find("程序运行中，请不要重复执行 PID - " + pidText), std::string::npos) << second.output;
  EXPECT_EQ(ReadFile(in.dir() / "data/.pid"), pidText);

  auto started = std::chrono::steady_clock::now();
  auto stop = in.Exec({"stop", "-c", "kiv.yaml"}, 15s);
  EXPECT_EQ(stop.status, 0);
  EXPECT_NE(stop.output.find("Stop PID " + pidText), std::string::npos) << stop.output;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // ended by SIGTERM, no SIGKILL needed
  EXPECT_FALSE(Alive(pid) && ReadFile("/proc/" + pidText + "/stat").find(") Z") == std::string::npos);
  EXPECT_TRUE(fs::exists(in.dir() / "data/.pid"));  // the pid file stays

  // The stale pid file neither stops a new daemon start nor fools `stop`.
  auto again = in.Exec({"stop", "-c", "kiv.yaml"});
  EXPECT_NE(again.output.find("Process not running"), std::string::npos) << again.output;
  auto restart = in.Exec({"-d", "-c", "kiv.yaml"});
  EXPECT_NE(restart.output.find("Server daemon started"), std::string::npos) << restart.output;
  EXPECT_TRUE(WaitListening(port));
  EXPECT_NE(in.Exec({"stop", "-c", "kiv.yaml"}, 15s).output.find("Stop PID"), std::string::npos);
}

TEST(Process, DaemonWithoutConfigFlagUsesTheFileBesideTheExecutable) {
  Install in;
  TempDir elsewhere("kiv-cwd");
  uint16_t port = FreePort();
  in.dir().Write("config.yaml", Config(port));
  auto start = in.Exec({"-d"}, 20s, elsewhere.path());
  ASSERT_EQ(start.status, 0) << start.output;
  EXPECT_TRUE(WaitListening(port)) << start.output;
  EXPECT_TRUE(fs::exists(in.dir() / "data/.pid"));
  EXPECT_FALSE(fs::exists(elsewhere / "config.yaml"));
  auto stop = in.Exec({"stop"}, 15s, elsewhere.path());
  EXPECT_NE(stop.output.find("Stop PID"), std::string::npos) << stop.output;
}

TEST(Process, StopWithoutPidFile) {
  Install in;
  in.dir().Write("config.yaml", Config(FreePort()));
  auto r = in.Exec({"stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "Process not running\n");
  in.dir().Write("data/.pid", "not a pid");
  EXPECT_EQ(in.Exec({"stop"}).output, "Process not running\n");
}

TEST(Process, CommandLineAndConfigurationFailures) {
  struct Case {
    const char* what;
    std::string file;  // config.yaml content; empty: none
    std::vector<std::string> args;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {"unknown flag", "", {"--nope"}, 1, "--nope"},
      {"unknown command", "", {"start"}, 1, "start"},
      {"version", "", {"-v"}, 0, "kiv version 4.0, branch: , revision: , buildDate:  commitVersion: \n"},
      {"missing queue name", "subscribeChannel: c\n", {"stop"}, 1, "启动失败 msgQueueName 未配置"},
      {"missing subscribe channel", "msgQueueName: q\n", {"stop"}, 1, "启动失败 subscribeChannel 未配置"},
      {"bare number duration", "msgQueueName: q\nsubscribeChannel: c\npushTimeout: 10\n", {"stats"}, 1,
       "初始化配置文件失败 "},
      {"missing -c file", "", {"-c", "nowhere.yaml"}, 1, "获取配置文件失败 "},
      {"-c a directory", "", {"-c", "."}, 1, "请指定要使用的配置文件"},
  };
  for (const auto& c : cases) {
    Install in;
    if (!c.file.empty()) in.dir().Write("config.yaml", c.file);
    auto r = in.Exec(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << c.what << ": " << r.output;
  }
}

}  // namespace
