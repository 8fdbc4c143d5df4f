#include "ws/write_side.h"

namespace kiv::ws {

WriteSide::Sent WriteSide::Send(std::span<Bytes> messages) {
  bool kick = false, waiting = false;
  {
    Lock l(mu_);
    if (!closed_ && state_ == State::Idle && head_ == queue_.size()) {
      // Nothing queued and nobody writing: the sender writes its messages itself, saving the
      // hand-off to the transport's thread.
      state_ = State::Held;
      l.unlock();
      SendNow r = transport_.TrySendNow(messages);
      if (r == SendNow::Handed) return Sent::Ok;  // the transport has it now
      l.lock();
      if (state_ == State::Stopped) return Sent::Ok;
      if (r == SendNow::NotSent) {
        // Ahead of what others queued meanwhile; like a push, this may fill the queue past its room.
        size_t before = PendingLocked();
        auto now = std::chrono::steady_clock::now();
        auto at = queue_.begin() + std::ptrdiff_t(head_);
        for (auto& b : messages) at = queue_.insert(at, Item{std::move(b), now}) + 1;
        waiting = before <= kSendQueueSize && PendingLocked() > kSendQueueSize;
      } else if (head_ == queue_.size() && !wanted_) {
        state_ = State::Idle;
        return Sent::Ok;
      }
      // Messages queued meanwhile, or the transport's own frames, go on with the transport's writer.
      wanted_ = false;
      kick = true;
    } else if (closed_) {
      // The connection is gone; the messages are dropped and removal asked for again (harmless).
      return Sent::Refused;
    } else if (state_ == State::Stopped) {
      return Sent::Ok;
    } else {
      size_t before = PendingLocked();
      auto now = std::chrono::steady_clock::now();
      for (auto& b : messages) queue_.push_back(Item{std::move(b), now});
      waiting = before <= kSendQueueSize && PendingLocked() > kSendQueueSize;
      if (state_ == State::Idle) {
        state_ = State::Held;
        kick = true;
      }
    }
  }
  if (kick) transport_.Kick();
  if (waiting) transport_.SenderWaiting();
  return Sent::Ok;
}

bool WriteSide::Acquire() {
  Lock l(mu_);
  if (state_ == State::Stopped) return false;
  if (state_ == State::Idle) {
    state_ = State::Held;
    transportHolds_ = true;
    return true;
  }
  wanted_ = true;
  return false;
}

bool WriteSide::Next(Bytes& out) {
  Lock l(mu_);
  if (state_ == State::Stopped || head_ == queue_.size()) {
    if (state_ != State::Stopped) state_ = State::Idle;
    transportHolds_ = false;
    wanted_ = false;
    queue_.clear();
    head_ = 0;
    return false;
  }
  out = std::move(queue_[head_].bytes);
  ++head_;
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  } else if (head_ >= 64 && head_ * 2 >= queue_.size()) {
    queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(head_));
    head_ = 0;
  }
  return true;
}

bool WriteSide::WaitExceeded(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration wait,
                             std::optional<std::chrono::steady_clock::time_point>& deadline) const {
  Lock l(mu_);
  if (state_ == State::Stopped || PendingLocked() <= kSendQueueSize) return false;
  auto since = queue_[head_ + kSendQueueSize].at;
  deadline = since + wait;
  return now - since >= wait;
}

void WriteSide::Stop() {
  Lock l(mu_);
  state_ = State::Stopped;
  queue_.clear();
  queue_.shrink_to_fit();
  head_ = 0;
}

void WriteSide::Close() {
  Lock l(mu_);
  closed_ = true;
}

bool WriteSide::Closed() const {
  Lock l(mu_);
  return closed_;
}

size_t WriteSide::Queued() const {
  Lock l(mu_);
  return PendingLocked();
}

}  // namespace kiv::ws
