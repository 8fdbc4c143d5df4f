/*
 * Turns a script node into the messages a robot sends as its answer. ToMsg takes the node's
 * templates that InForce accepts at the given time, then adds a notice or the options, and falls
 * back to the node's Msg when nothing came out. Neither function keeps state: templates and time
 * come from the caller.
 */
#include "robot/answer.h"

#include <chrono>

namespace kiv::robot {
namespace {

int SecondOfDay(std::time_t t, bool withSeconds) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + (withSeconds ? tm.tm_sec : 0);
}

}  // namespace

bool InForce(const tables::ScriptsMsgs& m, std::time_t now) {
  switch (m.Type) {
    case tables::ScriptMsgTypeLoop: {
      // The bounds drop their seconds, the current time keeps its own: 22:00 (79200) to 06:00
      // (21600) starts at 22:00:01 and still holds at 05:59:59.
      int start = SecondOfDay(m.StartAt, false), end = SecondOfDay(m.EndAt, false), at = SecondOfDay(now, true);
      if (start < end) return at > start && at < end;
      if (start > end) return at > start || at < end;  // across midnight
      return false;
    }
    case tables::ScriptMsgTypeDateRange:
      return std::time_t(m.StartAt) <= now && now <= std::time_t(m.EndAt);
    default:
      return false;
  }
}

std::vector<dialog::Msg> ToMsg(const model::robots::ScriptNode& node, const MsgsMap& msgs, std::time_t now) {
  std::vector<dialog::Msg> out;
  const Time sendAt = std::chrono::system_clock::from_time_t(now);
  for (uint64_t id : node.TplMsg) {
    auto it = msgs.find(id);
    if (it == msgs.end() || !InForce(it->second.Msg, now)) continue;
    const auto& tpl = it->second;
    if (!tpl.Msg.Content.empty()) {
      auto& m = out.emplace_back();
      m.Type = dialog::MsgTypeDialog;
      m.Content = tpl.Msg.Content;
      m.SendAt = sendAt;
    }
    if (tpl.Msg.ResourceId != 0) {
      auto& m = out.emplace_back();
      m.Type = dialog::MsgTypeDialog;
      m.Code = "res";
      m.Resource = tpl.Resource ? json::ToRaw(*tpl.Resource) : json::ToRaw(tables::Resources{});
      m.SendAt = sendAt;
    }
  }
  if (!node.HasOptions) {
    auto& m = out.emplace_back();
    m.Type = dialog::MsgTypeSys;
    m.Code = "tips";
    m.Content = node.Text;
    m.SendAt = sendAt;
  } else if (!node.Options.empty()) {
    auto& m = out.emplace_back();
    m.Type = dialog::MsgTypeDialog;
    m.Code = "options";
    m.Content = node.Msg;
    m.SendAt = sendAt;
    // The event is the full key the engine looks up later: FullKey "a" and Key "b" give "a/b".
    for (auto& o : node.Options) m.Options.push_back({o.Msg, o.Text, node.FullKey + "/" + o.Key});
  }
  // Out is empty here only when HasOptions is set with no Options and no template added a message.
  if (out.empty() && !node.Msg.empty()) {
    auto& m = out.emplace_back();
    m.Type = dialog::MsgTypeDialog;
    m.Content = node.Msg;
    m.SendAt = sendAt;
  }
  return out;
}

}  // namespace kiv::robot
