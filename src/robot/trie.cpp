/*
 * Maps whole keywords to a payload, one code point per step. Nodes sit in one vector and are
 * addressed by index; their edges share one open-addressed hash table keyed by parent index and
 * code point. Insert adds the missing steps and Find only walks, so a text matches when it equals
 * a word, not when it contains one.
 */
#include "robot/trie.h"

namespace kiv::robot {

namespace {

// The walk of a lookup decodes and probes in one loop: both are inlined there.
[[gnu::always_inline]] inline char32_t Decode(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A bad or cut-off sequence uses up one byte only, so decoding always moves on and resumes at
  // the next byte.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return char32_t(0xDC00 + c);  // a lone byte: its own value, apart from every real character
  }
  char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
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

}  // namespace

char32_t NextCodePoint(std::string_view s, size_t& i) { return Decode(s, i); }

namespace {
constexpr size_t kMinSlots = 16;
constexpr int kMinShift = 64 - 4;
}  // namespace

// Node 0 is the root and nobody's child, so a child of 0 can mark an empty slot.
Trie::Trie() : nodes_(1), edges_(kMinSlots), shift_(kMinShift) {}

[[gnu::always_inline]] inline size_t Trie::Slot(uint32_t parent, char32_t cp) const {
  // Code points take 21 bits; the node number goes above them.
  uint64_t key = (uint64_t(parent) << 21) | uint64_t(cp);
  // The top bits pick the slot: a shift of 60 leaves 0 to 15 for 16 slots.
  return size_t((key * 0x9E3779B97F4A7C15ull) >> shift_);
}

[[gnu::always_inline]] inline uint32_t Trie::Lookup(uint32_t parent, char32_t cp) const {
  const size_t mask = edges_.size() - 1;
  for (size_t s = Slot(parent, cp);; s = (s + 1) & mask) {
    const Edge& e = edges_[s];
    if (e.child == 0) return 0;
    if (e.parent == parent && e.cp == cp) return e.child;
  }
}

void Trie::Grow() {
  std::vector<Edge> old(edges_.size() * 2);
  old.swap(edges_);
  // Twice the slots need one more hash bit (16 to 32, shift 60 to 59), set before any edge is
  // placed again.
  --shift_;
  const size_t mask = edges_.size() - 1;
  for (const Edge& e : old) {
    if (e.child == 0) continue;
    size_t s = Slot(e.parent, e.cp);
    while (edges_[s].child != 0) s = (s + 1) & mask;
    edges_[s] = e;
  }
}

void Trie::Insert(std::string_view word, uint64_t payload) {
  if (word.empty()) return;
  uint32_t n = 0;
  for (size_t i = 0; i < word.size();) {
    char32_t cp = Decode(word, i);
    uint32_t next = Lookup(n, cp);
    if (next == 0) {
      // Kept at most a quarter full, so that a miss also ends after about one probe.
      if ((nodes_.size() + 1) * 4 > edges_.size()) Grow();
      next = uint32_t(nodes_.size());
      Node child;
      child.Val = cp;
      child.Depth = nodes_[n].Depth + 1;
      nodes_.push_back(child);
      ++nodes_[n].Count;
      const size_t mask = edges_.size() - 1;
      // Computed after Grow, which changes both mask and shift.
      size_t s = Slot(n, cp);
      while (edges_[s].child != 0) s = (s + 1) & mask;
      edges_[s] = {n, cp, next};
    }
    n = next;
  }
  // A word inserted again takes the later payload.
  nodes_[n].Payload = payload;
  nodes_[n].IsWord = true;
}

bool Trie::Find(std::string_view text, uint64_t& payload) const {
  if (text.empty()) return false;
  uint32_t n = 0;
  for (size_t i = 0; i < text.size();) {
    n = Lookup(n, Decode(text, i));
    if (n == 0) return false;
  }
  const Node& node = nodes_[n];
  if (!node.IsWord) return false;
  payload = node.Payload;
  return true;
}

const Trie::Node* Trie::Child(const Node& n, char32_t cp) const {
  // The index comes from the address, so n must be a node of this trie, not a copy.
  uint32_t c = Lookup(uint32_t(&n - nodes_.data()), cp);
  return c == 0 ? nullptr : &nodes_[c];
}

}  // namespace kiv::robot
