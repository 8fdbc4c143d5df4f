// The client-management actions on connections without a network.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "fake_client.h"
#include "ws/actions.h"
#include "ws/context.h"
#include "ws/dispatcher.h"
#include "ws/action_table.h"
#include "ws/hub.h"

namespace kiv::ws {
namespace {

using namespace std::chrono_literals;

// Sends ban requests through the dispatcher as a bound agent and checks, row by row, that the ban
// end held by the hub and the one in the reply agree. The rows share one banned user, so each
// starts from the state the previous one left. The action table and the hub outlast a single case,
// hence the reset at the start and the removals at the end.
TEST(ClientsBan, LengthOfTheBan) {
  ResetActionsForTest();
  const Route rows[] = {{"clients.ban", Gate::Agent, ActionClientsBan}};
  Register(rows);
  auto agent = std::make_shared<testing::FakeClient>();
  Hub().AddUserApp("ban-len-agent", "default", "", agent, Binding::Agent);
  struct Case {
    const char* banMinute;
    bool banned;
    Duration least, most;  // end - now, when banned
  } cases[] = {
      {"5", true, 5min - 1min, 5min + 1min},
      {"1", true, 1min - 1min, 1min + 1min},
      // beyond what the clock counts: banned until its last moment, not wrapped into the past
      {"99999999999", true, 200 * 24h * 365, Duration::max()},
      {"9223372036854775807", true, 200 * 24h * 365, Duration::max()},
      {"0", false, {}, {}},
      {"-3", false, {}, {}},
  };
  Time t = std::chrono::system_clock::now();
  for (auto& k : cases) {
    SCOPED_TRACE(k.banMinute);
    agent->Clear();
    t += 1ms;
    Dispatch(agent, std::string(R"({"action":"clients.ban","params":{"uniqueId":"ban-len-u","banMinute":)") +
                        k.banMinute + "}}",
             t);
    auto reply = boost::json::parse(agent->Last()).as_object();
    EXPECT_EQ(reply.at("code"), 0);
    auto end = Hub().IsBanned("ban-len-u");
    // The zero row arrives while the ban of the row before it still stands, so it passes only if
    // zero minutes lifts that ban; -3 then starts from no ban.
    EXPECT_EQ(end.has_value(), k.banned);
    if (k.banned) {
      ASSERT_TRUE(end);
      Duration left = *end - std::chrono::system_clock::now();
      EXPECT_GE(left, k.least);
      EXPECT_LE(left, k.most);
      ASSERT_TRUE(reply.at("data").is_string());
      // Encode yields a quoted JSON string while the parsed reply has lost its quotes, so they are
      // put back.
      EXPECT_EQ("\"" + std::string(reply.at("data").as_string()) + "\"", json::Encode(*end));
    } else {
      EXPECT_TRUE(reply.at("data").is_null());
    }
  }
  Hub().UnbanUser("ban-len-u");
  Hub().DelAppClient("ban-len-agent", "default");
}

}  // namespace
}  // namespace kiv::ws
