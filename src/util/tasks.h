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

}  // namespace kiv
