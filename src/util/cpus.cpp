#include "util/cpus.h"

#include <sched.h>

#include <thread>

namespace kiv {

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  // More CPUs than a cpu_set_t holds, or no answer: the machine's count is the best we know.
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

}  // namespace kiv
