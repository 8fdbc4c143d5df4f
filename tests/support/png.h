#pragma once
// A black PNG of the given size, drawn with libvips (for tests of modules that link it).

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <string>

namespace kiv::test {

inline std::string Png(int w, int h) {
  VIPS_INIT("kiv-test");
  VipsImage* img = nullptr;
  EXPECT_EQ(vips_black(&img, w, h, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_image_write_to_buffer(img, ".png", &buf, &len, nullptr), 0);
  g_object_unref(img);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace kiv::test
