// A dialog's transcript: numbering, replacement by UniqueId, and the merge with a stored copy.
// Not thread-safe: the owning dialog's lock guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialog/msg.h"

namespace kiv::dialog {

// What a dialog last wrote into its record's transcript: the text's size and last bytes (the row
// still holds exactly that when both match), and which state of the live transcript it was.
struct StoredTranscript {
  size_t size = 0;      // 0: unknown (nothing stored yet, or the last save failed)
  std::string tail;     // the text's last bytes, from a character boundary
  size_t entries = 0;   // the live transcript's first `entries` messages are the stored ones
  uint32_t rewrites = 0;  // Transcript::Rewrites() then
  size_t columns = 0;   // digest of the other columns the save wrote
};

class Transcript {
 public:
  // A message as kept: the number, time and type inline, its code and content in one block of
  // exactly their size, the rare fields (reply event, replacement key, resource, options, the
  // sender's JSON text of a message read back from a record) apart, and the sender as an index into
  // the transcript's few distinct senders (a connection reference whose JSON form is written when
  // the transcript is). 40 bytes and one allocation per chat message, where the plain message took
  // 144 bytes, a copy of the sender's id and a string each for code and content: a live dialog
  // of 50 messages holds about 5 KB instead of 15.
  class Entry {
   public:
    struct Rare {
      std::string DialogId, ReplyEvent, UniqueId;
      json::Raw Resource, SendClient;
      std::vector<MsgOption> Options;
    };
    int64_t MsgId = 0;
    Time SendAt{};
    int Type = 0;
    std::string_view Code() const;
    std::string_view Content() const;
    const std::string& UniqueId() const;

   private:
    friend class Transcript;
    void SetText(std::string_view code, std::string_view content);
    size_t TextSize() const { return Code().size() + Content().size(); }

    uint32_t sender_ = 0;  // 1 + index into the transcript's senders; 0: none
    // [uint32 code size][uint32 content size][code][content]; null when both are empty.
    std::unique_ptr<char[]> text_;
    std::unique_ptr<Rare> rare_;
  };

  // The sender's unique id of a stored entry (empty: none).
  const std::string& SenderUid(const Entry& e) const;

  // The next message number (from 1, or from the last stored number after a restart).
  int64_t Number() { return ++lastId_; }
  int64_t LastNumber() const { return lastId_; }
  // Numbering continues after n (a dialog recreated after a restart).
  void ContinueAfter(int64_t n) {
    if (n > lastId_) lastId_ = n;
  }

  // Stores m: when m has a UniqueId that a stored message already has, the oldest such message takes
  // m's code and content and keeps its number and place; otherwise m is appended (with m.Sender as
  // its sender reference, when set). Returns true when m was appended.
  bool Store(const Msg& m);

  const Entry* Latest() const { return msgs_.empty() ? nullptr : &msgs_.back(); }
  const Entry* LatestDialog() const { return lastDialog_ < 0 ? nullptr : &msgs_[size_t(lastDialog_)]; }
  // Complete messages (SendClient written).
  std::optional<Msg> LatestDialogFull() const;
  std::optional<Msg> LatestFull() const;
  std::vector<Msg> Messages() const;
  // The messages from index `from` on (none when from >= Size()).
  std::vector<Msg> MessagesFrom(size_t from) const;
  // Counts the changes to messages already held (a replacement by UniqueId, a merge, a clear): while
  // it stays the same, the transcript only grew at its end.
  uint32_t Rewrites() const { return rewrites_; }
  size_t Size() const { return msgs_.size(); }
  // The text the messages hold (code, content and the rare fields), the measure of a dialog's
  // memory that the transcript limit checks.
  size_t Bytes() const { return bytes_; }
  bool Empty() const { return msgs_.empty(); }
  void Clear();

  // Lays the in-memory messages over a stored transcript: an empty memory takes the stored list; else
  // the messages numbered above the last stored one are appended to it. Afterwards this transcript is
  // the merged list and numbering continues after its highest number.
  void MergeStored(std::vector<Msg> stored);

  // How a sender reference is written (set once by the engine).
  using SenderRender = json::Raw (*)(const void* sender);
  static void SetSenderRender(SenderRender fn);

 private:
  struct Sender {
    std::string uid;
    std::shared_ptr<const void> ref;
  };
  Entry ToEntry(Msg m);
  Msg Full(const Entry& e) const;
  uint32_t SenderIndex(std::string uid, std::shared_ptr<const void> ref);
  void Reindex();
  static size_t BytesOf(const Entry& e);

  std::vector<Entry> msgs_;
  std::vector<Sender> senders_;  // distinct (unique id, connection) pairs: a visitor, an agent or two
  uint32_t lastSender_ = 0;
  int64_t lastId_ = 0;
  long lastDialog_ = -1;  // index of the last type 1 message
  size_t bytes_ = 0;
  uint32_t rewrites_ = 0;
};

}  // namespace kiv::dialog
