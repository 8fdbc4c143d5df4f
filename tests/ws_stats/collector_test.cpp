// The runtime statistics collector over scripted readings, and once over the real host.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <cmath>
#include <deque>
#include <limits>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "util/json.h"
#include "ws/hub.h"
#include "ws/stats/stats.h"

namespace kiv::ws::stats {
namespace {

using namespace std::chrono_literals;

// Samples are published: the topic dispatcher runs so its queue never fills.
class TopicsEnv : public ::testing::Environment {
 public:
  void SetUp() override { Hub().Topics().Start(); }
};
const auto* const kTopics = ::testing::AddGlobalTestEnvironment(new TopicsEnv);

// Hands out the readings it is given, one per Read (the last one again when none is left).
class ScriptedSource final : public Source {
 public:
  std::deque<Reading> script;
  Reading last;
  std::atomic<int> reads{0};

  std::optional<Reading::Cpu> ReadCpu() override { return Peek().cpu; }
  double ReadProcessCpuSeconds() override { return Peek().process ? Peek().process->cpuSeconds : 0; }
  Reading Read() override {
    ++reads;
    if (!script.empty()) {
      last = script.front();
      script.pop_front();
    }
    return last;
  }

 private:
  const Reading& Peek() const { return script.empty() ? last : script.front(); }
};

Reading Plain(uint64_t sent = 0, uint64_t recv = 0) {
  Reading r;
  r.cpu = Reading::Cpu{1000, 500};
  r.load = Reading::Load{0.5, 0.25};
  r.memory = Reading::Memory{8ull << 30, 2ull << 30};
  r.net = Reading::Net{sent, recv};
  r.process = Reading::Process{1.0, 100ull << 20, 12};
  r.connections = 7;
  r.tasks = 3;
  HeapFigures h;
  h.allocated = 10 << 20;
  h.active = 12 << 20;
  h.mapped = 48 << 20;
  r.heap = h;
  return r;
}

std::pair<Collector*, ScriptedSource*> Make() {
  auto src = std::make_unique<ScriptedSource>();
  auto* raw = src.get();
  return {new Collector(std::move(src)), raw};
}

TEST(Collector, FiguresOfOneSample) {
  auto [c, src] = Make();
  std::unique_ptr<Collector> own(c);
  EXPECT_TRUE(c->GetStats().empty());

  Reading first = Plain(1 << 20, 2 << 20);
  Reading second = Plain((1 << 20) + (512 << 10), (2 << 20) + (1 << 20));
  second.cpu = Reading::Cpu{2000, 750};  // 1000 more, 250 of them idle
  src->script = {first, second};
  src->last = first;  // what the measurement start reads

  Stats s1 = c->DoCollect(Duration(0));
  EXPECT_EQ(s1.SentRate, 0);  // no previous totals yet
  EXPECT_EQ(s1.RecvRate, 0);
  EXPECT_EQ(s1.LoadAverage, (std::vector<double>{0.5, 0.25}));
  EXPECT_DOUBLE_EQ(s1.SvrMemoryPct, 25);
  EXPECT_DOUBLE_EQ(s1.MemoryUsage, 100);
  EXPECT_DOUBLE_EQ(s1.MemoryUsagePct, 100.0 / (8 * 1024) * 100);
  EXPECT_EQ(s1.ThreadCount, 12);
  EXPECT_EQ(s1.Connections, 7);
  EXPECT_EQ(s1.Goroutines, 3);
  EXPECT_DOUBLE_EQ(s1.HeapAlloc, 10);
  EXPECT_DOUBLE_EQ(s1.HeapInuse, 12);
  EXPECT_DOUBLE_EQ(s1.HeapSys, 48);
  EXPECT_DOUBLE_EQ(s1.HeapPct, 25);

  std::this_thread::sleep_for(20ms);
  Stats s2 = c->DoCollect(Duration(0));
  EXPECT_DOUBLE_EQ(s2.SvrCPUUsage, 75);
  // 512 KiB and 1024 KiB over the time between the two samples (some milliseconds).
  EXPECT_GT(s2.SentRate, 0);
  EXPECT_NEAR(s2.RecvRate / s2.SentRate, 2.0, 1e-9);
  EXPECT_LT(s2.SentRate, 512 / 0.015);
  EXPECT_EQ(c->GetStats().size(), 2u);
}

// A counter that went down, a total of zero, a figure that is not a number: 0, and the sample encodes.
TEST(Collector, FiguresThatCannotBeComputedAreZero) {
  auto [c, src] = Make();
  std::unique_ptr<Collector> own(c);
  Reading a = Plain(5ull << 30, 5ull << 30);
  Reading b = Plain(1 << 20, 6ull << 30);  // an interface went away: sent fell
  b.memory = Reading::Memory{0, 0};
  b.load = Reading::Load{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  b.heap->mapped = 0;
  b.cpu = Reading::Cpu{500, 100};  // host CPU counters lower than before
  b.tasks = 0;
  Reading nothing;  // every reading failed
  src->script = {a, b, nothing};
  src->last = a;
  c->DoCollect(Duration(0));
  std::this_thread::sleep_for(5ms);
  Stats s = c->DoCollect(Duration(0));
  EXPECT_EQ(s.SentRate, 0);
  EXPECT_GT(s.RecvRate, 0);
  EXPECT_LT(s.SentRate, 1e12);
  EXPECT_EQ(s.SvrMemoryPct, 0);
  EXPECT_EQ(s.MemoryUsagePct, 0);
  EXPECT_EQ(s.LoadAverage, (std::vector<double>{0, 0}));
  EXPECT_EQ(s.HeapPct, 0);
  EXPECT_EQ(s.SvrCPUUsage, 0);
  EXPECT_EQ(s.Goroutines, 1);  // at least this task
  EXPECT_FALSE(json::Encode(s).empty());

  Stats z = c->DoCollect(Duration(0));
  EXPECT_EQ(z.Goroutines, 1);
  EXPECT_EQ(z.MemoryUsage, 0);
  EXPECT_FALSE(json::Encode(z).empty());
}

TEST(Collector, KeepsTheLastThirtyAndTheMaximaSinceStart) {
  auto [c, src] = Make();
  std::unique_ptr<Collector> own(c);
  for (int i = 1; i <= 31; ++i) {
    Reading r = Plain();
    r.tasks = i;                                      // marks the sample
    r.process->rss = uint64_t(i == 1 ? 900 : 10) << 20;  // the first sample had the most memory
    src->script.push_back(r);
  }
  src->last = src->script.front();
  for (int i = 1; i <= 31; ++i) c->DoCollect(Duration(0));
  auto stored = c->GetStats();
  ASSERT_EQ(stored.size(), Collector::capacity);
  for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i].Goroutines, int64_t(i + 2));
  // The maxima reach back past the stored window, to start-up.
  EXPECT_DOUBLE_EQ(stored.back().MaxMemoryUsage, 900);
  EXPECT_EQ(stored.back().MaxGoroutines, 31);
  EXPECT_DOUBLE_EQ(stored.back().MemoryUsage, 10);
}

TEST(Collector, JsonKeysInOrder) {
  Stats s;
  s.LoadAverage = {1.5, 0.25};
  auto v = boost::json::parse(json::Encode(s)).as_object();
  std::vector<std::string> keys;
  for (auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "timestamp", "svrCPUUsage", "svrMemoryPct", "loadAverage", "CPUUsage", "memoryUsage",
                      "memoryUsagePct", "threadCount", "goroutines", "heapAlloc", "heapSys", "heapInuse", "heapPct",
                      "loginCount", "guestCount", "connections", "sentRate", "recvRate", "maxMemoryUsage",
                      "maxGoroutines"}));
  EXPECT_NE(json::Encode(s).find(R"("loadAverage":[1.5,0.25],)"), std::string::npos) << json::Encode(s);
  Stats back;
  ASSERT_TRUE(json::Decode(json::Encode(s), back).ok());
  EXPECT_EQ(back.LoadAverage, s.LoadAverage);
}

TEST(Collector, Units) {
  struct {
    uint64_t bytes;
    double mib;
  } mib[] = {{0, 0}, {1 << 20, 1}, {(1 << 20) + 5243, 1.01} /* 1.005000... rounds up */, {(1 << 20) + 5200, 1},
             {3ull << 30, 3072}};
  for (auto& m : mib) EXPECT_DOUBLE_EQ(MiB(m.bytes), m.mib) << m.bytes;
  EXPECT_DOUBLE_EQ(KiBRate(1024, 3072, 2), 1);
  EXPECT_EQ(KiBRate(3072, 1024, 2), 0);      // went down
  EXPECT_EQ(KiBRate(1024, 3072, 0), 0);      // no time passed
  EXPECT_EQ(KiBRate(0, ~0ull, -1), 0);
}

// The sampling task: the first two samples back to back, then one per interval; Stop ends it.
TEST(Collector, SamplingTask) {
  auto [c, src] = Make();
  std::unique_ptr<Collector> own(c);
  src->last = Plain();
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto start = std::chrono::steady_clock::now();
  c->Collect(io, 300ms, [](std::function<void()> f) { std::thread(std::move(f)).detach(); });
  while (src->reads < 2 && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  auto two = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(src->reads, 2);
  EXPECT_GE(two, 100ms);  // after the first measurement
  EXPECT_LT(two, 290ms);  // and the second right after it
  auto stored = c->GetStats();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_LT(stored[1].Timestamp - stored[0].Timestamp, 100ms);
  while (src->reads < 3 && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 390ms);
  c->Stop();
  int after = src->reads;
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(src->reads, after);
  guard.reset();
  io.stop();
  runner.join();
}

// The real host and process.
TEST(Collector, ReadsThisHost) {
  Collector c(HostSource());
  // sockets of our own, so the count has something to find
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Stats s = c.DoCollect(100ms);
  EXPECT_GE(s.SvrCPUUsage, 0);
  EXPECT_LE(s.SvrCPUUsage, 100);
  EXPECT_GT(s.SvrMemoryPct, 0);
  EXPECT_LE(s.SvrMemoryPct, 100);
  EXPECT_GT(s.MemoryUsage, 0);
  EXPECT_GT(s.MemoryUsagePct, 0);
  EXPECT_GE(s.ThreadCount, 1);
  EXPECT_GE(s.Goroutines, 1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (a sanitizer's allocator reports nothing through glibc's statistics)
  EXPECT_GT(s.HeapAlloc, 0);
#endif
  EXPECT_GE(s.HeapSys, s.HeapAlloc);
  EXPECT_GE(s.Connections, 2);
  EXPECT_GE(s.LoadAverage.at(0), 0);
  EXPECT_FALSE(json::Encode(s).empty());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kiv::ws::stats
