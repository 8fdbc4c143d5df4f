#pragma once
// The count of this process's live tasks: work queued or running on the worker pool (which counts
// its own, per shard, off the request path's shared cache lines), and the coroutines and connections
// of the I/O side, counted here by the places that start them.
#include <atomic>
#include <cstdint>

namespace kiv {

namespace detail {
inline std::atomic<int64_t> liveTasks{0};
}

inline void TaskStarted() { detail::liveTasks.fetch_add(1, std::memory_order_relaxed); }
inline void TaskEnded() { detail::liveTasks.fetch_sub(1, std::memory_order_relaxed); }
// Both together (never below 0).
int64_t LiveTasks();

// Counts one task for its lifetime.
class TaskScope {
 public:
  TaskScope() { TaskStarted(); }
  ~TaskScope() { TaskEnded(); }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
};

// Marks a thread that must not wait for storage or for room in a queue drained by storage work: an
// I/O thread running a request itself (every connection it serves would wait with it). Code that
// would otherwise wait asks MayWait() and takes its non-waiting way.
namespace detail {
inline thread_local int noWaitDepth = 0;
}
class NoWaitScope {
 public:
  NoWaitScope() { ++detail::noWaitDepth; }
  ~NoWaitScope() { --detail::noWaitDepth; }
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;
};
inline bool MayWait() { return detail::noWaitDepth == 0; }

}  // namespace kiv
