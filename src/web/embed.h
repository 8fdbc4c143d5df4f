#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// Trees of files carried inside the executable (the console and the visitor widget), produced at
// build time from the web apps' build output.
namespace kiv::embed {

struct File {
  std::string_view path;  // relative to the tree's root, "/" separated, no leading "/"
  std::string_view data;  // exact bytes
};

class Tree {
 public:
  constexpr Tree() = default;
  explicit Tree(std::span<const File> files) : files_(files) {}

  // The file at a relative path, or nullptr.
  const File* Find(std::string_view path) const;
  // True when some file lies below path ("" is the root).
  bool IsDir(std::string_view path) const;
  std::span<const File> Files() const { return files_; }

 private:
  std::span<const File> files_;  // sorted by path
};

const Tree& Console();  // served under "/ui"
const Tree& Widget();   // served under "/client"

}  // namespace kiv::embed
