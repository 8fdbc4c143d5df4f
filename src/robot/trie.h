#pragma once
// The keyword index of a robot: words over Unicode code points, found only as a whole text.
// Built once when a dialog's robot is made and read by its worker only afterwards.
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace kiv::robot {

class Trie {
 public:
  struct Node {
    char32_t Val = 0;
    int Depth = 0;
    int Count = 0;  // children
    uint64_t Payload = 0;
    bool IsWord = false;
    std::unordered_map<char32_t, std::unique_ptr<Node>> Child;
  };

  // An empty word is ignored; a word inserted twice keeps the last payload.
  void Insert(std::string_view word, uint64_t payload);
  // Found only when the whole text is a keyword.
  bool Find(std::string_view text, uint64_t& payload) const;
  const Node& Root() const { return root_; }

 private:
  Node root_;
};

// The next code point of UTF-8 text at i (advanced); an invalid byte reads as itself, one byte long.
char32_t NextCodePoint(std::string_view s, size_t& i);

}  // namespace kiv::robot
