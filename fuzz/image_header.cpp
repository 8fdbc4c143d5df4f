// What an upload's bytes are taken for: the content type sniffed from the first bytes, and the
// width and height read from the header of the format the file's extension names. The first byte
// of the input picks the extension.
#include <array>

#include "fuzz.h"
#include "util/images/images.h"
#include "util/mime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (kiv::fuzz::QuietLog(), true);
  (void)quiet;
  std::string_view bytes = kiv::fuzz::Text(data, size);
  std::string type = kiv::mime::Sniff(bytes);
  KIV_FUZZ_CHECK(!type.empty() && type.find('/') != std::string::npos, type);

  if (bytes.empty()) return 0;
  static constexpr std::array<std::string_view, 10> kExt = {".png", ".jpg", ".JPEG", ".gif", ".bmp",
                                                            ".tif", ".tiff", ".webp", ".svg", ""};
  std::string_view ext = kExt[static_cast<unsigned char>(bytes[0]) % kExt.size()];
  (void)kiv::mime::TypeByExtension(ext);
  auto dim = kiv::images::DecodeImageWidthHeight(bytes.substr(1), ext);
  if (dim.ok()) {
    KIV_FUZZ_CHECK(dim.value.Width > 0 && dim.value.Height > 0,
                   std::to_string(dim.value.Width) + "x" + std::to_string(dim.value.Height));
  } else {
    KIV_FUZZ_CHECK(!dim.status.message().empty(), "a refusal without a message");
  }
  return 0;
}
