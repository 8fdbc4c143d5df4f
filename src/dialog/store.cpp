#include "dialog/store.h"

#include "storage/kv/holder.h"
#include "storage/sql/query.h"
#include "tables/composite.h"
#include "util/log.h"

namespace kiv::dialog {

kv::KeyStore& KeyStore() { return *kv::Use(); }

std::vector<ChannelInfo> LoadChannels() {
  std::vector<tables::ChannelRes> rows;
  auto db = sql::DB();
  Status st = db.Table("channels", "a")
                  .Select("a.*, b.*")
                  .LeftJoin("resources as b", "a.icon_rid = b.resource_id")
                  .Find(rows);
  std::vector<ChannelInfo> out;
  if (!st.ok()) return out;
  for (auto& row : rows) {
    tables::ChannelCustomers cc;
    cc.Res = row;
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
    info.Customers = cc.CustomerUids;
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
  tables::ChannelRes row;
  auto got = sql::DB()
                 .Table("channels", "a")
                 .Select("a.*, b.*")
                 .LeftJoin("resources as b", "a.icon_rid = b.resource_id")
                 .Where("a.sid = ?", sid)
                 .First(row);
  if (!got.ok()) return {got.status, std::nullopt};
  if (!got.value) return {Status::Ok(), std::nullopt};
  return {Status::Ok(), row};
}

}  // namespace kiv::dialog
