/*
 * Lifts the soft descriptor limit to the hard one and reports the result, or zeros when the limits
 * cannot be read.
 */
#include "util/fd_limit.h"

#include <sys/resource.h>

namespace kiv {

FdLimit RaiseFdLimit() {
  FdLimit out;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return out;
  if (r.rlim_cur < r.rlim_max) {
    rlimit want = r;
    want.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) {
      out.raised = true;
      // Updated only on success, so a refusal reports the old limit.
      r = want;
    }
  }
  out.soft = r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(r.rlim_cur);
  out.hard = r.rlim_max == RLIM_INFINITY ? UINT64_MAX : uint64_t(r.rlim_max);
  return out;
}

}  // namespace kiv
