#include <cmath>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "util/log.h"
#include "ws/hub.h"
#include "ws/pubsub.h"
#include "ws/stats/stats.h"

namespace kiv::ws::stats {
namespace asio = boost::asio;

double MiB(uint64_t bytes) {
  return std::round(double(bytes) * (1.0 / 1024) * (1.0 / 1024) * 100) / 100;
}

double KiBRate(uint64_t before, uint64_t now, double seconds) {
  // A counter that went down (an interface removed, a counter reset) says nothing about this
  // interval: no rate rather than a wrapped one.
  if (now < before || !(seconds > 0)) return 0;
  return double(now - before) * (1.0 / 1024) / seconds;
}

namespace {

// A figure that cannot be encoded (a division by zero, a failed reading) is 0: a sample always
// encodes.
double Finite(double v) { return std::isfinite(v) ? v : 0; }

double Percent(double part, double whole) { return whole > 0 ? Finite(part / whole * 100) : 0; }

double Seconds(Collector::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The timer and the posted samples of one Collect; samples stop once `stopped` is set under runMu.
struct Collector::Task {
  explicit Task(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;  // used on the strand only
  std::function<void(std::function<void()>)> post;
  Duration interval{};
  std::mutex runMu;
  bool stopped = false;
};

Collector::Collector(std::unique_ptr<Source> source) : source_(std::move(source)) { stats_.reserve(capacity + 1); }

Collector::~Collector() { Stop(); }

void Collector::Collect(asio::io_context& io, Duration interval, std::function<void(std::function<void()>)> post) {
  Stop();
  auto t = std::make_shared<Task>(io);
  t->post = std::move(post);
  t->interval = interval;
  task_ = t;
  {
    std::lock_guard l(sampleMu_);
    Prime();
  }
  // The first sample measures CPU over 100 ms; the second follows at once.
  Arm(t, std::chrono::milliseconds(100), 2);
}

// Waits d on the task's strand, then takes the samples on a worker and arms the next wait. Nothing
// touches the collector once the task is stopped.
void Collector::Arm(const std::shared_ptr<Task>& t, Duration d, int samples) {
  asio::post(t->strand, [this, t, d, samples] {
    t->timer.expires_after(std::chrono::duration_cast<Clock::duration>(d));
    t->timer.async_wait([this, t, samples](const boost::system::error_code& ec) {
      if (ec) return;
      t->post([this, t, samples] {
        std::lock_guard l(t->runMu);
        if (t->stopped) return;
        for (int i = 0; i < samples; ++i) DoCollect(Duration(0));
        Arm(t, t->interval, 1);
      });
    });
  });
}

void Collector::Stop() {
  auto t = std::move(task_);
  if (!t) return;
  {
    std::lock_guard l(t->runMu);
    t->stopped = true;
  }
  asio::post(t->strand, [t] { t->timer.cancel(); });
}

void Collector::Prime() {
  lastCpu_ = source_->ReadCpu();
  lastProcCpu_ = source_->ReadProcessCpuSeconds();
  lastProcAt_ = Clock::now();
}

Stats Collector::DoCollect(Duration measure) {
  Stats s;
  {
    std::lock_guard l(sampleMu_);
    if (measure > Duration(0)) {
      Prime();
      std::this_thread::sleep_for(measure);
    }
    s = Sample();
    std::lock_guard g(mu_);
    stats_.push_back(s);
    if (stats_.size() > capacity) stats_.erase(stats_.begin());
  }
  Hub().Topics().Pub(TopicSysStatus, s);
  return s;
}

Stats Collector::Sample() {
  Stats s;
  s.LoginCount = Hub().LoginCount();
  s.GuestCount = Hub().GuestCount();

  Reading r = source_->Read();
  const Clock::time_point now = Clock::now();

  if (r.cpu) {
    if (lastCpu_ && r.cpu->total >= lastCpu_->total && r.cpu->idle >= lastCpu_->idle) {
      double total = double(r.cpu->total - lastCpu_->total);
      double idle = double(r.cpu->idle - lastCpu_->idle);
      s.SvrCPUUsage = idle <= total ? Percent(total - idle, total) : 0;
    }
    lastCpu_ = r.cpu;
  }
  if (r.load) s.LoadAverage = {Finite(r.load->m1), Finite(r.load->m5)};
  if (r.net) {
    if (netStats_.LastTime != Clock::time_point{}) {
      double secs = Seconds(now - netStats_.LastTime);
      s.SentRate = Finite(KiBRate(netStats_.LastSent, r.net->sent, secs));
      s.RecvRate = Finite(KiBRate(netStats_.LastRecv, r.net->recv, secs));
    }
    netStats_ = {r.net->sent, r.net->recv, now};
  }
  if (r.memory) s.SvrMemoryPct = Percent(double(r.memory->used), double(r.memory->total));
  if (r.process) {
    if (lastProcAt_ != Clock::time_point{} && r.process->cpuSeconds >= lastProcCpu_)
      s.CPUUsage = Percent(r.process->cpuSeconds - lastProcCpu_, Seconds(now - lastProcAt_));
    lastProcCpu_ = r.process->cpuSeconds;
    lastProcAt_ = now;
    s.MemoryUsage = MiB(r.process->rss);
    if (r.memory) s.MemoryUsagePct = Percent(double(r.process->rss), double(r.memory->total));
    s.ThreadCount = r.process->threads;
  }
  if (r.connections) s.Connections = *r.connections;
  s.Goroutines = std::max<int64_t>(1, r.tasks);
  if (r.heap) {
    s.HeapAlloc = MiB(r.heap->allocated);
    s.HeapSys = MiB(r.heap->mapped);
    s.HeapInuse = MiB(r.heap->active);
    s.HeapPct = Percent(double(r.heap->active), double(r.heap->mapped));
  }
  s.Timestamp = std::chrono::system_clock::now();

  // The highest figures since start-up (each sample alone would only repeat its own).
  maxMemory_ = std::max(maxMemory_, s.MemoryUsage);
  maxTasks_ = std::max(maxTasks_, s.Goroutines);
  s.MaxMemoryUsage = maxMemory_;
  s.MaxGoroutines = maxTasks_;
  return s;
}

std::vector<Stats> Collector::GetStats() const {
  std::lock_guard l(mu_);
  return stats_;
}

Collector& InitStatsCollector() {
  // Never destroyed: its task may still run while the process exits.
  static Collector* c = new Collector(HostSource());
  return *c;
}

}  // namespace kiv::ws::stats
