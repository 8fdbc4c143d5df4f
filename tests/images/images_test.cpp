/*
 * Runs the image helpers against pictures generated on the spot and checks both the returned
 * record and the files left on disk. MakeImage encodes a plain picture, DataUrl wraps its bytes as
 * a data URL, and Base64StringToFile stores it under a fresh TempDir. The stored file and its
 * thumbnail are then read back and measured with DecodeImageWidthHeight. Refused input must return
 * the exact message and leave the directory without files, which CountFiles checks.
 */
#include "util/images/images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "util/base64.h"

namespace {
namespace fs = std::filesystem;
using kiv::images::Base64StringToFile;
using kiv::images::DecodeImageWidthHeight;

// An image of w x h in the format of ext, made with the same library the server uses.
std::string MakeImage(int w, int h, const std::string& ext) {
  // Repeating the libvips start-up is harmless, so each call can do it and no test depends on
  // another having run first.
  VIPS_INIT("kiv-test");
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
  VipsImage* img = nullptr;
  // Each band becomes 0 * 1.0 + 90 = 90, a flat grey. The result is floating point, hence the cast
  // back to 8 bits before encoding.
  EXPECT_EQ(vips_linear1(black, &img, 1.0, 90.0, nullptr), 0);
  // The derived image holds its own reference to its input, so ours can be dropped at once.
  g_object_unref(black);
  VipsImage* u8 = nullptr;
  EXPECT_EQ(vips_cast_uchar(img, &u8, nullptr), 0);
  g_object_unref(img);
  void* buf = nullptr;
  size_t len = 0;
  int rc;
  // libvips has no BMP writer of its own, so this format goes through its ImageMagick saver.
  if (ext == ".bmp")
    rc = vips_magicksave_buffer(u8, &buf, &len, "format", "bmp", nullptr);
  else
    rc = vips_image_write_to_buffer(u8, ext.c_str(), &buf, &len, nullptr);
  g_object_unref(u8);
  EXPECT_EQ(rc, 0) << ext << vips_error_buffer();
  // The length is passed because encoded bytes contain zeros. The string takes a copy, after which
  // the library's buffer is freed.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

using kiv::test::CountFiles;
using kiv::test::TempDir;

struct Format {
  const char* ext;      // file extension used to make the image
  const char* urlType;  // the data URL's type text
  const char* mime;     // sniffed type
};
// The extension that picks the encoder and the type in the URL differ for JPEG (.jpg, jpeg) and
// TIFF (.tif, tiff). Stored files take their extension from the URL type.
const Format kFormats[] = {
    {".png", "png", "image/png"},   {".jpg", "jpeg", "image/jpeg"},
    {".gif", "gif", "image/gif"},   {".webp", "webp", "image/webp"},
    {".bmp", "bmp", "image/bmp"},   {".tif", "tiff", "application/octet-stream"},
};

TEST(DecodeImageWidthHeight, EveryFormatByExtension) {
  for (const auto& f : kFormats) {
    std::string img = MakeImage(40, 30, f.ext);
    auto r = DecodeImageWidthHeight(img, std::string(".") + f.urlType);
    ASSERT_TRUE(r.ok()) << f.ext << " " << r.status.message();
    EXPECT_EQ(r.value.Width, 40) << f.ext;
    EXPECT_EQ(r.value.Height, 30) << f.ext;
  }
  std::string png = MakeImage(5, 6, ".png");
  EXPECT_TRUE(DecodeImageWidthHeight(png, ".PNG").ok());
  EXPECT_FALSE(DecodeImageWidthHeight(png, ".jpg").ok());   // the extension decides the decoder
  EXPECT_FALSE(DecodeImageWidthHeight(png, ".bmp").ok());
  EXPECT_EQ(DecodeImageWidthHeight(png, ".svg").status.message(), "unknown file type");
  // Only the eight signature bytes are given, so there is no header to take a size from.
  EXPECT_FALSE(DecodeImageWidthHeight("\x89PNG\r\n\x1a\n", ".png").ok());  // truncated
}

// The type is pasted in unchanged, which lets the refusal cases put dots and path parts into it.
std::string DataUrl(const std::string& type, const std::string& bytes) {
  return "data:image/" + type + ";base64," + kiv::base64::Encode(bytes);
}

TEST(Base64StringToFile, EveryFormatAndScene) {
  const char* scenes[] = {"avatar", "icon", "dialog", "msgTpl", "raw"};
  for (const auto& f : kFormats) {
    std::string img = MakeImage(64, 32, f.ext);
    for (const char* scene : scenes) {
      // A new directory for each format and scene keeps the file counts below exact.
      TempDir d;
      std::string url = DataUrl(f.urlType, img);
      auto r = Base64StringToFile(d.path(), url, scene);
      ASSERT_TRUE(r.ok()) << f.ext << " " << scene << " " << r.status.message();
      const auto& up = r.value;
      std::string ext = std::string(".") + f.urlType;
      EXPECT_EQ(up.MimeType, f.mime);
      ASSERT_EQ(up.Ext.at("ext").as_string(), ext);
      std::string name(up.Ext.at("name").as_string());
      EXPECT_EQ(name.size(), 12u);
      EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
      // The recorded size is the length of the whole data URL, not of the decoded image. For a PNG
      // of 300 bytes that is 22 characters of prefix plus 400 of base64, so 422.
      EXPECT_EQ(up.Ext.at("size").as_int64(), static_cast<int64_t>(url.size()));
      EXPECT_EQ(up.Ext.at("width").as_int64(), 64);
      EXPECT_EQ(up.Ext.at("height").as_int64(), 32);
      std::string rel(up.Ext.at("relative").as_string());
      EXPECT_EQ(rel.rfind("/uploads/images/", 0), 0u);
      // The date folders change from day to day, so only their length is compared: 16 characters
      // of prefix and 11 of date make 27.
      EXPECT_EQ(rel.size(), std::string("/uploads/images/2024/03/15/").size());
      EXPECT_EQ(up.Path, rel + name + ext);
      // The leading slash has to go, since joining an absolute path would discard the temporary
      // directory.
      fs::path file = fs::path(d.path()) / up.Path.substr(1);
      std::ifstream in(file, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), img);
      struct stat st {};
      ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);

      auto sizes = kiv::images::ThumbnailSizes(scene);
      // A scene without thumbnail sizes must store the image alone and leave the key out of the
      // record altogether.
      if (sizes.empty()) {
        EXPECT_EQ(up.Ext.count("thumbnails"), 0u) << scene;
        EXPECT_EQ(CountFiles(d.path()), 1u);
        continue;
      }
      const auto& [key, dim] = sizes.front();
      ASSERT_EQ(up.Ext.count("thumbnails"), 1u) << f.ext << scene;
      ASSERT_EQ(up.Ext.at("thumbnails").as_array().size(), 1u) << f.ext << scene;
      EXPECT_EQ(up.Ext.at("thumbnails").as_array()[0].as_string(), key);
      fs::path thumb = file.parent_path() / (name + "_" + key + ext);
      ASSERT_TRUE(fs::exists(thumb)) << thumb;
      std::ifstream tin(thumb, std::ios::binary);
      std::string tbytes((std::istreambuf_iterator<char>(tin)), {});
      auto td = DecodeImageWidthHeight(tbytes, ext);  // same format as the image
      ASSERT_TRUE(td.ok()) << f.ext << " " << td.status.message();
      EXPECT_EQ(td.value.Height, dim.Height);
      // The source is 64 x 32, so a thumbnail that keeps its shape is twice as wide as high:
      // height 50 would need width 100.
      EXPECT_EQ(td.value.Width, dim.Height * 2);  // proportional
      EXPECT_EQ(CountFiles(d.path()), 2u);
    }
  }
}

TEST(Base64StringToFile, RefusalsLeaveNothingOnDisk) {
  std::string png = MakeImage(8, 8, ".png");
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>";
  struct Case {
    const char* name;
    std::string url;
    const char* scene;
    std::string want;
  };
  // The bad base64 text has five valid characters, at 0 to 4, so the first wrong byte is number 5.
  // The broken PNG keeps 20 bytes: signature 8, chunk length 4, chunk type 4 and width 4, which
  // ends just before the height.
  const Case cases[] = {
      {"unknown scene", DataUrl("png", png), "knowledge", "不支持的类型"},
      {"no base64 marker", "data:image/png," + kiv::base64::Encode(png), "raw", "图片格式不正确"},
      {"marker too early", "data:;base64," + kiv::base64::Encode(png), "raw", "图片格式不正确"},
      {"bad base64", "data:image/png;base64,iVBOR!!", "raw",
       "获取图片数据失败: illegal base64 data at input byte 5"},
      {"type with path", DataUrl("png/../../../x", png), "raw", "图片格式不正确"},
      {"type with dot", DataUrl("png.", png), "avatar", "图片格式不正确"},
      {"empty type", "data:image/;base64," + kiv::base64::Encode(png), "raw", "图片格式不正确"},
      {"svg", DataUrl("svg+xml", svg), "raw", "图片格式不正确"},
      {"svg as svg", DataUrl("svg", svg), "avatar", "获取图片高度信息失败"},
      {"broken png", DataUrl("png", png.substr(0, 20)), "icon", "获取图片高度信息失败"},
      {"png named jpeg", DataUrl("jpeg", png), "dialog", "获取图片高度信息失败"},
  };
  for (const auto& c : cases) {
    TempDir d;
    auto r = Base64StringToFile(d.path(), c.url, c.scene);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status.message(), c.want) << c.name;
    EXPECT_EQ(CountFiles(d.path()), 0u) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(d.path()).parent_path() / "x.png")) << c.name;
  }
}

// A PNG whose header claims w x h pixels (its IHDR checksum made right), the rest of it a small image.
std::string PngClaiming(uint32_t w, uint32_t h) {
  std::string png = MakeImage(8, 8, ".png");
  auto put32 = [&](size_t at, uint32_t v) {
    // PNG numbers are stored high byte first: 50000 is 0xC350 and is written as 00 00 C3 50.
    for (int i = 0; i < 4; ++i) png[at + i] = char(v >> (24 - 8 * i));
  };
  // The width sits at bytes 16 to 19 and the height at 20 to 23, after the signature, chunk length
  // and chunk type.
  put32(16, w);
  put32(20, h);
  uint32_t crc = 0xFFFFFFFFu;  // over the chunk type and data: bytes 12..28
  for (size_t i = 12; i < 29; ++i) {
    crc ^= uint8_t(png[i]);
    // The bracketed mask is all ones when the low bit is set and zero otherwise, so the constant
    // is mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  // The checksum is stored inverted right after the chunk data, so the header is consistent and
  // the claimed size is what gets judged.
  put32(29, ~crc);
  return png;
}

TEST(Base64StringToFile, BoundsRefuseBeforeWriting) {
  std::string png = MakeImage(8, 8, ".png");
  const kiv::images::ImageLimits bounds{1 << 20, 40'000'000};
  struct Case {
    const char* name;
    std::string url;
    std::string want;  // empty: accepted
  };
  // The third row decodes to 1,048,577 bytes, one above the bound. 40000 x 1001 is 40,040,000
  // pixels, while 1000 rows would be exactly 40 million. 50000 x 50000 is 2.5 billion, more than a
  // signed 32-bit integer holds.
  const Case cases[] = {
      {"a small picture", DataUrl("png", png), ""},
      {"a header followed by junk", DataUrl("png", png + std::string(2 << 20, 'x')), "图片不能超过1MB"},
      {"just over the bound", DataUrl("png", png + std::string((1 << 20) - png.size() + 1, 'x')),
       "图片不能超过1MB"},
      {"50,000 x 50,000 claimed", DataUrl("png", PngClaiming(50000, 50000)), "图片尺寸过大"},
      {"40 megapixels and one row more", DataUrl("png", PngClaiming(40000, 1001)), "图片尺寸过大"},
  };
  for (const auto& c : cases) {
    TempDir d;
    auto r = Base64StringToFile(d.path(), c.url, "raw", bounds);
    EXPECT_EQ(r.ok(), c.want.empty()) << c.name << ": " << r.status.message();
    if (!c.want.empty()) {
      EXPECT_EQ(r.status.message(), c.want) << c.name;
      EXPECT_EQ(CountFiles(d.path()), 0u) << c.name;
    }
  }
}

TEST(RemoveUploaded, RemovesImageAndThumbnails) {
  TempDir d;
  auto r = Base64StringToFile(d.path(), DataUrl("png", MakeImage(20, 20, ".png")), "avatar");
  ASSERT_TRUE(r.ok());
  // The two files are the image and its one avatar thumbnail; the returned record is all that
  // RemoveUploaded is given to find them.
  EXPECT_EQ(CountFiles(d.path()), 2u);
  kiv::images::RemoveUploaded(d.path(), r.value);
  EXPECT_EQ(CountFiles(d.path()), 0u);
}

}  // namespace
