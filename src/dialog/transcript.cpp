#include "dialog/transcript.h"

#include <ctime>

#include <fmt/format.h>

namespace kiv::dialog {

std::string LocalStamp(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool Transcript::Store(const Msg& m) {
  if (!m.UniqueId.empty()) {
    for (auto& old : msgs_) {
      if (old.UniqueId == m.UniqueId) {
        old.Code = m.Code;
        old.Content = m.Content;
        return false;
      }
    }
  }
  msgs_.push_back(m);
  if (m.Type == MsgTypeDialog) lastDialog_ = long(msgs_.size()) - 1;
  return true;
}

void Transcript::Clear() {
  msgs_.clear();
  msgs_.shrink_to_fit();
  lastDialog_ = -1;
}

void Transcript::Reindex() {
  lastDialog_ = -1;
  for (size_t i = msgs_.size(); i-- > 0;) {
    if (msgs_[i].Type == MsgTypeDialog) {
      lastDialog_ = long(i);
      break;
    }
  }
  for (const auto& m : msgs_) ContinueAfter(m.MsgId);
}

void Transcript::MergeStored(std::vector<Msg> stored) {
  if (stored.empty()) return;
  if (msgs_.empty()) {
    msgs_ = std::move(stored);
  } else {
    int64_t last = stored.back().MsgId;
    for (auto& m : msgs_) {
      if (m.MsgId > last) stored.push_back(std::move(m));
    }
    msgs_ = std::move(stored);
  }
  Reindex();
}

}  // namespace kiv::dialog
