#include "util/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "util/cpus.h"
#include "util/log.h"
#include "util/tasks.h"

namespace kiv {

// One asio pool has a single queue and condition variable; with every I/O thread posting each
// request, threads spend more time fighting over that lock than running handlers. The pool is
// therefore split into shards of one thread each: with two a shard, the posting threads still
// queued in the shared condition variable's signal (with MariaDB + Redis, where every request is
// posted: 88-94 us of server CPU per message instead of 102-126, and 67-72k msg/s instead of
// 50-61k). A thread posts to its own shard unless that shard is busy, in which case it takes the
// less loaded of its own and one other shard, so a shard stuck on a slow storage call does not
// hold up the tasks behind it.
struct WorkerPool::Shard {
  explicit Shard(size_t threads) : pool(threads), threads(threads) {}
  boost::asio::thread_pool pool;
  size_t threads;
  std::atomic<int64_t> load{0};  // tasks queued or running
};

namespace {
constexpr size_t kThreadsPerShard = 1;
std::atomic<uint32_t> nextHome{0};
std::atomic<WorkerPool*> processPool{nullptr};
}  // namespace

WorkerPool::WorkerPool(size_t threads) : threads_(std::max<size_t>(1, threads)) {
  size_t shards = std::max<size_t>(1, threads_ / kThreadsPerShard);
  for (size_t i = 0; i < shards; ++i) {
    size_t n = threads_ / shards + (i < threads_ % shards ? 1 : 0);
    shards_.push_back(std::make_unique<Shard>(n));
  }
}

WorkerPool::~WorkerPool() { Stop(); }

WorkerPool::Shard& WorkerPool::Pick() {
  thread_local uint32_t home = nextHome.fetch_add(1, std::memory_order_relaxed);
  thread_local uint32_t probe = home;
  size_t n = shards_.size();
  Shard& mine = *shards_[home % n];
  if (n == 1 || mine.load.load(std::memory_order_relaxed) < int64_t(mine.threads)) return mine;
  probe = probe * 1103515245u + 12345u;
  Shard& other = *shards_[(home + 1 + (probe >> 8) % (n - 1)) % n];
  return other.load.load(std::memory_order_relaxed) < mine.load.load(std::memory_order_relaxed) ? other : mine;
}

namespace {
// A task as the pool runs it: an exception escaping it is logged; the shard's count drops after it.
auto Guarded(std::function<void()> fn, std::atomic<int64_t>& load) {
  return [fn = std::move(fn), &load] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Error("任务异常", {{"error", e.what()}});
    } catch (...) {
      log::Error("任务异常", {{"error", "unknown exception"}});
    }
    load.fetch_sub(1, std::memory_order_relaxed);
  };
}
}  // namespace

void WorkerPool::Post(std::function<void()> fn) {
  Shard& s = Pick();
  s.load.fetch_add(1, std::memory_order_relaxed);
  boost::asio::post(s.pool, Guarded(std::move(fn), s.load));
}

void WorkerPool::PostNext(std::function<void()> fn) {
  for (auto& sp : shards_) {
    Shard& s = *sp;
    if (!s.pool.get_executor().running_in_this_thread()) continue;
    s.load.fetch_add(1, std::memory_order_relaxed);
    boost::asio::defer(s.pool, Guarded(std::move(fn), s.load));
    return;
  }
  Post(std::move(fn));
}

void WorkerPool::Stop() {
  for (auto& s : shards_) s->pool.join();
}

boost::asio::thread_pool& WorkerPool::Native() { return Pick().pool; }

int64_t WorkerPool::Load() const {
  int64_t n = 0;
  for (auto& s : shards_) n += s->load.load(std::memory_order_relaxed);
  return n;
}

int64_t LiveTasks() {
  int64_t n = detail::liveTasks.load(std::memory_order_relaxed);
  if (WorkerPool* p = processPool.load(std::memory_order_acquire)) n += p->Load();
  return n < 0 ? 0 : n;
}

// Process-wide objects are never destroyed: their threads may still run while the process exits.
boost::asio::io_context& IoContext() {
  static auto* io = new boost::asio::io_context;
  return *io;
}

namespace {
struct ConnectionContexts {
  std::vector<boost::asio::io_context*> all;
  std::atomic<size_t> count{0};  // published after `all` is filled
  std::atomic<uint32_t> next{0};
};
ConnectionContexts& Contexts() {
  static auto* c = new ConnectionContexts;
  return *c;
}
}  // namespace

void StartConnectionContexts(size_t n) {
  static std::once_flag once;
  std::call_once(once, [n] {
    auto& c = Contexts();
    for (size_t i = 0; i < n; ++i) {
      // One thread runs it; other threads still post to it (senders handing over a writer).
      auto* io = new boost::asio::io_context(1);
      c.all.push_back(io);
      std::thread([io] {
        auto guard = boost::asio::make_work_guard(*io);
        io->run();
      }).detach();
    }
    c.count.store(n, std::memory_order_release);
  });
}

boost::asio::io_context* NextConnectionContext() {
  auto& c = Contexts();
  size_t n = c.count.load(std::memory_order_acquire);
  if (n == 0) return nullptr;
  return c.all[c.next.fetch_add(1, std::memory_order_relaxed) % n];
}

WorkerPool& Workers() {
  static auto* pool = [] {
    auto* p = new WorkerPool(std::max<size_t>(8, 2 * UsableCpus()));
    processPool.store(p, std::memory_order_release);
    return p;
  }();
  return *pool;
}

}  // namespace kiv
