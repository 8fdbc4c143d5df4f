#include "cmd/internal.h"

// Filled only by a release-stamping build (see KIV_RELEASE_STAMP in CMakeLists.txt).
#ifndef KIV_BRANCH
#define KIV_BRANCH ""
#endif
#ifndef KIV_REVISION
#define KIV_REVISION ""
#endif
#ifndef KIV_BUILD_DATE
#define KIV_BUILD_DATE ""
#endif
#ifndef KIV_COMMIT_VERSION
#define KIV_COMMIT_VERSION ""
#endif

namespace kiv::cmd {

const BuildStamp& Stamp() {
  static const BuildStamp s{KIV_BRANCH, KIV_REVISION, KIV_BUILD_DATE, KIV_COMMIT_VERSION};
  return s;
}

}  // namespace kiv::cmd
