/*
 * Puts a count into a channel text: "%d waiting, %d%%" with 3 becomes "3 waiting, %d%%".
 */
#include "dialog/texts.h"

#include <cstdint>

namespace kiv::dialog {

std::string FormatCount(std::string_view text, int64_t n) {
  std::string out(text);
  if (auto pos = out.find("%d"); pos != std::string::npos) out.replace(pos, 2, std::to_string(n));
  return out;
}

}  // namespace kiv::dialog
