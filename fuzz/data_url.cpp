// An image sent as a data URL ("data:image/png;base64,..."), by visitors and agents alike: it is
// stored below the upload tree with its dimensions, or refused with a message and nothing left on
// disk. Scenes without thumbnails only: resizing is a cost of its own, not a parser.
#include <filesystem>

#include "fuzz.h"
#include "util/base64.h"
#include "util/images/images.h"

namespace fs = std::filesystem;

namespace {

// Regular files below dir (links are never followed: none are expected).
size_t Files(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    KIV_FUZZ_CHECK(!it->is_symlink(ec), it->path().string());
    if (it->is_regular_file(ec)) ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (kiv::fuzz::QuietLog(), true);
  (void)quiet;
  std::string_view url = kiv::fuzz::Text(data, size);
  const fs::path root = kiv::fuzz::ScratchDir() / "data";
  fs::create_directories(root);

  (void)kiv::base64::Decode(url);
  // The server's default bounds of a picture: 2 MB, 40 megapixels.
  static constexpr kiv::images::ImageLimits kLimits{2u << 20, 40'000'000};
  auto up = kiv::images::Base64StringToFile(root, url, size % 2 ? "raw" : "dialog", kLimits);
  if (!up.ok()) {
    KIV_FUZZ_CHECK(!up.status.message().empty(), "a refusal without a message");
    KIV_FUZZ_CHECK(Files(root) == 0, "a refused image left a file: " + up.status.message());
    return 0;
  }
  fs::path file = kiv::images::DiskPath(root, up.value.Path);
  auto rel = file.lexically_normal().lexically_relative(root);
  KIV_FUZZ_CHECK(!rel.empty() && *rel.begin() == "uploads", file.string());
  KIV_FUZZ_CHECK(fs::is_regular_file(file), file.string());
  KIV_FUZZ_CHECK(Files(root) == 1, up.value.Path);
  KIV_FUZZ_CHECK(up.value.Ext.at("width").as_int64() > 0 && up.value.Ext.at("height").as_int64() > 0,
                 up.value.Path);
  kiv::images::RemoveUploaded(root, up.value);
  KIV_FUZZ_CHECK(Files(root) == 0, "left after removal: " + up.value.Path);
  return 0;
}
