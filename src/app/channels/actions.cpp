/*
 * Answers the console's channel requests over WebSocket and the button requests over HTTP; the
 * model functions do the storage. Each handler decodes its input, refuses what is malformed with a
 * code and a message, calls the model and sends the result. The handlers share no state of their
 * own. A channel that was saved or deleted is published on the hub's topic afterwards, and only
 * when the model call succeeded; the button handlers publish nothing themselves.
 */
#include "app/channels/actions.h"

#include <charconv>

#include "http/server.h"
#include "model/channels/channels.h"
#include "model/channels/ui.h"
#include "protocol/errors.h"
#include "util/log.h"
#include "ws/context.h"
#include "ws/hub.h"
#include "ws/pubsub.h"

namespace kiv::app::channels {

using namespace model::channels;

namespace {

// Every instance's dialog engine reloads its channels.
void Announce() { ws::Hub().Topics().Pub(ws::TopicChannelUpdate); }

// The request records of the button API.
struct Btn {
  // Copied to the row's BtnId by ApiBtnSave; zero is the default.
  uint32_t Id = 0;
  std::string Name;
  uint32_t ChannelId = 0;
  std::string Url;
  uint32_t Target = 0;
  KIV_FIELDS(Btn,
             KIV_FIELD(Id, "id", json::OmitEmpty),
             KIV_FIELD(Name, "name"),
             KIV_FIELD(ChannelId, "channelId"),
             KIV_FIELD(Url, "url"),
             KIV_FIELD(Target, "target"))
};

struct DelBtn {
  uint32_t BtnId = 0;
  KIV_FIELDS(DelBtn, KIV_FIELD(BtnId, "btnId"))
};

}  // namespace

void ActionList(ws::Context& c) { c.Send(GetAll()); }

void ActionPageList(ws::Context& c) {
  protocol::Page page = c.GetPage(100, 10);
  int64_t count = 0;
  auto rows = PageList(page.P, page.Limit, count);
  json::H data;
  data["rows"] = json::ToValue(rows);
  data["p"] = page.P;
  data["limit"] = page.Limit;
  data["count"] = count;
  c.Send(data);
}

void ActionUpdate(ws::Context& c) {
  tables::Channels ch;
  if (Status st = c.GetJson(ch); !st.ok()) return c.SendCode(1, "数据格式不正确 -> " + st.message());
  // Absent or null: the defaults, on an update too.
  if (ch.UiConfig.empty()) {
    // The default is encoded into a local string and moved into the record only once that worked.
    // A failure returns before Save, so nothing is stored, and codes 3 and 5 tell which of the two
    // configs failed.
    std::string text;
    if (Status st = json::TryEncodeTo(text, UI{}); !st.ok()) return c.SendCode(3, "保存失败 -> " + st.message());
    ch.UiConfig.text = std::move(text);
  }
  if (ch.I18nConfig.empty()) {
    std::string text;
    if (Status st = json::TryEncodeTo(text, I18N{}); !st.ok())
      return c.SendCode(5, "保存失败 -> " + st.message());
    ch.I18nConfig.text = std::move(text);
  }
  if (Status st = Save(ch); !st.ok()) return c.SendCode(2, st.message());
  // Must follow the save: a listener that reloads on this message would otherwise read the old
  // channels.
  Announce();
  c.SendOk();
}

void ActionDelete(ws::Context& c) {
  tables::Channels ch;
  ch.ChannelId = static_cast<uint32_t>(c.GetId("channelId"));
  // Zero stands for no usable id and is refused before the model is asked to delete.
  if (ch.ChannelId == 0) return c.SendCode(1, "渠道ID不能为空");
  if (Status st = Delete(ch); !st.ok()) return c.SendCode(2, st.message());
  Announce();
  c.SendOk();
}

void ApiBtnList(const http::Request& req, http::Response& res) {
  // Tells an absent parameter from an empty one; both are refused, which also makes digits.front()
  // below valid.
  bool found = false;
  std::string raw = req.Query("channelId", &found);
  if (!found || raw.empty()) return http::WriteJson(res, protocol::Code(protocol::ErrBtn.WithMsg("请指定渠道ID")));
  // Any decimal 64-bit integer is a channel id here, an explicit "+" included; only zero, negative
  // and malformed values are refused.
  std::string_view digits = raw;
  // from_chars takes no leading "+", so one is dropped by hand: "+7" reads as 7. A lone "+" leaves
  // nothing and is refused, and "+-5" reads as -5, which the sign test refuses.
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars stops at the first character it can't use, so the end is compared too: "12a" would
  // otherwise pass as 12. A number beyond 64 bits comes back as an error in ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || id <= 0)
    return http::WriteJson(res, protocol::Code(protocol::ErrBtn.WithMsg("渠道ID不正确")));
  // No channel has an id beyond the column's range: it simply has no buttons.
  if (id > UINT32_MAX) return http::WriteJson(res, protocol::SuccessReply(std::vector<tables::ChannelsBtns>{}));
  // The cast loses nothing, as id is now between 1 and UINT32_MAX.
  http::WriteJson(res, protocol::SuccessReply(GetBtns(static_cast<uint32_t>(id))));
}

void ApiBtnSave(const http::Request& req, http::Response& res) {
  Btn in;
  if (Status st = json::Decode(std::string_view(req.body), in); !st.ok()) {
    log::Errorf("扩展注册失败: {}", st.message());
    return http::WriteJson(res, protocol::Code(protocol::ErrBtnReg.WithMsg("获取参数失败")));
  }
  auto ch = GetByChannelId(in.ChannelId);
  if (!ch.ok()) {
    log::Errorf("查询渠道数据出错: {}", ch.status.message());
    return http::WriteJson(res, protocol::Code(protocol::ErrBtnReg.WithMsg("查询渠道数据出错")));
  }
  // A lookup can succeed without finding a channel, and the id is then zero. Both cases are
  // refused before SaveBtn, so no button is stored for a channel that was not found.
  if (ch.value.Channel.ChannelId == 0) {
    log::Error("获取渠道数据失败");
    return http::WriteJson(res, protocol::Code(protocol::ErrBtnReg.WithMsg("获取渠道数据失败")));
  }
  tables::ChannelsBtns row;
  row.BtnId = in.Id;
  row.ChannelId = in.ChannelId;
  row.BtnName = in.Name;
  row.BtnUrl = in.Url;
  row.BtnTarget = in.Target;
  if (Status st = SaveBtn(row); !st.ok()) {
    log::Errorf("获取渠道数据失败: {}", st.message());
    return http::WriteJson(res, protocol::Code(protocol::ErrBtnReg.WithMsg("创建按钮失败")));
  }
  // The reply is the row as SaveBtn left it, not the request record.
  http::WriteJson(res, protocol::SuccessReply(row));
}

void ApiBtnDelete(const http::Request& req, http::Response& res) {
  DelBtn in;
  if (Status st = json::Decode(std::string_view(req.body), in); !st.ok()) {
    log::Errorf("删除扩展失败: {}", st.message());
    return http::WriteJson(res, protocol::Code(protocol::ErrBtnDelete.WithMsg("删除参数错误")));
  }
  // Zero is the field's default and never reaches DeleteBtn.
  if (in.BtnId == 0) return http::WriteJson(res, protocol::Code(protocol::ErrBtnDelete.WithMsg("扩展ID不正确")));
  if (!DeleteBtn(in.BtnId).ok()) return http::WriteJson(res, protocol::Code(protocol::ErrBtnDelete.WithMsg("删除失败")));
  http::WriteJson(res, protocol::SuccessReply());
}

}  // namespace kiv::app::channels
