#include "robot/trie.h"

namespace kiv::robot {

char32_t NextCodePoint(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return char32_t(0xDC00 + c);  // a lone byte: its own value, apart from every real character
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = b(i + k);
    if ((cc >> 6) != 0x2) {
      ++i;
      return char32_t(0xDC00 + c);
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

void Trie::Insert(std::string_view word, uint64_t payload) {
  if (word.empty()) return;
  Node* n = &root_;
  for (size_t i = 0; i < word.size();) {
    char32_t cp = NextCodePoint(word, i);
    auto& slot = n->Child[cp];
    if (!slot) {
      slot = std::make_unique<Node>();
      slot->Val = cp;
      slot->Depth = n->Depth + 1;
      ++n->Count;
    }
    n = slot.get();
  }
  n->Payload = payload;
  n->IsWord = true;
}

bool Trie::Find(std::string_view text, uint64_t& payload) const {
  const Node* n = &root_;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = NextCodePoint(text, i);
    auto it = n->Child.find(cp);
    if (it == n->Child.end()) return false;
    n = it->second.get();
  }
  if (!n->IsWord) return false;
  payload = n->Payload;
  return true;
}

}  // namespace kiv::robot
