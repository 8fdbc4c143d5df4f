// The hub's cron scheduler: when schedules fire in different zones, and the running jobs.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "support/zone.h"
#include "ws/cron.h"

namespace kiv::ws {
namespace {

using namespace std::chrono_literals;

using kiv::testing::Utc;
using kiv::testing::Zone;

// Checks how the next firing time is computed, then that jobs really fire on an io_context.
// ParseSchedule gives a status and a function from one time to the next, which the table calls
// directly with fixed times. The running half adds jobs through AddFunc, before and after Start,
// and counts their runs until Stop.
TEST(Cron, WhenSchedulesFire) {
  struct Case {
    const char* zone;
    const char* spec;
    Time after, next;
  } cases[] = {
      {"UTC0", "@hourly", Utc(2026, 3, 1, 10, 20, 30), Utc(2026, 3, 1, 11, 0, 0)},
      {"UTC0", "@hourly", Utc(2026, 3, 1, 23, 0, 0), Utc(2026, 3, 2, 0, 0, 0)},  // exactly on the hour: the next
      {"CST-8", "@hourly", Utc(2026, 3, 1, 10, 20, 30), Utc(2026, 3, 1, 11, 0, 0)},
      // half-hour zones: minute 0 of the local hour
      {"IST-5:30", "@hourly", Utc(2026, 3, 1, 10, 20, 30), Utc(2026, 3, 1, 10, 30, 0)},
      {"UTC0", "@daily", Utc(2026, 12, 31, 10, 0, 0), Utc(2027, 1, 1, 0, 0, 0)},
      {"CST-8", "@daily", Utc(2026, 3, 1, 10, 0, 0), Utc(2026, 3, 1, 16, 0, 0)},  // local midnight
      // the day the clocks go forward in central Europe has 23 hours
      {"CET-1CEST,M3.5.0,M10.5.0/3", "@daily", Utc(2026, 3, 28, 23, 30, 0), Utc(2026, 3, 29, 22, 0, 0)},
      {"UTC0", "@every 90s", Utc(2026, 3, 1, 10, 0, 0), Utc(2026, 3, 1, 10, 1, 30)},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(std::string(k.zone) + " " + k.spec);
    // POSIX zone strings count west as positive, so CST-8 is eight hours ahead: 10:00 UTC is 18:00
    // local and the next midnight is 16:00 UTC. In the CET row, 23:30 UTC is 00:30 local on 29
    // March, and the following midnight is already in summer time, at 22:00 UTC.
    Zone z(k.zone);
    auto next = ParseSchedule(k.spec);
    ASSERT_TRUE(next.status.ok()) << next.status.message();
    EXPECT_EQ(next.value(k.after), k.next);
  }
  for (const char* bad : {"", "@weekly", "0 * * * *", "@every", "@every 0s", "@every -1s", "@every soon"})
    EXPECT_FALSE(ParseSchedule(bad).status.ok()) << bad;
  Cron c;
  EXPECT_FALSE(c.AddFunc("@sometimes", [] {}).ok());
}

TEST(Cron, RunsJobsUntilStopped) {
  boost::asio::io_context io;
  // Without the guard, run() could return for lack of work before Start gives it any.
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto c = std::make_unique<Cron>();
  std::atomic<int> early{0}, late{0};
  ASSERT_TRUE(c->AddFunc("@every 40ms", [&] { ++early; }).ok());  // added before the start
  c->Start(io, [](std::function<void()> f) { std::thread(std::move(f)).detach(); });
  ASSERT_TRUE(c->AddFunc("@every 40ms", [&] { ++late; }).ok());   // and after it
  ASSERT_TRUE(c->AddFunc("@hourly", [] { FAIL() << "not due yet"; }).ok());
  auto end = std::chrono::steady_clock::now() + 10s;
  while ((early < 3 || late < 3) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_GE(early, 3);
  EXPECT_GE(late, 3);
  c->Stop();
  // Jobs run on detached threads, so one handed over just before Stop may still be counting. The
  // pause lets it finish before the snapshot; the 200 ms after it span five 40 ms periods.
  std::this_thread::sleep_for(20ms);
  int e = early, l = late;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(early, e);
  EXPECT_EQ(late, l);
  guard.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace kiv::ws
