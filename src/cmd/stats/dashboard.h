#pragma once
// "kiv stats": a running server's runtime figures as a full-screen terminal dashboard. A receiving
// loop reads the samples over the server's own WebSocket endpoint; a drawing task shows them.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/types.h"

namespace kiv::cmd::stats {

// The widest chart (the memory line, 40 columns with its border) shows this many values; no series
// keeps more.
inline constexpr size_t kKeepValues = 38;

// What the receiving loop hands to the drawing task.
struct DataStream {
  Time Timestamp{};
  int64_t LoginCount = 0, GuestCount = 0, Connections = 0;
  double SvrMemoryPct = 0;
  std::vector<double> LoadAverage1m, LoadAverage5m, SentRate, RecvRate, HeapAlloc, Goroutines, MemoryUsage;
  double HeapPct = 0, HeapSys = 0, HeapInuse = 0, MaxMemoryUsage = 0;
  int64_t MaxGoroutines = 0;
};

// Shared by the two tasks.
class Shared {
 public:
  static constexpr size_t kQueueSize = 100;
  // Queues a copy for the drawing task (the oldest is dropped when the drawing task fell behind).
  void Put(const DataStream& ds);
  // Takes the next one, if any.
  bool Take(DataStream& out);
  void SetStatus(std::string s);
  std::string StatusText() const;
  void ResetUpdates() { upCounter_.store(0); }
  int64_t Updates() const { return upCounter_.load(); }
  void CountUpdate() { upCounter_.fetch_add(1); }

 private:
  mutable std::mutex mu_;
  std::deque<DataStream> queue_;
  std::string status_;
  std::atomic<int64_t> upCounter_{0};
};

// The values of a list brought to `n`: its last n, or all followed by zeros.
std::vector<double> FitList(const std::vector<double>& values, size_t n);

// A gauge's percent: the figure cut to an integer within 0..100 (a figure that is not a number is 0).
int GaugePercent(double pct);

// One message of a connection: a reply to "sys:status" (the stored samples) or a "subscriber" push
// of the topic "sys:status" (one new sample) extends `ds` and queues a copy; any other message is
// ignored. A failure sets the status text; success clears it.
void HandleMessage(std::string_view message, DataStream& ds, Shared& shared);

// The receiving loop (forever): connect to 127.0.0.1:port, ask, read; after a failure wait
// (2 s, 3 s, ... at most 30 s) and connect again. `sleep` waits that long (tests shorten it).
void Receive(uint16_t port, Shared& shared, const std::function<void(Duration)>& sleep);

// The drawing task: runs until "q" or Ctrl-C, restores the terminal and ends the process.
void Render(Shared& shared);

// The sub-command: the drawing task on a thread of its own, the receiving loop here.
int Run(int port);

}  // namespace kiv::cmd::stats
