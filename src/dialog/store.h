// What the dialog engine reads from and writes to storage, in one place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <optional>

#include "dialog/manager.h"
#include "tables/composite.h"
#include "util/status.h"

namespace kiv {
class WorkerPool;
}
namespace kiv::kv {
class KeyStore;
}

namespace kiv::dialog {

kv::KeyStore& KeyStore();
// Record saves wait for the relational store, so they have threads of their own: every request is
// a task on the worker pool (a chat message may even run on the thread that read it), and a round
// of 1,000 saves posted there held every chat message behind it for 1 to 3 s (p99 of a steady
// 8,000 messages/s over 1,000 dialogs: 2.3 s across a round, 1.4-2.8 ms with the saves here).
WorkerPool& RecordSavers();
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
