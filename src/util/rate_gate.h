// A rate with a burst, in one atomic word (the generic cell rate algorithm): at most one event per
// interval on average, `burst` of them back to back. Lock-free; several threads may ask at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace kiv {

class RateGate {
 public:
  // True when an event at nowNs (nanoseconds on any fixed clock) is within the rate; it is counted.
  bool Take(int64_t nowNs, int64_t intervalNs, int64_t burst) {
    const int64_t tolerance = (std::max<int64_t>(burst, 1) - 1) * intervalNs;
    int64_t tat = tat_.load(std::memory_order_relaxed);
    int64_t next;
    do {
      int64_t base = std::max(tat, nowNs);
      if (base - nowNs > tolerance) return false;
      next = base + intervalNs;
    } while (!tat_.compare_exchange_weak(tat, next, std::memory_order_relaxed));
    return true;
  }

 private:
  std::atomic<int64_t> tat_{0};  // the theoretical arrival time of the next event
};

}  // namespace kiv
