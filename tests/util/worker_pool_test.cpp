#include "util/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsEveryTaskPostedFromManyThreadsAndStopWaitsForThem) {
  kiv::WorkerPool pool(8);
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 6; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) pool.Post([&] { ran.fetch_add(1); });
    });
  }
  for (auto& p : posters) p.join();
  pool.Stop();
  EXPECT_EQ(ran.load(), 6 * 2000);
}

// Tasks stuck on slow work (a storage call, say) must not hold up what the same thread posts next.
TEST(WorkerPool, TasksBehindBlockedOnesOfTheSameThreadStillRun) {
  kiv::WorkerPool pool(8);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 2; ++i) {
    pool.Post([&, released] {
      blocked++;
      released.wait();
    });
  }
  while (blocked < 2) std::this_thread::sleep_for(1ms);
  std::promise<void> ran;
  auto done = ran.get_future();
  pool.Post([&] { ran.set_value(); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  release.set_value();
  pool.Stop();
}

TEST(WorkerPool, AThrowingTaskLeavesThePoolWorking) {
  kiv::WorkerPool pool(2);
  for (int i = 0; i < 4; ++i) pool.Post([] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  auto done = ran.get_future();
  pool.Post([&] { ran.set_value(); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

// A follow-up posted from a worker runs on that worker once its task is done; from any other thread
// it is an ordinary post. Either way it runs, and the pool's count of tasks returns to zero.
TEST(WorkerPool, PostNextRunsBehindTheTaskOnTheSameWorker) {
  kiv::WorkerPool pool(4);
  std::promise<std::pair<std::thread::id, std::thread::id>> got;
  auto ids = got.get_future();
  pool.Post([&] {
    auto poster = std::this_thread::get_id();
    pool.PostNext([&, poster] { got.set_value({poster, std::this_thread::get_id()}); });
    std::this_thread::sleep_for(20ms);  // still running: the follow-up waits for this thread
  });
  ASSERT_EQ(ids.wait_for(5s), std::future_status::ready);
  auto [poster, runner] = ids.get();
  EXPECT_EQ(poster, runner);

  std::promise<void> ran;
  auto done = ran.get_future();
  pool.PostNext([&] { ran.set_value(); });  // from outside the pool
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  for (int i = 0; i < 200 && pool.Load() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.Load(), 0);
}

}  // namespace
