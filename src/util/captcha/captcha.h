#pragma once
// Click captcha: a picture with scattered characters and a strip naming the ones to click, in order.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace kiv::captcha {

// Box of one character to click, in main-image pixels; (x, y) is the lower left corner.
struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A click on the main image.
struct Dot {
  int x = 0;
  int y = 0;
};

struct Captcha {
  std::string image;       // data URL of the main image (JPEG)
  std::string thumbImage;  // data URL of the thumbnail (PNG)
  std::map<int, Box> boxes;  // click order (0, 1, ...) -> box
};

struct Options {
  int width = 300;
  int height = 240;
  int thumbWidth = 150;
  int thumbHeight = 40;
  int targets = 4;  // characters to click
  int decoys = 2;   // characters drawn but not asked for
  std::optional<uint64_t> seed;  // fixed layout for tests
};

// The CJK font the captcha draws with; empty when none of the known fonts is installed.
std::string FindFont();

// A new captcha; fails with a readable message when the font is missing or drawing fails.
Result<Captcha> Generate(const Options& opts = {});

// The hit test: x within [box.x, box.x + width + 10], y within [box.y - height - 5, box.y + 5].
bool Hit(const Box& box, const Dot& dot);

enum class Verdict { Pass, WrongCount, Miss };

// The clicks of a check request as the client sends them ({"dots":[{"x":..,"y":..},...]}), in
// order, coordinates clamped to the int range; a malformed request fails with the decoder's message.
Result<std::vector<Dot>> ReadDots(std::string_view params);

// Dot i must hit the box of index i, for every box; stops at the first miss.
Verdict Check(const std::map<int, Box>& boxes, const std::vector<Dot>& dots);

}  // namespace kiv::captcha
