#pragma once
// The worker pool runs everything that may block (action handlers, storage, dialog work); the I/O
// threads of the io_context never do. Process-wide instances are reached through IoContext() and
// Workers(); cmd starts and stops them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace kiv {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();  // stops and joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs fn on a worker thread. An exception escaping fn is logged, never propagated.
  void Post(std::function<void()> fn);
  // Like Post, but called from a worker thread it queues fn behind the task that thread is running,
  // for that thread to run next: a follow-up (a robot's answer to the message just handled) then
  // costs no wake-up of another thread and stays on warm caches.
  void PostNext(std::function<void()> fn);
  size_t Threads() const { return threads_; }
  // Tasks queued or running.
  int64_t Load() const;
  // Waits for queued work and joins the threads; later Posts are dropped.
  void Stop();

  // The pool (one shard) that a task posted from this thread would run on, for callers that post
  // move-only completion handlers themselves.
  boost::asio::thread_pool& Native();

 private:
  struct Shard;
  Shard& Pick();
  size_t threads_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

// The process-wide I/O context and worker pool (created on first use).
boost::asio::io_context& IoContext();
WorkerPool& Workers();

// Connections may be spread over I/O contexts of their own, each run by one thread: all that a
// connection's socket does (reads, requests handled right there, writes of its writer) then stays
// on that thread, and the threads never wake each other as they do sharing one context. Starts
// `n` of them with their threads, once (later calls do nothing); the threads run for the process.
void StartConnectionContexts(size_t n);
// The context for a new connection (round robin); null when none were started.
boost::asio::io_context* NextConnectionContext();

}  // namespace kiv
