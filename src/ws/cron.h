#pragma once
// The hub's cron scheduler: jobs at fixed moments of the local clock, each run as a task of its own.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/status.h"
#include "util/types.h"

namespace boost::asio {
class io_context;
}

namespace kiv::ws {

// When a schedule next fires after `after`: "@hourly" (minute 0 of every local hour), "@daily"
// (local midnight), "@every <duration>" (from `after` on). Anything else is refused.
Result<std::function<Time(Time)>> ParseSchedule(std::string_view spec);

class Cron {
 public:
  Cron();
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds a job; it is scheduled at once when the scheduler runs, else when it starts.
  Status AddFunc(std::string_view spec, std::function<void()> job);
  // Runs the jobs: timers on io, each run handed to `post` (the worker pool).
  void Start(boost::asio::io_context& io, std::function<void(std::function<void()>)> post);
  // No job starts after this returns (a run in progress finishes).
  void Stop();

 private:
  // Shared with the pending timers, so none of them touches the scheduler itself.
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kiv::ws
