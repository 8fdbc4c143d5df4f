#pragma once
#include <cstddef>
#include <string>

namespace kiv {

// n/2 bytes of the cryptographic random source as lowercase hex (so 2*(n/2) characters: 16 for
// 16, 38 for 39). Empty when the random source fails.
std::string GetRandomString(size_t n);

}  // namespace kiv
