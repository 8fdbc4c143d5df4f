#pragma once

#include <string>
#include <string_view>

namespace kiv::mime {

// Content type of a body by the web's content-sniffing rules: looks at no more than the first 512
// bytes and answers a type such as "image/png", "text/html; charset=utf-8",
// "text/plain; charset=utf-8" or, when nothing matches, "application/octet-stream".
std::string Sniff(std::string_view data);

// Content type for a file name's extension (".css", ".js", ...), for served files; empty when the
// extension is not known (the caller then sniffs the content).
std::string_view TypeByExtension(std::string_view ext);

}  // namespace kiv::mime
