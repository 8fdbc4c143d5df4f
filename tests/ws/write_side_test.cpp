// The write side's hand-overs between a sender writing itself and the transport's writer, on a
// scripted transport: who holds the writer side after each step of the state table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws/write_side.h"

namespace kiv::ws {
namespace {

Bytes B(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// A transport whose direct send answers what the test scripts; it records what went out and how.
class Script final : public WriteSide::Transport {
 public:
  WriteSide::SendNow answer = WriteSide::SendNow::Sent;
  std::vector<std::string> direct;  // written by a sender itself
  int kicks = 0, waiting = 0;
  WriteSide* side = nullptr;
  bool acquireDuringSend = false;  // the strand asks for the writer side while the sender writes

  WriteSide::SendNow TrySendNow(std::span<const Bytes> m) override {
    if (acquireDuringSend) {
      EXPECT_FALSE(side->Acquire());
    }
    if (answer == WriteSide::SendNow::Sent) {
      for (auto& b : m) direct.push_back(*b);
    }
    return answer;
  }
  void Kick() override { ++kicks; }
  void SenderWaiting() override { ++waiting; }
};

struct Fixture {
  Script t;
  WriteSide w{t};
  Fixture() { t.side = &w; }
  WriteSide::Sent Send(std::string s) {
    Bytes b = B(std::move(s));
    return w.Send(std::span<Bytes>(&b, 1));
  }
  std::vector<std::string> Drain() {  // the transport's writer, after a Kick
    w.Received();
    std::vector<std::string> out;
    Bytes b;
    while (w.Next(b)) out.push_back(*b);
    return out;
  }
};

TEST(WriteSide, AnIdleConnectionIsWrittenByItsSenderAndIdleAgain) {
  Fixture f;
  ASSERT_EQ(f.Send("a"), WriteSide::Sent::Ok);
  ASSERT_EQ(f.Send("b"), WriteSide::Sent::Ok);
  EXPECT_EQ(f.t.direct, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.t.kicks, 0);
  EXPECT_TRUE(f.w.Acquire());  // idle: the transport gets it at once
  EXPECT_TRUE(f.w.Holds());
}

TEST(WriteSide, AFullSocketPutsTheMessageAtTheHeadForTheTransport) {
  Fixture f;
  f.t.answer = WriteSide::SendNow::NotSent;
  f.Send("first");
  EXPECT_EQ(f.t.kicks, 1);
  f.Send("second");  // held by the transport now: queued behind, no second kick
  EXPECT_EQ(f.t.kicks, 1);
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(f.w.Holds());
  f.t.answer = WriteSide::SendNow::Sent;
  f.Send("third");  // idle again: written by the sender
  EXPECT_EQ(f.t.direct, std::vector<std::string>{"third"});
}

TEST(WriteSide, TheTransportAskingDuringASendGetsItWhenTheSendEnds) {
  Fixture f;
  f.t.acquireDuringSend = true;  // Acquire refused: the sender holds it and marks it wanted
  f.Send("a");
  EXPECT_EQ(f.t.direct, std::vector<std::string>{"a"});
  EXPECT_EQ(f.t.kicks, 1);  // handed over although nothing is queued
  EXPECT_TRUE(f.Drain().empty());
}

TEST(WriteSide, AHandedSendLeavesTheWriterSideWithTheTransport) {
  Fixture f;
  f.t.answer = WriteSide::SendNow::Handed;
  f.Send("part");
  f.t.answer = WriteSide::SendNow::Sent;
  f.Send("next");  // still held (by the transport): queued, not written by this sender
  EXPECT_TRUE(f.t.direct.empty());
  EXPECT_EQ(f.Drain(), std::vector<std::string>{"next"});
}

TEST(WriteSide, StoppedStaysStoppedAndClosedRefuses) {
  Fixture f;
  f.t.answer = WriteSide::SendNow::NotSent;
  f.Send("a");
  f.w.Stop();
  Bytes b;
  EXPECT_FALSE(f.w.Next(b));
  EXPECT_FALSE(f.w.Acquire());  // a drained stopped side never becomes idle again
  f.t.answer = WriteSide::SendNow::Sent;
  EXPECT_EQ(f.Send("dropped"), WriteSide::Sent::Ok);
  EXPECT_TRUE(f.t.direct.empty());
  EXPECT_EQ(f.w.Queued(), 0u);
  f.w.Close();
  EXPECT_TRUE(f.w.Closed());
  EXPECT_EQ(f.Send("late"), WriteSide::Sent::Refused);
}

TEST(WriteSide, BeyondItsRoomTheQueueTellsTheTransportOnceAndTimesTheWait) {
  Fixture f;
  f.t.answer = WriteSide::SendNow::NotSent;
  for (size_t i = 0; i <= kSendQueueSize + 2; ++i) f.Send(std::to_string(i));
  EXPECT_EQ(f.t.waiting, 1);
  auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  EXPECT_FALSE(f.w.WaitExceeded(now, std::chrono::hours(1), deadline));
  ASSERT_TRUE(deadline.has_value());
  EXPECT_TRUE(f.w.WaitExceeded(now + std::chrono::hours(2), std::chrono::hours(1), deadline));
  EXPECT_EQ(f.Drain().size(), kSendQueueSize + 3);
}

}  // namespace
}  // namespace kiv::ws
