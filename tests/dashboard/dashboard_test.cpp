// "kiv stats": what the receiving loop makes of the server's messages, its retries, and the whole
// dashboard in a terminal (tmux) against a running server.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <thread>

#include "cmd/stats/dashboard.h"
#include "config/config.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "ws/stats/stats.h"

// Tests the dashboard on three levels. Hand-written JSON goes through HandleMessage, and its
// effect is read back from the series in DataStream and from Shared, which passes the status text
// and a queue of updates on to drawing. Receive is run against a port where nothing listens, with
// a callback standing in for the wait. Last, the real program runs as server and as dashboard, and
// the screen text is compared. That test depends on its order: the server listens before the
// dashboard starts, and stops before q is typed.
extern char** environ;

namespace kiv::cmd::stats {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// MaxGoroutines equals the task count and the load averages are fixed, so the expected series
// follow from the arguments alone.
std::string Sample(int64_t tasks, double memory, int64_t login = 0) {
  ws::stats::Stats s;
  s.Timestamp = std::chrono::system_clock::now();
  s.Goroutines = tasks;
  s.MemoryUsage = memory;
  s.LoginCount = login;
  s.LoadAverage = {1.5, 0.5};
  s.MaxGoroutines = tasks;
  return json::Encode(s);
}

TEST(Dashboard, MessagesOfTheServer) {
  Shared shared;
  DataStream ds, got;
  shared.SetStatus("old");
  // One message with a history of two samples: both are appended in order, yet drawing gets a
  // single queue entry, so the second Take below finds nothing.
  HandleMessage(R"({"action":"sys:status","code":0,"data":[)" + Sample(3, 10) + "," + Sample(4, 11, 2) + "]}", ds,
                shared);
  EXPECT_EQ(shared.StatusText(), "");
  ASSERT_TRUE(shared.Take(got));
  EXPECT_FALSE(shared.Take(got = {}) );
  EXPECT_EQ(ds.Goroutines, (std::vector<double>{3, 4}));
  EXPECT_EQ(ds.MemoryUsage, (std::vector<double>{10, 11}));
  EXPECT_EQ(ds.LoadAverage1m, (std::vector<double>{1.5, 1.5}));
  EXPECT_EQ(ds.LoadAverage5m, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(ds.LoginCount, 2);
  EXPECT_EQ(ds.MaxGoroutines, 4);

  struct Case {
    const char* name;
    std::string message;
    // Compared as a prefix, so an error may carry details after it; an empty string means the
    // status must be exactly empty.
    std::string status;  // the status text afterwards
    // Also tells whether the series grow by one value.
    bool queued;
  } cases[] = {
      {"a new sample", R"({"action":"subscriber","code":0,"data":{"message":)" + Sample(5, 12) +
                           R"(,"topicId":"sys:status"}})",
       "", true},
      {"no samples yet", R"({"action":"sys:status","code":0,"data":[]})", "", false},
      {"no data", R"({"action":"sys:status","code":0})", "", false},
      {"broken samples", R"({"action":"sys:status","code":0,"data":[{"goroutines":"x"}]})", "解析JSON失败", false},
      {"empty sample", R"({"action":"subscriber","code":0,"data":{"message":null,"topicId":"sys:status"}})",
       "解析JSON数据为空", false},
      {"broken sample", R"({"action":"subscriber","code":0,"data":{"message":7,"topicId":"sys:status"}})",
       "解析JSON失败", false},
      // not samples: left alone
      {"another topic", R"({"action":"subscriber","code":0,"data":{"message":3,"topicId":"clientCount"}})", "keep",
       false},
      {"another push", R"({"action":"sys.ban","code":1,"msg":"x"})", "keep", false},
      {"refused", R"({"action":"sys:status","code":1010,"msg":"请先登录"})", "", false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A marker that tells the outcomes apart: a message that clears the status leaves "", one that
    // is ignored leaves "keep".
    shared.SetStatus("keep");
    // The series carry over from case to case, so growth is measured against the size before each
    // message.
    size_t before = ds.Goroutines.size();
    HandleMessage(k.message, ds, shared);
    EXPECT_EQ(shared.StatusText().substr(0, k.status.size()), k.status);
    // A prefix of length zero matches whatever the status is, so the empty case needs its own
    // check.
    if (k.status.empty()) {
      EXPECT_EQ(shared.StatusText(), "");
    }
    EXPECT_EQ(shared.Take(got), k.queued);
    EXPECT_EQ(ds.Goroutines.size(), before + (k.queued ? 1 : 0));
  }
}

TEST(Dashboard, SeriesKeepWhatTheWidestChartShows) {
  Shared shared;
  DataStream ds;
  // Nothing is taken during the loop, so the series and the queue both run past their limits.
  // These messages have no "code" field and still count as samples.
  for (int i = 0; i < 200; ++i)
    HandleMessage(R"({"action":"subscriber","data":{"message":)" + Sample(i, i) + R"(,"topicId":"sys:status"}})",
                  ds, shared);
  ASSERT_EQ(ds.Goroutines.size(), kKeepValues);
  EXPECT_EQ(ds.Goroutines.back(), 199);
  EXPECT_EQ(ds.Goroutines.front(), double(200 - kKeepValues));
  for (auto* l : {&ds.LoadAverage1m, &ds.LoadAverage5m, &ds.SentRate, &ds.RecvRate, &ds.HeapAlloc, &ds.MemoryUsage})
    EXPECT_EQ(l->size(), kKeepValues);
  // the queue holds the newest 100 for a drawing task that fell behind
  int n = 0;
  for (DataStream got; shared.Take(got);) ++n;
  EXPECT_EQ(n, int(Shared::kQueueSize));

  // Short lists are padded with zeros at the end; long ones lose their oldest values, so eight
  // values in six places start at 3.
  EXPECT_EQ(FitList({1, 2, 3}, 6), (std::vector<double>{1, 2, 3, 0, 0, 0}));
  EXPECT_EQ(FitList({1, 2, 3, 4, 5, 6, 7, 8}, 6), (std::vector<double>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(FitList({}, 6), (std::vector<double>(6, 0)));
}

TEST(Dashboard, GaugesStayWithinTheirBar) {
  struct {
    double figure;
    int percent;
  } cases[] = {{0, 0}, {42.9, 42}, {99.99, 99}, {100, 100}, {250, 100}, {-3, 0},
               {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 100}};
  // Fractions are cut, not rounded: 99.99 gives 99, so a full bar means at least 100. NaN and
  // infinity need handling before the conversion, because casting them to int is undefined.
  for (auto& k : cases) EXPECT_EQ(GaugePercent(k.figure), k.percent) << k.figure;
}

// Binding to port 0 lets the system choose. The acceptor closes on return, so the port is free at
// that moment but not reserved.
uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  return a.local_endpoint().port();
}

TEST(Dashboard, RetriesWaitLongerUpToThirtySeconds) {
  // Thrown from the wait callback to get out of the retry loop.
  struct Stop {};
  Shared shared;
  std::vector<int64_t> waits;
  std::vector<std::string> texts;
  try {
    // Each connection attempt fails, and the callback records the wait instead of sleeping, so the
    // test does not take minutes.
    Receive(FreePort(), shared, [&](Duration d) {
      texts.push_back(shared.StatusText());
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      if (waits.size() == 32) throw Stop{};
    });
  } catch (Stop) {
  }
  ASSERT_EQ(waits.size(), 32u);
  // The waits run 2, 3, 4 and so on; index 28 reaches 30, and the last three show that the limit
  // holds.
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i], std::min<int64_t>(int64_t(i) + 2, 30)) << i;
  // rfind from position 0 is a "starts with" test.
  EXPECT_EQ(texts[0].rfind("连接已断开，第 1 次尝试重连(", 0), 0u) << texts[0];
  EXPECT_EQ(texts[4].rfind("连接已断开，第 5 次尝试重连(", 0), 0u) << texts[4];
}

// ---- the whole dashboard in a terminal

std::string Shell(const std::string& cmd) {
  // Collects standard output only; the exit status is dropped, and a failed popen gives an empty
  // string.
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The condition is tested before the deadline, so it runs at least once even with a limit of zero.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The text between a marker and the end of its line.
std::string After(const std::string& screen, const std::string& marker) {
  size_t at = screen.find(marker);
  if (at == std::string::npos) return {};
  // On the last line without a newline, find returns npos and substr stops at the end of the text.
  return screen.substr(at, screen.find('\n', at) - at);
}

bool Listening(uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

TEST(Dashboard, InATerminalAgainstARunningServer) {
  if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  kiv::test::TempDir dir("kiv-dashboard");
  std::filesystem::copy_file(KIV_BINARY, dir / "kiv");
  // The server, sampling every 300 ms. The port is picked before the server binds it, so another
  // process may take it meanwhile: a server that ends before it listens is started again on another.
  std::string exe = dir / "kiv", log = dir / "server.txt";
  // Zero means no child. The check in stopServer matters because kill with pid 0 would signal the
  // test's own process group.
  pid_t server = 0;
  auto stopServer = [&] {
    if (server > 0) {
      ::kill(server, SIGTERM);
      int st;
      ::waitpid(server, &st, 0);
      server = 0;
    }
  };
  bool listening = false;
  for (int attempt = 0; attempt < 3 && !listening; ++attempt) {
    uint16_t port = FreePort();
    config::Config c = config::Defaults();
    c.Port = port;
    c.IsTest = true;
    dir.Write("config.yaml", config::EncodeYaml(c));
    ::setenv("KIV_TEST_STATS_INTERVAL", "300ms", 1);
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added: standard output must already be the log when standard
    // error is made a copy of it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
    ASSERT_EQ(posix_spawn(&server, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::unsetenv("KIV_TEST_STATS_INTERVAL");
    listening = WaitFor([&] {
      int st;
      // WNOHANG only looks. A child that has ended is reaped here, and setting server to 0 makes
      // the check after WaitFor count the attempt as failed.
      if (::waitpid(server, &st, WNOHANG) == server) {
        server = 0;
        return true;  // ended: tried again below
      }
      return Listening(port);
    }, 30s) && server > 0;
  }
  // The assertion below leaves the test before the cleanup object exists.
  if (!listening) stopServer();
  ASSERT_TRUE(listening) << Shell("cat " + log);

  // A tmux server of this test alone; the pane stays after the dashboard ends so its exit shows.
  const std::string tmux = "tmux -L kiv-dashboard-" + std::to_string(::getpid());
  // The single quotes keep $? from the outer shell, so the pane's shell fills in the dashboard's
  // exit code.
  Shell(tmux + " new-session -d -s dash -x 160 -y 14 'cd " + dir.path() +
        " && LANG=C.UTF-8 ./kiv stats; echo exited:$?; sleep 60'");
  auto screen = [&] { return Shell(tmux + " capture-pane -p -t dash"); };
  // A failed ASSERT returns early; the destructor still ends tmux and the server, before the
  // temporary directory declared above it goes.
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    Shell(tmux + " kill-server 2>/dev/null");
    stopServer();
  }};

  std::string s;
  // The condition stores its capture in s, so the checks below read the very screen that ended the
  // wait.
  ASSERT_TRUE(WaitFor([&] { return (s = screen()).find("更新时间: ") != std::string::npos; }, 20s))
      << s << Shell("cat " + log);
  EXPECT_NE(s.find("在线：0 访客："), std::string::npos) << s;
  EXPECT_NE(s.find("PRESS q TO QUIT"), std::string::npos) << s;
  EXPECT_NE(s.find("协程数("), std::string::npos) << s;
  EXPECT_NE(s.find("内存占用("), std::string::npos) << s;
  EXPECT_NE(s.find("Sent: "), std::string::npos) << s;
  EXPECT_NE(s.find("S5"), std::string::npos) << s;
  EXPECT_NE(s.find("平均负载(1分钟/5分钟)"), std::string::npos) << s;
  // the figures change with the next samples
  std::string first = After(s, "更新时间: ");
  ASSERT_TRUE(WaitFor([&] { return After(s = screen(), "更新时间: ") != first; }, 10s)) << s;
  // from the second update on the load average is drawn (braille dots)
  ASSERT_TRUE(WaitFor([&] { return (s = screen()).find("\xe2\xa0") != std::string::npos ||
                                   s.find("\xe2\xa1") != std::string::npos || s.find("\xe2\xa2") != std::string::npos ||
                                   s.find("\xe2\xa3") != std::string::npos; },
                      10s))
      << s;

  // Cuts the running dashboard's connection. The pid is reset to 0, so the call during cleanup
  // does nothing.
  stopServer();
  ASSERT_TRUE(WaitFor([&] { return (s = screen()).find("连接已断开，第 ") != std::string::npos; }, 15s)) << s;
  EXPECT_NE(s.find("状态"), std::string::npos) << s;

  // The key is sent while the dashboard has no server, so quitting must work during the retries
  // too.
  Shell(tmux + " send-keys -t dash q");
  ASSERT_TRUE(WaitFor([&] { return (s = screen()).find("exited:0") != std::string::npos; }, 10s)) << s;
  // the terminal is back as it was: the dashboard is gone from it
  EXPECT_EQ(s.find("PRESS q TO QUIT"), std::string::npos) << s;
}

}  // namespace
}  // namespace kiv::cmd::stats
