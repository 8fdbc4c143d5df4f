/*
 * Keeps a dialog's messages in a compact form and rebuilds full ones on demand. ToEntry packs a
 * message: code and content share one buffer, the sender becomes an index into a shared table, and
 * seldom-used fields go into a separate allocation; Full reverses this. Store adds or rewrites
 * messages and MergeStored joins in the saved history. Both must keep the byte count, the index of
 * the latest dialog message and the rewrite counter in step with the entries.
 */
#include "dialog/transcript.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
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
// Lets the accessors return a reference to an empty string when an entry has no such value.
const std::string kNone;
}  // namespace

void Transcript::SetSenderRender(SenderRender fn) { g_render.store(fn); }

const std::string& Transcript::Entry::UniqueId() const { return rare_ ? rare_->UniqueId : kNone; }

std::string_view Transcript::Entry::Code() const {
  if (!text_) return {};
  uint32_t n;
  std::memcpy(&n, text_.get(), 4);
  return {text_.get() + 8, n};
}

std::string_view Transcript::Entry::Content() const {
  if (!text_) return {};
  uint32_t c, n;
  std::memcpy(&c, text_.get(), 4);
  std::memcpy(&n, text_.get() + 4, 4);
  return {text_.get() + 8 + c, n};
}

// One buffer holds both texts: the code's length in 4 bytes, the content's length in 4, then the
// code and the content. Code "ab" with content "hello" takes 15 bytes, and the content starts at
// offset 10. Views returned by Code() and Content() point into this buffer, so they end with the
// next SetText.
void Transcript::Entry::SetText(std::string_view code, std::string_view content) {
  if (code.empty() && content.empty()) {
    text_.reset();
    return;
  }
  // Messages are bounded by the largest frame the server reads, far below 4 GiB.
  const uint32_t c = uint32_t(std::min<size_t>(code.size(), UINT32_MAX));
  // Limits the content so that both lengths together still fit in 32 bits.
  const uint32_t n = uint32_t(std::min<size_t>(content.size(), UINT32_MAX - c));
  auto p = std::make_unique_for_overwrite<char[]>(8 + size_t(c) + n);
  std::memcpy(p.get(), &c, 4);
  std::memcpy(p.get() + 4, &n, 4);
  std::memcpy(p.get() + 8, code.data(), c);
  std::memcpy(p.get() + 8 + c, content.data(), n);
  text_ = std::move(p);
}

// Sender indexes start at 1, with 0 for none. The reference may dangle once another sender is
// added, since the table can reallocate.
const std::string& Transcript::SenderUid(const Entry& e) const {
  return e.sender_ == 0 ? kNone : senders_[e.sender_ - 1].uid;
}

// Finds or adds the sender, trying the last one used first and then the table from its newest end.
// Uid and reference must both match, so the same uid with a new reference gets its own slot.
// Entries hold these indexes, so slots must not be removed or reordered while entries exist.
uint32_t Transcript::SenderIndex(std::string uid, std::shared_ptr<const void> ref) {
  if (uid.empty() && !ref) return 0;
  auto same = [&](const Sender& s) { return s.ref == ref && s.uid == uid; };
  if (lastSender_ != 0 && same(senders_[lastSender_ - 1])) return lastSender_;
  for (size_t i = senders_.size(); i-- > 0;) {
    if (same(senders_[i])) return lastSender_ = uint32_t(i + 1);
  }
  senders_.push_back({std::move(uid), std::move(ref)});
  return lastSender_ = uint32_t(senders_.size());
}

Transcript::Entry Transcript::ToEntry(Msg m) {
  Entry e;
  e.MsgId = m.MsgId;
  e.Type = m.Type;
  e.SendAt = m.SendAt;
  e.SetText(m.Code, m.Content);
  // With a sender reference the JSON text is written from it; without, it is kept as received.
  if (m.Sender) m.SendClient = json::Raw{};
  e.sender_ = SenderIndex(std::move(m.SenderUid), std::move(m.Sender));
  // SendClient was cleared above for a message with a sender reference, so its JSON alone doesn't
  // cause this allocation.
  if (!m.DialogId.empty() || !m.ReplyEvent.empty() || !m.UniqueId.empty() || !m.Resource.empty() ||
      !m.SendClient.empty() || !m.Options.empty()) {
    e.rare_ = std::make_unique<Entry::Rare>(Entry::Rare{std::move(m.DialogId), std::move(m.ReplyEvent),
                                                        std::move(m.UniqueId), std::move(m.Resource),
                                                        std::move(m.SendClient), std::move(m.Options)});
  }
  return e;
}

Msg Transcript::Full(const Entry& e) const {
  Msg m;
  m.MsgId = e.MsgId;
  m.Type = e.Type;
  m.SendAt = e.SendAt;
  m.Code = e.Code();
  m.Content = e.Content();
  if (e.sender_ != 0) m.SenderUid = senders_[e.sender_ - 1].uid;
  if (e.rare_) {
    m.DialogId = e.rare_->DialogId;
    m.ReplyEvent = e.rare_->ReplyEvent;
    m.UniqueId = e.rare_->UniqueId;
    m.Resource = e.rare_->Resource;
    m.SendClient = e.rare_->SendClient;
    m.Options = e.rare_->Options;
  }
  // The sender's JSON is produced anew from the reference at each call; with no render function
  // set, SendClient stays as it was copied above.
  if (e.sender_ != 0 && senders_[e.sender_ - 1].ref) {
    if (auto render = g_render.load()) m.SendClient = render(senders_[e.sender_ - 1].ref.get());
  }
  return m;
}

// A message whose UniqueId is already present replaces that entry's code and content; its number,
// time and position stay, and the result is false. A message without a UniqueId is always
// appended.
bool Transcript::Store(const Msg& m) {
  if (!m.UniqueId.empty()) {
    for (auto& old : msgs_) {
      if (old.UniqueId() == m.UniqueId) {
        bytes_ -= BytesOf(old);
        old.SetText(m.Code, m.Content);
        bytes_ += BytesOf(old);
        // Tells whoever noted the counter earlier that an entry it may already have stored has
        // changed, so appending new messages is not enough.
        ++rewrites_;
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

std::vector<Msg> Transcript::Messages() const { return MessagesFrom(0); }

std::vector<Msg> Transcript::MessagesFrom(size_t from) const {
  std::vector<Msg> out;
  if (from >= msgs_.size()) return out;
  out.reserve(msgs_.size() - from);
  for (size_t i = from; i < msgs_.size(); ++i) out.push_back(Full(msgs_[i]));
  return out;
}

void Transcript::Clear() {
  // Swapping with an empty vector releases the memory, which clear() would keep. Entries and
  // senders go together because the entries index the sender table.
  std::vector<Entry>().swap(msgs_);
  std::vector<Sender>().swap(senders_);
  lastSender_ = 0;
  lastDialog_ = -1;
  bytes_ = 0;
  ++rewrites_;
}

// Counts text only, not the entry structures or the shared sender table. Store subtracts the old
// size before changing an entry and adds the new one after, so the total stays exact.
size_t Transcript::BytesOf(const Entry& e) {
  size_t n = e.TextSize();
  if (e.rare_) {
    n += e.rare_->DialogId.size() + e.rare_->ReplyEvent.size() + e.rare_->UniqueId.size() +
         e.rare_->Resource.text.size() + e.rare_->SendClient.text.size();
    for (const auto& o : e.rare_->Options) n += o.Msg.size() + o.Text.size() + o.Event.size();
  }
  return n;
}

// Rebuilds what is derived from the entries, since a merge shifts positions and changes the total
// size.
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

// Both sides must be in ascending MsgId order, as they are walked in parallel. With 1, 2, 3 stored
// and 2, 3, 4 in memory, 1 comes from the store, 2 and 3 keep their memory entries, and 4 is
// appended at the end.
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
    // Number 0 never counts as a match. The bound by last keeps the loop below from appending an
    // entry already moved out here, as that loop takes only numbers above last.
    if (mem != msgs_.end() && mem->MsgId == m.MsgId && m.MsgId != 0 && m.MsgId <= last) merged.push_back(std::move(*mem++));
    else merged.push_back(ToEntry(std::move(m)));
  }
  for (auto& e : msgs_) {
    if (e.MsgId > last) merged.push_back(std::move(e));
  }
  msgs_ = std::move(merged);
  // Positions may have changed, so a count of stored entries taken before the merge no longer
  // holds.
  ++rewrites_;
  Reindex();
}

}  // namespace kiv::dialog
