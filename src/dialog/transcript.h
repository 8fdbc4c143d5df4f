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
  // The next message number (from 1, or from the last stored number after a restart).
  int64_t Number() { return ++lastId_; }
  int64_t LastNumber() const { return lastId_; }
  // Numbering continues after n (a dialog recreated after a restart).
  void ContinueAfter(int64_t n) {
    if (n > lastId_) lastId_ = n;
  }

  // Stores m: when m has a UniqueId that a stored message already has, the oldest such message takes
  // m's code and content and keeps its number and place; otherwise m is appended.
  // Returns true when m was appended. With a sender, the stored copy keeps a reference to it instead
  // of m's SendClient text: the sender's JSON form is written when the transcript is (as it is then),
  // and a dialog of fifty messages does not hold fifty copies of it.
  bool Store(const Msg& m, std::shared_ptr<const void> sender = {});

  // As stored: SendClient is empty for messages kept with a sender reference.
  const Msg* Latest() const { return msgs_.empty() ? nullptr : &msgs_.back(); }
  const Msg* LatestDialog() const { return lastDialog_ < 0 ? nullptr : &msgs_[size_t(lastDialog_)]; }
  // Complete (SendClient written).
  std::optional<Msg> LatestDialogFull() const;
  std::vector<Msg> Messages() const;

  // How a sender reference is written (set once by the engine).
  using SenderRender = json::Raw (*)(const void* sender);
  static void SetSenderRender(SenderRender fn);
  size_t Size() const { return msgs_.size(); }
  bool Empty() const { return msgs_.empty(); }
  void Clear();

  // Lays the in-memory messages over a stored transcript: an empty memory takes the stored list; else
  // the messages numbered above the last stored one are appended to it. Afterwards this transcript is
  // the merged list and numbering continues after its highest number.
  void MergeStored(std::vector<Msg> stored);

 private:
  void Reindex();

  Msg Full(size_t i) const;

  std::vector<Msg> msgs_;
  std::vector<std::shared_ptr<const void>> senders_;  // parallel to msgs_
  int64_t lastId_ = 0;
  long lastDialog_ = -1;  // index of the last type 1 message
};

}  // namespace kiv::dialog
