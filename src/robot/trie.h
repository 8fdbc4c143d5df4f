#pragma once
// The keyword index of a robot: words over Unicode code points, found only as a whole text.
// Built once when a dialog's robot is made and read by its worker only afterwards.
//
// The nodes live in one array and every parent -> child edge in one open-addressed table keyed by
// (parent, code point): a step of a lookup is one multiply and, nearly always, one probe, whatever
// the number of keywords or of a node's children.
#include <cstdint>
#include <string_view>
#include <vector>

namespace kiv::robot {

class Trie {
 public:
  struct Node {
    char32_t Val = 0;
    int Depth = 0;
    int Count = 0;  // children
    uint64_t Payload = 0;
    bool IsWord = false;
  };

  Trie();
  // An empty word is ignored; a word inserted twice keeps the last payload.
  void Insert(std::string_view word, uint64_t payload);
  // Found only when the whole text is a keyword.
  bool Find(std::string_view text, uint64_t& payload) const;
  const Node& Root() const { return nodes_[0]; }
  // The child of n reached by code point cp, or null.
  const Node* Child(const Node& n, char32_t cp) const;

 private:
  struct Edge {
    uint32_t parent = 0;
    char32_t cp = 0;
    uint32_t child = 0;  // 0: an empty slot (the root is nobody's child)
  };
  uint32_t Lookup(uint32_t parent, char32_t cp) const;
  size_t Slot(uint32_t parent, char32_t cp) const;
  void Grow();

  std::vector<Node> nodes_;  // [0] is the root
  std::vector<Edge> edges_;  // a power of two, at most a quarter full
  int shift_ = 0;            // 64 - log2(edges_.size())
};

// The next code point of UTF-8 text at i (advanced); an invalid byte reads as itself, one byte long.
char32_t NextCodePoint(std::string_view s, size_t& i);

}  // namespace kiv::robot
