/*
 * Takes an uploaded picture as a base64 data URL, checks it, stores it below the data directory
 * and makes the thumbnails its scene asks for. Base64StringToFile tests the scene, the encoded and
 * decoded lengths, the type text and the dimensions before WriteUploadFile creates a file. Resize
 * then works from the stored file, and a thumbnail that fails is logged without failing the
 * upload. The keys of the thumbnails written are kept in Ext, where RemoveUploaded finds them to
 * delete the same files.
 */
#include "util/images/images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>
#include <vips/vector.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "util/base64.h"
#include "util/log.h"
#include "util/mime.h"
#include "util/random.h"
#include "util/time.h"

namespace kiv::images {
namespace fs = std::filesystem;
namespace {

void InitVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("kiv") != 0) log::Error("libvips初始化失败");
    // No run-time generated vector code (liborc): it crashed the server once under load.
    vips_vector_set_enabled(FALSE);
    // Uploads are opened once; caching decoded files would only hold memory.
    vips_cache_set_max(0);
  });
}

// libvips collects its messages in one buffer for the process; clearing it after reading keeps old
// text out of the next failure.
std::string VipsError() {
  std::string e = vips_error_buffer();
  vips_error_clear();
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  return e.empty() ? "image decode failed" : e;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Empty text is refused too. The cast is needed because isalnum is undefined for negative char
// values.
bool AlnumOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// Leading slashes must go, because joining an absolute path discards the left side: "/data" /
// "/uploads/a.png" would be just "/uploads/a.png".
fs::path DiskPath(const fs::path& dataRoot, std::string_view urlPath) {
  while (!urlPath.empty() && urlPath.front() == '/') urlPath.remove_prefix(1);
  return dataRoot / fs::path(std::string(urlPath));
}

bool IsImageScene(std::string_view scene) {
  return scene == "raw" || scene == "icon" || scene == "avatar" || scene == "dialog" || scene == "msgTpl";
}

// The key becomes the suffix of the thumbnail's file name. Width 0 means that the width follows
// the height's scale; an empty list means no thumbnails.
std::vector<std::pair<std::string, ImageDim>> ThumbnailSizes(std::string_view scene) {
  if (scene == "avatar") return {{"128", ImageDim{0, 128}}};
  if (scene == "icon") return {{"90", ImageDim{0, 90}}};
  return {};
}

Result<ImageDim> DecodeImageWidthHeight(std::string_view bytes, std::string_view ext) {
  InitVips();
  std::string e = Lower(ext);
  VipsImage* img = nullptr;
  const void* buf = bytes.data();
  size_t len = bytes.size();
  int rc = -1;
  // Each format by its own loader, so the extension decides what is accepted; the loaders read the
  // header only and decode no pixels here.
  if (e == ".jpg" || e == ".jpeg") {
    rc = vips_jpegload_buffer(const_cast<void*>(buf), len, &img, nullptr);
  } else if (e == ".png") {
    rc = vips_pngload_buffer(const_cast<void*>(buf), len, &img, nullptr);
  } else if (e == ".gif") {
    rc = vips_gifload_buffer(const_cast<void*>(buf), len, &img, nullptr);
  } else if (e == ".tif" || e == ".tiff") {
    rc = vips_tiffload_buffer(const_cast<void*>(buf), len, &img, nullptr);
  } else if (e == ".webp") {
    rc = vips_webpload_buffer(const_cast<void*>(buf), len, &img, nullptr);
  } else if (e == ".bmp") {
    // BMP goes through the general loader: insist on the BMP signature first so that no other
    // format passes under this extension.
    if (bytes.size() < 26 || bytes.substr(0, 2) != "BM") return {Status::Error("bmp: invalid format"), {}};
    rc = vips_magickload_buffer(const_cast<void*>(buf), len, &img, nullptr);
  } else {
    return {Status::Error("unknown file type"), {}};
  }
  if (rc != 0 || img == nullptr) return {Status::Error(VipsError()), {}};
  ImageDim d{vips_image_get_width(img), vips_image_get_height(img)};
  // The loaders read from the caller's buffer without copying it. The image is released before
  // returning, so bytes need only live as long as this call.
  g_object_unref(img);
  return {Status::Ok(), d};
}

Status Resize(const fs::path& src, const fs::path& dst, int width, int height) {
  InitVips();
  // Streamed: a large upload is never decoded whole into memory.
  VipsImage* in = vips_image_new_from_file(src.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!in) return Status::Error(VipsError());
  int w = vips_image_get_width(in), h = vips_image_get_height(in);
  if (w <= 0 || h <= 0 || height <= 0) {
    g_object_unref(in);
    return Status::Error("invalid image size");
  }
  // A 400 x 200 picture with width 0 and height 128 gets 0.64 for both scales and becomes 256 x
  // 128. A width other than 0 scales each axis on its own, which may change the proportions.
  double vscale = double(height) / h;
  double hscale = width == 0 ? vscale : double(width) / w;
  VipsImage* out = nullptr;
  int rc = vips_resize(in, &out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
  // out holds its own reference to the source, so ours can go now, although the pixels are only
  // read during the write below.
  g_object_unref(in);
  if (rc != 0 || !out) return Status::Error(VipsError());
  rc = vips_image_write_to_file(out, dst.c_str(), nullptr);
  g_object_unref(out);
  if (rc != 0) return Status::Error(VipsError());
  return Status::Ok();
}

Status WriteUploadFile(const fs::path& dataRoot, std::string_view relDir, std::string_view name,
                       std::string_view bytes) {
  fs::path dir = DiskPath(dataRoot, relDir);
  std::error_code ec;
  // Missing levels below the data directory are made 0755, one by one.
  fs::path cur = dataRoot;
  // relative_path drops a leading slash, and a trailing one yields an empty part that is skipped.
  // A level that already exists is fine, so two uploads may create the same directory at once. The
  // data directory itself is not created here.
  for (const auto& part : fs::path(std::string(relDir)).relative_path()) {
    if (part.empty()) continue;
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      return Status::Error("创建上传文件失败: " + std::string(std::strerror(errno)));
  }
  fs::path file = dir / std::string(name);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Status::Error("创建上传文件失败: " + std::string(std::strerror(errno)));
  Status st;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal arrived before anything was written, so the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Status::Error("写入文件失败: " + std::string(std::strerror(errno)));
      break;
    }
    // write may take only part of the data; the loop carries on from there.
    done += static_cast<size_t>(n);
  }
  // Success is reported only after the data has been flushed to the disk.
  if (st.ok() && ::fsync(fd) != 0) st = Status::Error("写入文件失败(sync): " + std::string(std::strerror(errno)));
  if (::close(fd) != 0) log::Errorf("关闭文件失败 {}", std::strerror(errno));
  // Leaves no partial file behind after a failed write or flush.
  if (!st.ok()) fs::remove(file, ec);
  return st;
}

// Removal is best effort: errors land in ec and are ignored, and a file already gone does no harm.
// For "abc.png" with the key "128" it also deletes "abc_128.png" beside it.
void RemoveUploaded(const fs::path& dataRoot, const Uploaded& up) {
  std::error_code ec;
  fs::path file = DiskPath(dataRoot, up.Path);
  fs::remove(file, ec);
  auto it = up.Ext.find("thumbnails");
  if (it == up.Ext.end() || !it->second.is_array()) return;
  std::string stem = file.stem().string(), ext = file.extension().string();
  for (const auto& k : it->second.as_array()) {
    if (!k.is_string()) continue;
    fs::remove(file.parent_path() / (stem + "_" + std::string(k.as_string()) + ext), ec);
  }
}

Result<Uploaded> Base64StringToFile(const fs::path& dataRoot, std::string_view dataUrl,
                                    std::string_view scene, const ImageLimits& limits) {
  if (!IsImageScene(scene)) return {Status::Error("不支持的类型"), {}};
  constexpr std::string_view kMarker = ";base64,";
  size_t at = dataUrl.find(kMarker);
  // In "data:image/png;base64,..." the marker is found at 14, so the type is characters 11 to 13,
  // "png". A smaller position than 11 must be refused, or at - 11 below would wrap around.
  if (at == std::string_view::npos || at < 11) return {Status::Error("图片格式不正确"), {}};
  std::string_view encoded = dataUrl.substr(at + kMarker.size());
  // Judged by the encoded length first, so an oversized picture is not even decoded.
  auto tooBig = [&](size_t n) { return limits.maxBytes > 0 && n > limits.maxBytes; };
  auto sizeText = [&] { return "图片不能超过" + std::to_string(limits.maxBytes / (1 << 20)) + "MB"; };
  // Four encoded characters carry three bytes, and the 3 extra bytes leave room for padding. With
  // a limit of 300, 404 characters (303 bytes) go on to the exact test, while 408 (306) stop here.
  // A limit of 0 turns both size tests off.
  if (limits.maxBytes > 0 && encoded.size() / 4 * 3 > limits.maxBytes + 3) return {Status::Error(sizeText()), {}};
  std::string derr;
  auto bytes = base64::Decode(encoded, &derr);
  if (!bytes) return {Status::Error("获取图片数据失败: " + derr), {}};
  if (tooBig(bytes->size())) return {Status::Error(sizeText()), {}};
  // The type text becomes part of a file name: letters and digits only, so that a crafted type
  // cannot reach outside the upload tree.
  std::string_view type = dataUrl.substr(11, at - 11);
  if (!AlnumOnly(type)) return {Status::Error("图片格式不正确"), {}};
  std::string ext = "." + std::string(type);

  // The header is read before anything is written: a picture that claims more pixels than allowed
  // would cost seconds of CPU to thumbnail.
  auto dim = DecodeImageWidthHeight(*bytes, ext);
  if (!dim.ok()) {
    log::Error(dim.status.message());
    return {Status::Error("获取图片高度信息失败"), {}};
  }
  // Multiplied as 64-bit values, since 50000 x 50000 already exceeds an int.
  if (limits.maxPixels > 0 && int64_t(dim.value.Width) * int64_t(dim.value.Height) > limits.maxPixels)
    return {Status::Error("图片尺寸过大"), {}};

  std::string dir = GetFilenamePath("/uploads/images/");
  std::string name = GetRandomString(12);
  if (name.empty()) return {Status::Error("创建上传文件失败: random source failed"), {}};
  if (Status st = WriteUploadFile(dataRoot, dir, name + ext, *bytes); !st.ok()) return {st, {}};
  fs::path file = DiskPath(dataRoot, dir) / (name + ext);

  Uploaded up;
  // Joined as plain text, so dir has to end with a slash.
  up.Path = dir + name + ext;
  // Judged from the content, not from the type the client named.
  up.MimeType = mime::Sniff(*bytes);
  up.Ext["ext"] = ext;
  up.Ext["name"] = name;
  up.Ext["size"] = static_cast<int64_t>(dataUrl.size());
  up.Ext["width"] = dim.value.Width;
  up.Ext["height"] = dim.value.Height;
  up.Ext["relative"] = dir;

  auto sizes = ThumbnailSizes(scene);
  if (!sizes.empty()) {
    InitVips();
    // Opens the stored file once to see whether libvips can read it at all. If not, "thumbnails"
    // stays absent, which RemoveUploaded accepts.
    VipsImage* probe = vips_image_new_from_file(file.c_str(), nullptr);
    if (!probe) {
      log::Errorf("剪裁图片出错 {}", VipsError());
    } else {
      g_object_unref(probe);
      boost::json::array written;
      for (const auto& [key, d] : sizes) {
        // RemoveUploaded rebuilds this name from the stem, the key and the extension, so both
        // places must change together.
        fs::path thumb = file.parent_path() / (name + "_" + key + ext);
        if (Status st = Resize(file, thumb, d.Width, d.Height); !st.ok()) {
          log::Errorf("剪裁图片出错 {}, {}", key, st.message());
          std::error_code ec;
          // A partly written thumbnail is removed and its key is not listed.
          fs::remove(thumb, ec);
          continue;
        }
        written.emplace_back(key);
      }
      // Set even if every size failed, as an empty array.
      up.Ext["thumbnails"] = std::move(written);
    }
  }
  return {Status::Ok(), std::move(up)};
}

}  // namespace kiv::images
