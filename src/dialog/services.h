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
  bool stop = false;
  std::thread timerThread;
  std::optional<kv::Subscription> answers;

  // Due timers go to the pool in batches of up to kBatch bodies per task: with 10,000 dialogs there
  // are 2,000 guard ticks a second, and one pool task (one wake-up) per tick took about a tenth of
  // a core by itself; a batch of ticks that fall due together still spreads over the workers.
  static constexpr size_t kBatch = 32;
  void RunTimers() {
    std::unique_lock lk(mu);
    while (!stop) {
      if (timers.empty()) {
        cv.wait(lk);
        continue;
      }
      auto due = timers.begin()->first;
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
      lk.unlock();
      if (batch.size() == 1) {
        Workers().Post(std::move(batch.front()));
      } else {
        Workers().Post([batch = std::move(batch)] {
          for (auto& fn : batch) fn();
        });
      }
      lk.lock();
    }
  }
};

}  // namespace kiv::dialog
