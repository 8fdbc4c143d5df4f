// Duration text (configuration values, settings, the hub's intervals): any text either parses or is
// refused, and what parses reads back the same from its written form.
#include <cstring>

#include "fuzz.h"
#include "util/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = kiv::fuzz::Text(data, size);
  auto d = kiv::ParseDuration(text);
  if (d.ok()) {
    std::string written = kiv::FormatDuration(d.value);
    auto again = kiv::ParseDuration(written);
    KIV_FUZZ_CHECK(again.ok() && again.value == d.value, written);
  }
  // Every duration has a written form that reads back.
  if (size >= 8) {
    int64_t n = 0;
    std::memcpy(&n, data, 8);
    std::string written = kiv::FormatDuration(kiv::Duration(n));
    auto back = kiv::ParseDuration(written);
    KIV_FUZZ_CHECK(back.ok() && back.value.count() == n, written);
  }
  return 0;
}
