// The configuration file (written by the installation wizard from what an installer typed, and by
// hand): any text either loads or is refused with a message, and a loaded configuration is saved
// as text that loads back to the same configuration.
#include <exception>

#include "config/config.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = kiv::fuzz::Text(data, size);
  static const kiv::config::Config defaults = kiv::config::Defaults();
  kiv::config::Config c = defaults;
  if (!kiv::config::DecodeYaml(text, c).ok()) return 0;
  std::string saved;
  try {
    saved = kiv::config::EncodeYaml(c);
  } catch (const std::exception& e) {
    KIV_FUZZ_CHECK(false, std::string("a loaded configuration cannot be saved: ") + e.what());
  }
  kiv::config::Config back = defaults;
  auto st = kiv::config::DecodeYaml(saved, back);
  KIV_FUZZ_CHECK(st.ok(), saved + "\n" + st.message());
  std::string again = kiv::config::EncodeYaml(back);
  KIV_FUZZ_CHECK(again == saved, saved + "\n---\n" + again);
  return 0;
}
