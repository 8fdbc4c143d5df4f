#include "model/channels/channels.h"

#include "storage/sql/query.h"
#include "util/random.h"

namespace kiv::model::channels {
namespace {

sql::Query Joined() {
  auto q = sql::DB().Table("channels", "a");
  q.Select("a.*, b.*").LeftJoin("resources as b", "a.icon_rid = b.resource_id");
  return q;
}

}  // namespace

std::string NewSid() { return GetRandomString(18); }

std::vector<ChannelRes> GetAll() {
  std::vector<ChannelRes> rows;
  if (!Joined().Find(rows).ok()) rows.clear();
  return rows;
}

std::vector<ChannelRes> PageList(int64_t page, int64_t limit, int64_t& count) {
  count = 0;
  auto q = Joined();
  q.Order("a.channel_id DESC");
  auto n = q.Count();
  if (n.ok()) count = n.value;
  std::vector<ChannelRes> rows;
  if (!q.Paginate(page, limit).Find(rows).ok()) rows.clear();
  return rows;
}

Result<ChannelRes> GetByChannelId(uint32_t channelId) {
  Result<ChannelRes> r;
  r.status = Joined().Where("a.channel_id = ?", channelId).First(r.value).status;
  return r;
}

Result<ChannelRes> GetBySid(std::string_view sid) {
  Result<ChannelRes> r;
  r.status = Joined().Where("a.sid = ?", std::string(sid)).First(r.value).status;
  return r;
}

Status Save(tables::Channels& ch) {
  if (ch.Name.empty()) return Status::Error("渠道名称不能为空");
  if (ch.IconRid == 0) return Status::Error("图片资源ID不能为空");
  auto db = sql::DB();
  tables::Channels same;
  auto found = db.Table("channels", "").Where("name = ?", ch.Name).First(same);
  if (!found.ok()) return found.status;
  bool taken = found.value && same.ChannelId != ch.ChannelId;
  if (taken || (ch.ChannelId == 0 && found.value)) return Status::Error("渠道名称已经被使用");
  if (ch.Sid.empty()) ch.Sid = NewSid();
  Status st = ch.ChannelId != 0 ? db.Save(ch) : db.Insert(ch);
  return st;
}

Status Delete(const tables::Channels& ch) {
  if (ch.ChannelId == 0) return Status::Error("请指定渠道ID");
  return sql::DB().Delete(ch);
}

std::vector<tables::ChannelsBtns> GetBtns(uint32_t channelId) {
  std::vector<tables::ChannelsBtns> rows;
  if (!sql::DB().Table("channels_btns", "").Where("channel_id = ?", channelId).Find(rows).ok()) rows.clear();
  return rows;
}

Status SaveBtn(tables::ChannelsBtns& btn) {
  auto db = sql::DB();
  return btn.BtnId != 0 ? db.Save(btn) : db.Insert(btn);
}

Status DeleteBtn(uint32_t btnId) {
  auto r = sql::DB().Table("channels_btns", "").Where("btn_id = ?", btnId).Delete();
  return r.status;
}

}  // namespace kiv::model::channels
