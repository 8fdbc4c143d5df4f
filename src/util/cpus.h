#pragma once
// The number of CPUs this process may run on: the affinity mask (taskset, cgroup cpusets) counts,
// not the machine's core count, so thread pools of a pinned server fit the cores it was given.

#include <cstddef>

namespace kiv {

size_t UsableCpus();

}  // namespace kiv
