// A dialog's session clock against the process's key store (the embedded one).
#include <gtest/gtest.h>

#include "config/config.h"
#include "dialog/dialog.h"
#include "storage/kv/holder.h"

namespace kiv::dialog {
namespace {

// Between its registration and the writing of its session key a dialog is already in the manager's
// list, where the expiry sweep, its guard and the agents' reception list read its remaining time: a
// key not written yet is no expiry (the sweep ended a visitor's dialog 1 ms after its
// "session.start" answered). Once written, the key's time counts, and a deleted key is an expiry.
TEST(DialogSession, AKeyNotYetWrittenIsNoExpiry) {
  config::Set(config::Defaults());  // a session lasts dialog.sessionExpire (10 minutes)
  kv::ConnectRedis();
  DialogSeed seed;
  seed.Sid = "ttl-channel";
  seed.VisitorId = "ttl-visitor";
  Dialog d(std::move(seed));
  d.DelSessionKey();
  EXPECT_EQ(d.GetSessionTTL(), std::nullopt);

  ASSERT_FALSE(d.GetSessionId().empty());
  auto ttl = d.GetSessionTTL();
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(*ttl, Duration(0));

  d.DelSessionKey();
  ttl = d.GetSessionTTL();
  ASSERT_TRUE(ttl.has_value());
  EXPECT_LE(*ttl, Duration(0));
}

}  // namespace
}  // namespace kiv::dialog
