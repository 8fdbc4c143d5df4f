#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tables/composite.h"
#include "tables/records.h"
#include "util/status.h"

// Channels (entrances for visitors) and the buttons outside systems register for them.
namespace kiv::model::channels {

using tables::ChannelRes;

// Every channel with its icon, in storage order; a failed read gives an empty list.
std::vector<ChannelRes> GetAll();
// One page, newest first, and the number of all channels; a failed read gives nothing and 0.
std::vector<ChannelRes> PageList(int64_t page, int64_t limit, int64_t& count);
Result<ChannelRes> GetByChannelId(uint32_t channelId);
Result<ChannelRes> GetBySid(std::string_view sid);
// Checks the name and the icon, keeps names unique, gives a new channel its sid. The caller
// announces the change ("channelUpdate") after a successful write.
Status Save(tables::Channels& ch);
Status Delete(const tables::Channels& ch);

std::vector<tables::ChannelsBtns> GetBtns(uint32_t channelId);
Status SaveBtn(tables::ChannelsBtns& btn);
Status DeleteBtn(uint32_t btnId);

// A new public key: 18 lowercase hex characters.
std::string NewSid();

}  // namespace kiv::model::channels
