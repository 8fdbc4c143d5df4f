// The manager's background machinery, shared by its translation units.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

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

  void RunTimers() {
    std::unique_lock lk(mu);
    while (!stop) {
      if (timers.empty()) {
        cv.wait(lk);
        continue;
      }
      auto due = timers.begin()->first;
      if (Clock::now() < due) {
        cv.wait_until(lk, due);
        continue;
      }
      auto fn = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      lk.unlock();
      Workers().Post(std::move(fn));
      lk.lock();
    }
  }
};

}  // namespace kiv::dialog
