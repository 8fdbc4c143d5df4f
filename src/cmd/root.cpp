#include "cmd/root.h"

#include <cstdio>

namespace kiv::cmd {

int Execute(int, char**) {
  std::puts("kiv");
  return 0;
}

}  // namespace kiv::cmd
