// The manager's background machinery, shared by its translation units.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dialog/manager.h"
#include "storage/kv/keystore.h"
#include "util/worker_pool.h"

namespace kiv::dialog {

using Clock = std::chrono::steady_clock;

// One thread keeps the timers of every guard and of the sweep; their bodies run on the worker pool.
struct Manager::Services {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<Clock::time_point, std::function<void()>> timers;
  // The guards' ticks apart from the other timers: the ticks that fall due together read their
  // sessions' remaining times in one key-store round trip (with Redis, one round trip per dialog
  // every guard interval held a worker each time).
  std::multimap<Clock::time_point, std::weak_ptr<Dialog>> guards;
  std::function<void(std::vector<std::weak_ptr<Dialog>>)> guardTicks;
  bool stop = false;
  std::thread timerThread;
  std::optional<kv::Subscription> answers;

  // The earliest due time of both kinds; timers or guards not empty.
  Clock::time_point NextDueLocked() const {
    if (timers.empty()) return guards.begin()->first;
    if (guards.empty()) return timers.begin()->first;
    return std::min(timers.begin()->first, guards.begin()->first);
  }

  // Due timers go to the pool in batches of up to kBatch bodies per task: with 10,000 dialogs there
  // are 2,000 guard ticks a second, and one pool task (one wake-up) per tick took about a tenth of
  // a core by itself; a batch of ticks that fall due together still spreads over the workers.
  static constexpr size_t kBatch = 32;
  void RunTimers() {
    std::unique_lock lk(mu);
    while (!stop) {
      if (timers.empty() && guards.empty()) {
        cv.wait(lk);
        continue;
      }
      auto due = NextDueLocked();
      auto now = Clock::now();
      if (now < due) {
        cv.wait_until(lk, due);
        continue;
      }
      std::vector<std::function<void()>> batch;
      while (!timers.empty() && timers.begin()->first <= now && batch.size() < kBatch) {
        batch.push_back(std::move(timers.begin()->second));
        timers.erase(timers.begin());
      }
      std::vector<std::weak_ptr<Dialog>> ticks;
      while (!guards.empty() && guards.begin()->first <= now && ticks.size() < kBatch) {
        ticks.push_back(std::move(guards.begin()->second));
        guards.erase(guards.begin());
      }
      lk.unlock();
      if (batch.size() == 1) {
        Workers().Post(std::move(batch.front()));
      } else if (!batch.empty()) {
        Workers().Post([batch = std::move(batch)] {
          for (auto& fn : batch) fn();
        });
      }
      if (!ticks.empty()) Workers().Post([this, ticks = std::move(ticks)]() mutable { guardTicks(std::move(ticks)); });
      lk.lock();
    }
  }
};

}  // namespace kiv::dialog
