#pragma once
// The user a visitor's dialog records belong to.
#include <cstdint>
#include <string_view>

#include "util/status.h"

namespace kiv::model::records {

// Sets uid on every dialog record of the visitor (once the visitor is known as a user).
Status BindVisitorUid(std::string_view visitorId, uint32_t uid);

}  // namespace kiv::model::records
