// What the dialog engine reads from and writes to storage, in one place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <optional>

#include "dialog/manager.h"
#include "tables/composite.h"
#include "util/status.h"

namespace kiv::kv {
class KeyStore;
}

namespace kiv::dialog {

kv::KeyStore& KeyStore();
// Every channel with its icon and agent list; a channel whose agent list does not parse is logged
// and left out.
std::vector<ChannelInfo> LoadChannels();
// The number of the last message stored for a session (0 when none).
int64_t LastStoredMsgId(const std::string& dialogId, const std::string& sessionId);
// The resources row in its JSON form (an all-zero row when none has that id).
Result<json::Raw> LoadResource(uint64_t id);
// The channel of a sid with its icon; none when no channel has it.
Result<std::optional<tables::ChannelRes>> LoadChannelBySid(const std::string& sid);

}  // namespace kiv::dialog
