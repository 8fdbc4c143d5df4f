#pragma once
// Comma-separated id lists as the console and the tables keep them ("3,5,8").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// The list without the pieces equal to `drop`; pieces that are not integers are skipped (and
// logged). Order and repeats are kept.
std::string FilterStringId(std::string_view list, uint64_t drop);

// Keeps only digits and ","; a "," right after a kept "," is dropped.
std::string Strip(std::string_view text);

// The distinct integers of the list in first-seen order; empty when the text is not a clean list
// (for example an element with a leading zero).
std::vector<int64_t> StringToIntArray(std::string_view text);

}  // namespace kiv
