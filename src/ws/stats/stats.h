#pragma once
// The runtime statistics collector: one sample of the host's and this process's health every
// interval, the last `capacity` kept in memory, each published on the topic "sys:status".
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/heap.h"
#include "util/json.h"
#include "util/types.h"

namespace boost::asio {
class io_context;
}

namespace kiv::ws::stats {

// One sample (keys in this order; sizes in MiB, rates in KiB/s).
struct Stats {
  Time Timestamp;
  double SvrCPUUsage = 0, SvrMemoryPct = 0;
  std::vector<double> LoadAverage{0, 0};  // 1 and 5 minutes
  double CPUUsage = 0, MemoryUsage = 0, MemoryUsagePct = 0;
  int64_t ThreadCount = 0, Goroutines = 0;
  double HeapAlloc = 0, HeapSys = 0, HeapInuse = 0, HeapPct = 0;
  int64_t LoginCount = 0, GuestCount = 0, Connections = 0;
  double SentRate = 0, RecvRate = 0;
  double MaxMemoryUsage = 0;
  int64_t MaxGoroutines = 0;
  KIV_FIELDS(Stats,
             KIV_FIELD(Timestamp, "timestamp"),
             KIV_FIELD(SvrCPUUsage, "svrCPUUsage"),
             KIV_FIELD(SvrMemoryPct, "svrMemoryPct"),
             KIV_FIELD(LoadAverage, "loadAverage"),
             KIV_FIELD(CPUUsage, "CPUUsage"),
             KIV_FIELD(MemoryUsage, "memoryUsage"),
             KIV_FIELD(MemoryUsagePct, "memoryUsagePct"),
             KIV_FIELD(ThreadCount, "threadCount"),
             KIV_FIELD(Goroutines, "goroutines"),
             KIV_FIELD(HeapAlloc, "heapAlloc"),
             KIV_FIELD(HeapSys, "heapSys"),
             KIV_FIELD(HeapInuse, "heapInuse"),
             KIV_FIELD(HeapPct, "heapPct"),
             KIV_FIELD(LoginCount, "loginCount"),
             KIV_FIELD(GuestCount, "guestCount"),
             KIV_FIELD(Connections, "connections"),
             KIV_FIELD(SentRate, "sentRate"),
             KIV_FIELD(RecvRate, "recvRate"),
             KIV_FIELD(MaxMemoryUsage, "maxMemoryUsage"),
             KIV_FIELD(MaxGoroutines, "maxGoroutines"))
};

// Raw figures of one moment; a reading that failed stays unset and its fields come out 0.
struct Reading {
  struct Cpu {
    uint64_t total = 0, idle = 0;  // host CPU time of all processors, any unit; idle includes I/O wait
  };
  struct Load {
    double m1 = 0, m5 = 0;
  };
  struct Memory {
    uint64_t total = 0, used = 0;  // bytes
  };
  struct Net {
    uint64_t sent = 0, recv = 0;  // bytes, all interfaces together
  };
  struct Process {
    double cpuSeconds = 0;  // user + system time so far
    uint64_t rss = 0;       // bytes
    int64_t threads = 0;
  };
  std::optional<Cpu> cpu;
  std::optional<Load> load;
  std::optional<Memory> memory;
  std::optional<Net> net;
  std::optional<Process> process;
  std::optional<int64_t> connections;
  int64_t tasks = 0;
  std::optional<HeapFigures> heap;
};

// Where readings come from: the host and this process by default; tests give their own.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::optional<Reading::Cpu> ReadCpu() = 0;       // host CPU only (a measurement's start)
  virtual double ReadProcessCpuSeconds() = 0;              // this process's CPU only
  virtual Reading Read() = 0;                              // everything
};
std::unique_ptr<Source> HostSource();

class Collector {
 public:
  static constexpr size_t capacity = 30;
  using Clock = std::chrono::steady_clock;

  explicit Collector(std::unique_ptr<Source> source);
  ~Collector();

  // Starts the sampling task on io's timers, each sample taken on a worker through `post`: the first
  // after a 100 ms measurement, the second right after it, then one every interval.
  void Collect(boost::asio::io_context& io, Duration interval, std::function<void(std::function<void()>)> post);
  // Stops the sampling task (no sample is taken after it returns).
  void Stop();
  // Takes one sample, CPU measured over `measure` (0: since the previous sample), stores and
  // publishes it; returns it.
  Stats DoCollect(Duration measure);
  // A copy of the stored samples, oldest first.
  std::vector<Stats> GetStats() const;

 private:
  struct Task;
  void Arm(const std::shared_ptr<Task>& t, Duration d, int samples);
  void Prime();
  Stats Sample();

  std::unique_ptr<Source> source_;
  mutable std::mutex mu_;  // guards stats_
  std::vector<Stats> stats_;

  // Touched by the sampling task only (one sample at a time, under sampleMu_).
  std::mutex sampleMu_;
  std::optional<Reading::Cpu> lastCpu_;
  double lastProcCpu_ = 0;
  Clock::time_point lastProcAt_{};
  struct NetStats {
    uint64_t LastSent = 0, LastRecv = 0;
    Clock::time_point LastTime{};  // unset before the first sample
  } netStats_;
  double maxMemory_ = 0;
  int64_t maxTasks_ = 0;

  std::shared_ptr<Task> task_;
};

// The collector of the process (created on the first call, reading the host).
Collector& InitStatsCollector();

// Rounds a byte count to MiB with 2 decimals (half away from zero).
double MiB(uint64_t bytes);
// (now - before) / 1024 / seconds; 0 when the counter went down or no time passed.
double KiBRate(uint64_t before, uint64_t now, double seconds);

}  // namespace kiv::ws::stats
