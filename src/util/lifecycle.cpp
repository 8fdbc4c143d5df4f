/*
 * Keeps one process-wide stop flag and a list of named shutdown steps, both guarded by a single
 * mutex. RequestStop sets the flag and wakes the threads blocked in WaitForStop; running the steps
 * is a separate call to RunShutdown.
 */
#include "util/lifecycle.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "util/log.h"

namespace kiv::lifecycle {
namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool ran = false;
  std::vector<std::pair<std::string, std::function<void()>>> steps;
};

State& St() {
  static State* s = new State;  // never destroyed, like the other process-wide objects
  return *s;
}

}  // namespace

void OnShutdown(std::string name, std::function<void()> step) {
  auto& s = St();
  std::lock_guard lk(s.mu);
  s.steps.emplace_back(std::move(name), std::move(step));
}

void RequestStop() {
  auto& s = St();
  {
    // Setting the flag under the lock keeps a waiter from missing the wake between its check and
    // its sleep.
    std::lock_guard lk(s.mu);
    s.stop = true;
  }
  s.cv.notify_all();
}

void WaitForStop() {
  auto& s = St();
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.stop; });
}

bool StopRequested() {
  auto& s = St();
  std::lock_guard lk(s.mu);
  return s.stop;
}

void RunShutdown() {
  std::vector<std::pair<std::string, std::function<void()>>> steps;
  {
    auto& s = St();
    std::lock_guard lk(s.mu);
    // A second caller returns at once, even while the first is still running steps.
    if (s.ran) return;
    s.ran = true;
    // Taken out so the steps run unlocked; one that calls StopRequested or OnShutdown would
    // otherwise deadlock.
    steps = std::move(s.steps);
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    try {
      it->second();
      log::Info("停止步骤完成", {{"step", it->first}});
    } catch (const std::exception& e) {
      log::Error("停止步骤失败", {{"step", it->first}, {"error", e.what()}});
    } catch (...) {
      log::Error("停止步骤失败", {{"step", it->first}, {"error", "unknown exception"}});
    }
  }
}

void ResetForTest() {
  auto& s = St();
  std::lock_guard lk(s.mu);
  s.stop = false;
  s.ran = false;
  s.steps.clear();
}

}  // namespace kiv::lifecycle
