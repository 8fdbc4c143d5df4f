#pragma once
#include <string>
#include <vector>

#include "util/status.h"

namespace kiv {

// Extracts a ZIP archive into `dest` (created when missing) and returns the written paths in
// archive order. Refuses, with "illegal file path: <path>", an entry whose path leaves `dest`, an
// absolute entry name and a symbolic-link entry; entries extracted before the refusal stay on disk.
Result<std::vector<std::string>> Unzip(const std::string& archive, const std::string& dest);

}  // namespace kiv
