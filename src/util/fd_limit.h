#pragma once
// The process's limit of open descriptors: every connection holds one.
#include <cstdint>

namespace kiv {

struct FdLimit {
  uint64_t soft = 0, hard = 0;
  bool raised = false;
};

// Raises the soft limit to the hard limit (the most an unprivileged process may ask for) and
// reports both afterwards.
FdLimit RaiseFdLimit();

}  // namespace kiv
