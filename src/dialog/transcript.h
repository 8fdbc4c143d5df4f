// A dialog's transcript: numbering, replacement by UniqueId, and the merge with a stored copy.
// Not thread-safe: the owning dialog's lock guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dialog/msg.h"

namespace kiv::dialog {

class Transcript {
 public:
  // A message as kept: the common fields inline, the rare ones (reply event, replacement key,
  // resource, options, the sender's JSON text of a message read back from a record) apart, and the
  // sender as a reference whose JSON form is written when the transcript is. Fifty messages of a
  // dialog then cost a few kilobytes instead of fifty copies of the sender's connection.
  struct Entry {
    struct Rare {
      std::string DialogId, ReplyEvent, UniqueId;
      json::Raw Resource, SendClient;
      std::vector<MsgOption> Options;
    };
    int64_t MsgId = 0;
    int Type = 0;
    Time SendAt{};
    std::string Code, Content, SenderUid;
    std::shared_ptr<const void> Sender;
    std::unique_ptr<Rare> rare;
    const std::string& UniqueId() const;
  };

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
  static Entry ToEntry(Msg m);
  static Msg Full(const Entry& e);
  void Reindex();
  static size_t BytesOf(const Entry& e);

  std::vector<Entry> msgs_;
  int64_t lastId_ = 0;
  long lastDialog_ = -1;  // index of the last type 1 message
  size_t bytes_ = 0;
};

}  // namespace kiv::dialog
