#include "dialog/transcript.h"

#include <atomic>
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

namespace {
std::atomic<Transcript::SenderRender> g_render{nullptr};
}  // namespace

void Transcript::SetSenderRender(SenderRender fn) { g_render.store(fn); }

bool Transcript::Store(const Msg& m, std::shared_ptr<const void> sender) {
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
  if (sender) std::string().swap(msgs_.back().SendClient.text);  // frees the copy's buffer
  msgs_.back().Sender.reset();
  senders_.push_back(std::move(sender));
  if (m.Type == MsgTypeDialog) lastDialog_ = long(msgs_.size()) - 1;
  return true;
}

Msg Transcript::Full(size_t i) const {
  Msg m = msgs_[i];
  if (senders_[i]) {
    if (auto render = g_render.load()) m.SendClient = render(senders_[i].get());
  }
  return m;
}

std::optional<Msg> Transcript::LatestDialogFull() const {
  if (lastDialog_ < 0) return std::nullopt;
  return Full(size_t(lastDialog_));
}

std::vector<Msg> Transcript::Messages() const {
  std::vector<Msg> out;
  out.reserve(msgs_.size());
  for (size_t i = 0; i < msgs_.size(); ++i) out.push_back(Full(i));
  return out;
}

void Transcript::Clear() {
  msgs_.clear();
  msgs_.shrink_to_fit();
  senders_.clear();
  senders_.shrink_to_fit();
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
  std::vector<std::shared_ptr<const void>> senders(stored.size());
  if (!msgs_.empty()) {
    int64_t last = stored.back().MsgId;
    for (size_t i = 0; i < msgs_.size(); ++i) {
      if (msgs_[i].MsgId <= last) continue;
      stored.push_back(std::move(msgs_[i]));
      senders.push_back(std::move(senders_[i]));
    }
  }
  msgs_ = std::move(stored);
  senders_ = std::move(senders);
  Reindex();
}

}  // namespace kiv::dialog
