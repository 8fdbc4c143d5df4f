#pragma once
// Hash maps keyed by std::string that are looked up by std::string_view without building a key
// string: the lookups on the message path (users, dialogs, keys) would otherwise allocate one each.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kiv {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace kiv
