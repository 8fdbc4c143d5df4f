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
const std::string kNone;
}  // namespace

void Transcript::SetSenderRender(SenderRender fn) { g_render.store(fn); }

const std::string& Transcript::Entry::UniqueId() const { return rare ? rare->UniqueId : kNone; }

Transcript::Entry Transcript::ToEntry(Msg m) {
  Entry e;
  e.MsgId = m.MsgId;
  e.Type = m.Type;
  e.SendAt = m.SendAt;
  e.Code = std::move(m.Code);
  e.Content = std::move(m.Content);
  e.SenderUid = std::move(m.SenderUid);
  e.Sender = std::move(m.Sender);
  // With a sender reference the JSON text is written from it; without, it is kept as received.
  if (e.Sender) m.SendClient = json::Raw{};
  if (!m.DialogId.empty() || !m.ReplyEvent.empty() || !m.UniqueId.empty() || !m.Resource.empty() ||
      !m.SendClient.empty() || !m.Options.empty()) {
    e.rare = std::make_unique<Entry::Rare>(Entry::Rare{std::move(m.DialogId), std::move(m.ReplyEvent),
                                                       std::move(m.UniqueId), std::move(m.Resource),
                                                       std::move(m.SendClient), std::move(m.Options)});
  }
  return e;
}

Msg Transcript::Full(const Entry& e) {
  Msg m;
  m.MsgId = e.MsgId;
  m.Type = e.Type;
  m.SendAt = e.SendAt;
  m.Code = e.Code;
  m.Content = e.Content;
  m.SenderUid = e.SenderUid;
  if (e.rare) {
    m.DialogId = e.rare->DialogId;
    m.ReplyEvent = e.rare->ReplyEvent;
    m.UniqueId = e.rare->UniqueId;
    m.Resource = e.rare->Resource;
    m.SendClient = e.rare->SendClient;
    m.Options = e.rare->Options;
  }
  if (e.Sender) {
    if (auto render = g_render.load()) m.SendClient = render(e.Sender.get());
  }
  return m;
}

bool Transcript::Store(const Msg& m) {
  if (!m.UniqueId.empty()) {
    for (auto& old : msgs_) {
      if (old.UniqueId() == m.UniqueId) {
        bytes_ -= BytesOf(old);
        old.Code = m.Code;
        old.Content = m.Content;
        bytes_ += BytesOf(old);
        return false;
      }
    }
  }
  msgs_.push_back(ToEntry(m));
  bytes_ += BytesOf(msgs_.back());
  if (m.Type == MsgTypeDialog) lastDialog_ = long(msgs_.size()) - 1;
  return true;
}

std::optional<Msg> Transcript::LatestDialogFull() const {
  if (lastDialog_ < 0) return std::nullopt;
  return Full(msgs_[size_t(lastDialog_)]);
}

std::optional<Msg> Transcript::LatestFull() const {
  if (msgs_.empty()) return std::nullopt;
  return Full(msgs_.back());
}

std::vector<Msg> Transcript::Messages() const {
  std::vector<Msg> out;
  out.reserve(msgs_.size());
  for (const auto& e : msgs_) out.push_back(Full(e));
  return out;
}

void Transcript::Clear() {
  std::vector<Entry>().swap(msgs_);
  lastDialog_ = -1;
  bytes_ = 0;
}

size_t Transcript::BytesOf(const Entry& e) {
  size_t n = e.Code.size() + e.Content.size();
  if (e.rare) {
    n += e.rare->DialogId.size() + e.rare->ReplyEvent.size() + e.rare->UniqueId.size() +
         e.rare->Resource.text.size() + e.rare->SendClient.text.size();
    for (const auto& o : e.rare->Options) n += o.Msg.size() + o.Text.size() + o.Event.size();
  }
  return n;
}

void Transcript::Reindex() {
  lastDialog_ = -1;
  bytes_ = 0;
  for (const auto& m : msgs_) bytes_ += BytesOf(m);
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
  std::vector<Entry> merged;
  merged.reserve(stored.size() + msgs_.size());
  int64_t last = stored.back().MsgId;
  // A stored message that memory still holds keeps the memory entry: it refers to its sender, where
  // the stored copy carries the sender's whole JSON text. Taking the copies at every periodic save
  // made each message of a live dialog about a kilobyte larger.
  auto mem = msgs_.begin();
  for (auto& m : stored) {
    while (mem != msgs_.end() && mem->MsgId < m.MsgId) ++mem;
    if (mem != msgs_.end() && mem->MsgId == m.MsgId && m.MsgId != 0 && m.MsgId <= last) merged.push_back(std::move(*mem++));
    else merged.push_back(ToEntry(std::move(m)));
  }
  for (auto& e : msgs_) {
    if (e.MsgId > last) merged.push_back(std::move(e));
  }
  msgs_ = std::move(merged);
  Reindex();
}

}  // namespace kiv::dialog
