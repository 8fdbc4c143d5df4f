#pragma once
// The write side of one connection: its send queue, and who may write to the network right now.
//
// Frames of one connection must never interleave, so one party at a time holds the writer side:
// a sender that found the connection idle writes its messages itself, on its own thread, with one
// non-blocking send (Transport::TrySendNow, no lock held); otherwise the connection's own writer
// (the transport, on its strand) writes the queue and its own frames (pings, close replies,
// SendToConn) until the queue is drained. The lock-guarded state says only whether somebody holds
// it; who does follows from the hand-over: a sender until it kicks or hands it over, the transport
// from Received until Next finds the queue drained. `wanted` records that the transport asked for
// the writer side while a sender held it.
//
//   what happens                               state before     state after (holder)
//   Send, queue empty, nobody holding          Idle             Held (the sender), then one of:
//     all of it went out, nothing queued since Held             Idle
//     went out, but messages queued or wanted  Held             Held (the transport: Kick)
//     nothing went out (the socket is full)    Held             Held (the transport: Kick), the
//                                                               messages at the head of the queue
//     part went out, or the send failed        Held             Held (the transport: Handed, it
//                                                               writes the rest or reports)
//   Send while somebody holds it               Held             Held, the messages queued
//   Send, messages waiting, nobody holding     Idle             Held (the transport: Kick)
//   Acquire (the transport's own frames)       Idle             Held (the transport)
//                                              Held             Held, wanted: the sender kicks when done
//   Received (kicked or handed, on the strand) Held             Held (the transport)
//   Next finds the queue drained               Held             Idle
//   Stop (a write failed, or the end)          any              Stopped: messages are dropped
//   Close (the connection is being removed)    any              unchanged; later Sends are refused
//
// A full queue (more than kSendQueueSize waiting) still takes messages, in order; the transport is
// told (SenderWaiting) so it can drop the connection once the oldest waiting one has waited longer
// than the send-queue wait.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/thread_annotations.h"

namespace kiv::ws {

// Encoded bytes of one message; shared so a group delivery encodes once for every receiver.
using Bytes = std::shared_ptr<const std::string>;

inline constexpr size_t kSendQueueSize = 32;

class WriteSide {
 public:
  enum class SendNow : uint8_t {
    Sent,     // all of it is on the network
    NotSent,  // nothing was written: the messages go to the head of the queue for the transport
    Handed,   // the transport took the messages (the rest of a partial write, or a failure) and the
              // writer side with them
  };

  // What the network end does for the write side. Called without the write side's lock held;
  // none of them may block.
  class Transport {
   public:
    // Writes the messages, in this order, for a sender holding the writer side. The default
    // writes nothing.
    virtual SendNow TrySendNow(std::span<const Bytes>) { return SendNow::NotSent; }
    // The writer side passes to the transport's writer, which then calls Received and writes.
    virtual void Kick() = 0;
    // The queue is over its room and a message waits.
    virtual void SenderWaiting() = 0;

   protected:
    ~Transport() = default;
  };

  explicit WriteSide(Transport& transport) : transport_(transport) {}
  WriteSide(const WriteSide&) = delete;
  WriteSide& operator=(const WriteSide&) = delete;

  enum class Sent : uint8_t { Ok, Refused };
  // Sends (or queues) the messages; never blocks. Refused: the queue is closed, the messages are
  // dropped and the caller asks for the connection's removal.
  Sent Send(std::span<Bytes> messages) EXCLUDES(mu_);

  // Closes the queue for new messages (once); what is queued may still be written.
  void Close() EXCLUDES(mu_);
  bool Closed() const EXCLUDES(mu_);
  size_t Queued() const EXCLUDES(mu_);

  // ---- the transport's writer (its strand) ----
  // Holds the writer side now (it was kicked or handed to it).
  void Received() { transportHolds_ = true; }
  bool Holds() const { return transportHolds_; }
  // Asks for the writer side for the transport's own frames: true when it holds it now; otherwise a
  // sender holds it and kicks it over when done.
  bool Acquire() EXCLUDES(mu_);
  // The next queued message; false (and the writer side released) when the queue is drained.
  bool Next(Bytes& out) EXCLUDES(mu_);
  // True when the oldest message waiting for room has waited at least `wait` by `now`; `deadline`
  // gets the moment it will have (or stays unset when nobody waits).
  bool WaitExceeded(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration wait,
                    std::optional<std::chrono::steady_clock::time_point>& deadline) const EXCLUDES(mu_);
  // Stops for good (after a failure): the queue is dropped, later messages too.
  void Stop() EXCLUDES(mu_);

 private:
  enum class State : uint8_t { Idle, Held, Stopped };
  struct Item {
    Bytes bytes;
    std::chrono::steady_clock::time_point at;
  };
  size_t PendingLocked() const REQUIRES(mu_) { return queue_.size() - head_; }

  Transport& transport_;
  mutable Mutex mu_;
  std::vector<Item> queue_ GUARDED_BY(mu_);  // ring: [head_, end) pending; past kSendQueueSize they wait
  size_t head_ GUARDED_BY(mu_) = 0;
  State state_ GUARDED_BY(mu_) = State::Idle;
  bool wanted_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool transportHolds_ = false;  // the transport's own view; read and written on its strand only
};

}  // namespace kiv::ws
