// Work queued while the dialog engine holds its locks, run when the outermost scope closes.
#include <gtest/gtest.h>

#include "dialog/outbox.h"
#include "ws/fake_client.h"
#include "ws/hub.h"

namespace kiv::dialog {
namespace {

std::shared_ptr<ws::testing::FakeClient> Bound(const std::string& uid) {
  auto c = std::make_shared<ws::testing::FakeClient>();
  ws::Hub().Admit(c);
  EXPECT_TRUE(c->ForceSetAppOnline(uid, "default", "", ws::Binding::Agent).ok());
  return c;
}

SharedBytes Text(const char* s) { return std::make_shared<const std::string>(s); }

// Deliveries are gathered per user (so one connection gets them in one write); each user's stay in
// order, and a deferred call still runs after what was queued before it and before what came after.
TEST(Outbox, DeliveriesPerUserInOrderAroundDeferredCalls) {
  auto a = Bound("outbox-a"), b = Bound("outbox-b");
  std::vector<std::string> seenByLater;
  {
    Outbox::Scope outer;
    {
      Outbox::Scope inner;
      Outbox::ToUser("outbox-a", Text("a1"));
      Outbox::ToUser("outbox-b", Text("b1"));
    }
    Outbox::ToUser("outbox-a", ws::Hub().GetUser("outbox-a"), Text("a2"));  // looked up by the caller
    Outbox::Later([&] {
      for (auto& m : a->Sent()) seenByLater.push_back(m);
      for (auto& m : b->Sent()) seenByLater.push_back(m);
    });
    Outbox::ToUser("outbox-a", Text("a3"));
    EXPECT_TRUE(a->Sent().empty());  // nothing while a scope is open
  }
  EXPECT_EQ(a->Sent(), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(b->Sent(), (std::vector<std::string>{"b1"}));
  EXPECT_EQ(seenByLater, (std::vector<std::string>{"a1", "a2", "b1"}));
  Outbox::ToUser("outbox-b", Text("b2"));  // no scope: at once
  EXPECT_EQ(b->Last(), "b2");
  Outbox::ToUser("outbox-b", ws::Hub().GetUser("outbox-b"), Text("b3"));
  EXPECT_EQ(b->Last(), "b3");
  for (auto& c : {a, b}) ws::Hub().Disconnect(c);  // a bound client and its user hold each other
}

}  // namespace
}  // namespace kiv::dialog
