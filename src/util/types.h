// Time and duration types shared by every module.
#pragma once

#include <chrono>

namespace kiv {

// A point in time with nanosecond resolution. The default value (the epoch) stands for "never set".
using Time = std::chrono::system_clock::time_point;
// A span of time in nanoseconds; written to JSON as an integer count of nanoseconds.
using Duration = std::chrono::nanoseconds;

static_assert(std::is_same_v<Time::duration, Duration>, "system_clock must count nanoseconds");

}  // namespace kiv
