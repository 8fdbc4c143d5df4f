/*
 * Checks the captcha at three depths: one dot against one box, a list of dots against numbered
 * boxes, and complete generation. The first two work on boxes written by hand, so their numbers
 * can be checked on paper and they need no font. Generation needs an installed font and is skipped
 * without one; its images come back as data URLs, which are decoded with libvips to compare their
 * real size with the options. Throughout, a box's y is its lower edge, so its top is y minus
 * height.
 */
#include "util/captcha/captcha.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include "util/base64.h"

namespace kiv::captcha {
namespace {

struct HitCase {
  const char* name;
  Dot dot;
  bool hit;
};

// Box at x 100, lower edge y 80, 30 wide and 40 high: it covers x 100..130, y 40..80.
TEST(CaptchaHit, MarginOfTheHitTest) {
  const Box box{100, 80, 30, 40};
  // The accepted range is lopsided in x: 100 through 140, with nothing allowed on the left, while
  // y allows 5 on both sides, 35 through 85. Each limit is paired with the first value outside it.
  const HitCase cases[] = {
      {"inside", {115, 60}, true},
      {"left edge", {100, 60}, true},
      {"left of box", {99, 60}, false},
      {"right edge plus 10", {140, 60}, true},
      {"right beyond margin", {141, 60}, false},
      {"top minus 5", {115, 35}, true},
      {"above margin", {115, 34}, false},
      {"bottom plus 5", {115, 85}, true},
      {"below margin", {115, 86}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Hit(box, c.dot), c.hit) << c.name;
}

TEST(CaptchaCheck, OrderAndCount) {
  // Dots are matched to boxes by position: the first dot belongs to key 0. Box 0 covers x 10..30,
  // y 30..50, so a at (15, 40) hits it, while b at x 105 misses; that is why the swapped list
  // fails.
  const std::map<int, Box> boxes{{0, {10, 50, 20, 20}}, {1, {100, 50, 20, 20}}, {2, {200, 150, 20, 20}}};
  const Dot a{15, 40}, b{105, 40}, c{205, 140};
  struct Case {
    const char* name;
    std::vector<Dot> dots;
    Verdict want;
  } cases[] = {
      {"in order", {a, b, c}, Verdict::Pass},
      {"swapped", {b, a, c}, Verdict::Miss},
      {"one too few", {a, b}, Verdict::WrongCount},
      {"one too many", {a, b, c, c}, Verdict::WrongCount},
      {"last misses", {a, b, {0, 0}}, Verdict::Miss},
      {"none for three", {}, Verdict::WrongCount},
  };
  // The count is judged apart from the hits: in the four-dot case the first three all hit, and the
  // verdict is still WrongCount.
  for (const auto& k : cases) EXPECT_EQ(Check(boxes, k.dots), k.want) << k.name;
}

vips::VImage DecodeDataUrl(const std::string& url, std::string_view mime) {
  std::string prefix = "data:" + std::string(mime) + ";base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u) << url.substr(0, 40);
  auto bytes = base64::Decode(std::string_view(url).substr(prefix.size()));
  EXPECT_TRUE(bytes.has_value());
  static std::string keep;  // vips reads lazily from the buffer
  keep = *bytes;
  // copy_memory decodes the pixels now, so the returned image stays valid when the next call
  // overwrites the static buffer.
  return vips::VImage::new_from_buffer(keep.data(), keep.size(), "").copy_memory();
}

TEST(CaptchaGenerate, ImagesAndBoxes) {
  if (FindFont().empty()) GTEST_SKIP() << "no CJK font installed";
  Options opts;
  opts.seed = 42;
  auto r = Generate(opts);
  ASSERT_TRUE(r.ok()) << r.status.message();
  ASSERT_EQ(r.value.boxes.size(), size_t(opts.targets));
  for (const auto& [i, box] : r.value.boxes) {
    // Rules out empty or sliver boxes, which the bounds below would let through.
    EXPECT_GT(box.width, 5) << i;
    EXPECT_GT(box.height, 5) << i;
    EXPECT_GE(box.x, 0);
    EXPECT_LE(box.x + box.width, opts.width);
    EXPECT_GE(box.y - box.height, 0);
    EXPECT_LE(box.y, opts.height);
    // The centre of each box passes its own hit test.
    EXPECT_TRUE(Hit(box, {box.x + box.width / 2, box.y - box.height / 2}));
  }
  auto main = DecodeDataUrl(r.value.image, "image/jpeg");
  EXPECT_EQ(main.width(), opts.width);
  EXPECT_EQ(main.height(), opts.height);
  auto thumb = DecodeDataUrl(r.value.thumbImage, "image/png");
  EXPECT_EQ(thumb.width(), opts.thumbWidth);
  EXPECT_EQ(thumb.height(), opts.thumbHeight);

  // Two captchas differ.
  auto again = Generate();
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.value.image, r.value.image);
}

}  // namespace
}  // namespace kiv::captcha

// Fontconfig (loaded by the captcha's text rendering) keeps its caches until exit; the leak checker
// of sanitizer builds would report them as ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libpango\n"; }
