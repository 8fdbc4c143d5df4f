// The click list of "captcha.check", from any unbound connection: it reads as clicks or is refused,
// and it passes only with one hit per box, in the boxes' order.
#include <map>

#include "fuzz.h"
#include "util/captcha/captcha.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::map<int, captcha::Box> kBoxes{
      {0, {10, 50, 30, 30}}, {1, {100, 60, 30, 30}}, {2, {200, 200, 30, 30}}, {3, {250, 120, 30, 30}}};
  // Boxes as the generator lays them out, and one of a single character.
  static const std::map<int, captcha::Box> kOne{{0, {0, 240, 300, 240}}};

  auto dots = captcha::ReadDots(fuzz::Text(data, size));
  if (!dots.ok()) {
    KIV_FUZZ_CHECK(!dots.status.message().empty(), "a refusal without a message");
    return 0;
  }
  for (const auto* boxes : {&kBoxes, &kOne}) {
    auto verdict = captcha::Check(*boxes, dots.value);
    if (dots.value.size() != boxes->size()) {
      KIV_FUZZ_CHECK(verdict == captcha::Verdict::WrongCount, std::to_string(dots.value.size()) + " clicks");
      continue;
    }
    bool all = true;
    for (size_t i = 0; i < dots.value.size(); ++i) {
      const auto& b = boxes->at(int(i));
      const auto& d = dots.value[i];
      // The hit rule in wide arithmetic.
      int64_t x = d.x, y = d.y;
      all = all && x >= b.x && x <= int64_t(b.x) + b.width + 10 && y >= int64_t(b.y) - b.height - 5 &&
            y <= int64_t(b.y) + 5;
    }
    KIV_FUZZ_CHECK((verdict == captcha::Verdict::Pass) == all, "verdict");
  }
  return 0;
}
