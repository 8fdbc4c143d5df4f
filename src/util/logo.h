#pragma once
#include <string>
#include <string_view>

namespace kiv {

// The start-up banner: a block-letter "Kiv" whose first line ends with "Kiv v<version>".
std::string LogoText(std::string_view version);
// Prints the banner in magenta.
void AscLogo(std::string_view version);

}  // namespace kiv
