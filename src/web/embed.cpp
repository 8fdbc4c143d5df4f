/*
 * Answers file and directory lookups in a path-sorted tree by binary search; a directory exists
 * only as the prefix of some file's path.
 */
#include "web/embed.h"

#include <algorithm>
#include <string>

namespace kiv::embed {

const File* Tree::Find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it != files_.end() && it->path == path) return &*it;
  return nullptr;
}

bool Tree::IsDir(std::string_view path) const {
  if (path.empty()) return !files_.empty();
  std::string prefix(path);
  // Without the slash, "app" would also match a file named "apple.js".
  if (prefix.back() != '/') prefix += '/';
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const File& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path.substr(0, prefix.size()) == prefix;
}

}  // namespace kiv::embed
