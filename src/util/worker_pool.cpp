#include "util/worker_pool.h"

#include <algorithm>
#include <exception>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "util/cpus.h"
#include "util/log.h"

namespace kiv {

WorkerPool::WorkerPool(size_t threads)
    : threads_(std::max<size_t>(1, threads)), pool_(std::make_unique<boost::asio::thread_pool>(threads_)) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Post(std::function<void()> fn) {
  boost::asio::post(*pool_, [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Error("任务异常", {{"error", e.what()}});
    } catch (...) {
      log::Error("任务异常", {{"error", "unknown exception"}});
    }
  });
}

void WorkerPool::Stop() {
  pool_->join();
}

boost::asio::thread_pool& WorkerPool::Native() { return *pool_; }

// Process-wide objects are never destroyed: their threads may still run while the process exits.
boost::asio::io_context& IoContext() {
  static auto* io = new boost::asio::io_context;
  return *io;
}

WorkerPool& Workers() {
  static auto* pool = new WorkerPool(std::max<size_t>(8, 2 * UsableCpus()));
  return *pool;
}

}  // namespace kiv
