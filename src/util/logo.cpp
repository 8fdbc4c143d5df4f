/*
 * Builds a five-row text banner, with the version ending its top row.
 */
#include "util/logo.h"

#include "util/log.h"

namespace kiv {

std::string LogoText(std::string_view version) {
  std::string out;
  out += " _  __ _                 Kiv v";
  out += version;
  out += "\n";
  out += "| |/ /(_)__   __\n";
  out += "| ' / | |\\ \\ / /\n";
  out += "| . \\ | | \\ V /\n";
  out += "|_|\\_\\|_|  \\_/\n";
  return out;
}

// The text already ends in a newline, so PrintMagenta adds none.
void AscLogo(std::string_view version) { log::PrintMagenta(LogoText(version)); }

}  // namespace kiv
