#include "ws/cron.h"

#include <ctime>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_timer.hpp>

#include "util/log.h"
#include "util/time.h"

namespace kiv::ws {
namespace asio = boost::asio;

namespace {

// The next local moment after `after` whose fields below `unit` are zero: the next full hour or
// the next midnight of the local clock (mktime takes the zone's offsets and their changes).
Time NextLocal(Time after, bool day) {
  std::time_t t = std::chrono::system_clock::to_time_t(after);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_sec = 0;
  tm.tm_min = 0;
  if (day) {
    tm.tm_hour = 0;
    tm.tm_mday += 1;
  } else {
    tm.tm_hour += 1;
  }
  tm.tm_isdst = -1;
  std::time_t next = std::mktime(&tm);
  // A zone change can make the computed moment fall at or before `after`: move on by one unit.
  if (next <= t) next = t + (day ? 86400 : 3600) - (t % (day ? 86400 : 3600));
  return std::chrono::system_clock::from_time_t(next);
}

}  // namespace

Result<std::function<Time(Time)>> ParseSchedule(std::string_view spec) {
  using Fn = std::function<Time(Time)>;
  if (spec == "@hourly") return Fn([](Time a) { return NextLocal(a, false); });
  if (spec == "@daily" || spec == "@midnight") return Fn([](Time a) { return NextLocal(a, true); });
  if (spec.rfind("@every ", 0) == 0) {
    auto d = ParseDuration(spec.substr(7));
    if (!d.ok() || d.value <= Duration(0)) return Status::Error("无效的计划: " + std::string(spec));
    Duration every = d.value;
    return Fn([every](Time a) { return a + every; });
  }
  return Status::Error("无效的计划: " + std::string(spec));
}

namespace {

struct Job {
  std::function<Time(Time)> next;
  std::function<void()> run;
  // Made at the start (the io_context is known then); the timer is used on the strand only.
  std::unique_ptr<asio::strand<asio::io_context::executor_type>> strand;
  std::unique_ptr<asio::system_timer> timer;
  Time due{};
};

}  // namespace

struct Cron::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::vector<std::shared_ptr<Job>> jobs;
  asio::io_context* io = nullptr;
  std::function<void(std::function<void()>)> post;
  bool running = false;

  // Called under mu.
  void Arm(const std::shared_ptr<Job>& j) {
    if (!j->strand) {
      j->strand = std::make_unique<asio::strand<asio::io_context::executor_type>>(asio::make_strand(*io));
      j->timer = std::make_unique<asio::system_timer>(*j->strand);
    }
    // Never the same moment twice, even when the clock was set back.
    j->due = j->next(std::max(std::chrono::system_clock::now(), j->due));
    asio::post(*j->strand, [self = shared_from_this(), j] {
      j->timer->expires_at(std::chrono::time_point_cast<asio::system_timer::clock_type::duration>(j->due));
      j->timer->async_wait([self, j](const boost::system::error_code& ec) {
        if (ec) return;
        std::lock_guard l(self->mu);
        if (!self->running) return;
        // The run is a task of its own; a slow run never delays the next schedule.
        self->post([j] {
          try {
            j->run();
          } catch (const std::exception& e) {
            log::Error("计划任务失败", {{"error", e.what()}});
          }
        });
        self->Arm(j);
      });
    });
  }
};

Cron::Cron() : state_(std::make_shared<State>()) {}
Cron::~Cron() { Stop(); }

Status Cron::AddFunc(std::string_view spec, std::function<void()> job) {
  auto next = ParseSchedule(spec);
  if (!next.status.ok()) return next.status;
  auto j = std::make_shared<Job>();
  j->next = std::move(next.value);
  j->run = std::move(job);
  std::lock_guard l(state_->mu);
  state_->jobs.push_back(j);
  if (state_->running) state_->Arm(j);
  return Status::Ok();
}

void Cron::Start(asio::io_context& io, std::function<void(std::function<void()>)> post) {
  std::lock_guard l(state_->mu);
  if (state_->running) return;
  state_->io = &io;
  state_->post = std::move(post);
  state_->running = true;
  for (auto& j : state_->jobs) state_->Arm(j);
}

void Cron::Stop() {
  std::lock_guard l(state_->mu);
  if (!state_->running) return;
  state_->running = false;
  for (auto& j : state_->jobs)
    if (j->strand) asio::post(*j->strand, [j] { j->timer->cancel(); });
}

}  // namespace kiv::ws
