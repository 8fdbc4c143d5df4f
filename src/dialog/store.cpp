/*
 * Turns stored channel and resource rows into the forms the dialog engine works with. LoadChannels
 * builds one self-contained ChannelInfo per usable channel, while the single lookups return a
 * failed query as a status.
 */
#include "dialog/store.h"

#include "dialog/texts.h"
#include "model/channels/channels.h"
#include "model/channels/ui.h"
#include "storage/kv/holder.h"
#include "storage/sql/query.h"
#include "tables/composite.h"
#include "util/log.h"

namespace kiv::dialog {

kv::KeyStore& KeyStore() { return kv::Store(); }

std::vector<ChannelInfo> LoadChannels() {
  std::vector<ChannelInfo> out;
  for (auto& row : model::channels::GetAll()) {
    tables::ChannelCustomers cc;
    cc.Res = row;
    // A channel with no agent list at all is kept, with an empty list; only text that fails to
    // parse drops it.
    if (!row.Channel.Customers.empty()) {
      if (Status ps = json::Decode(std::string_view(row.Channel.Customers.text), cc.CustomerUids); !ps.ok()) {
        log::Errorf("获取渠道客服失败 {}", ps.message());
        continue;
      }
    }
    ChannelInfo info;
    info.ChannelId = row.Channel.ChannelId;
    info.Sid = row.Channel.Sid;
    info.Name = row.Channel.Name;
    info.Priority = int(row.Channel.Priority);
    info.I18nConfig = row.Channel.I18nConfig.text;
    model::channels::I18N i18n;
    // An empty configuration yields the texts of a default I18N. One that doesn't decode leaves
    // info.texts unset but keeps the channel, so readers must allow for that.
    if (info.I18nConfig.empty() || json::Decode(std::string_view(info.I18nConfig), i18n).ok()) {
      info.texts = std::make_shared<const Texts>(Texts{i18n.Busy, i18n.Wait, i18n.Switch, i18n.Offline, i18n.Sorry,
                                                       i18n.Assign, i18n.Close, i18n.Closed, i18n.Rated});
    }
    // The list is copied, not moved, because cc is still written out as JSON on the next line.
    info.Customers = std::make_shared<const std::vector<std::string>>(cc.CustomerUids);
    info.Json = json::ToRaw(cc);
    out.push_back(std::move(info));
  }
  return out;
}

Result<json::Raw> LoadResource(uint64_t id) {
  tables::Resources r;
  auto got = sql::DB().Model<tables::Resources>().Where("resource_id = ?", id).First(r);
  if (!got.ok()) return {got.status, {}};
  return {Status::Ok(), json::ToRaw(r)};
}

Result<std::optional<tables::ChannelRes>> LoadChannelBySid(const std::string& sid) {
  auto got = model::channels::GetBySid(sid);
  if (!got.ok()) return {got.status, std::nullopt};
  // A missing row leaves the record zero: no channel has id 0.
  if (got.value.Channel.ChannelId == 0) return {Status::Ok(), std::nullopt};
  return {Status::Ok(), std::move(got.value)};
}

}  // namespace kiv::dialog
