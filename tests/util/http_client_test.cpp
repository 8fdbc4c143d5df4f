/*
 * Drives the HTTP client against a small canned server, whose callback makes the reply text, and
 * then against URLs that can give no reply. A successful call hands back status, body and headers
 * in r.value.
 */
#include "util/http_client.h"

#include <gtest/gtest.h>

#include <string>

#include "support/one_shot_server.h"

namespace {

using kiv::testing::CannedHttpServer;

TEST(HttpClient, GetsBodyStatusAndHeaders) {
  CannedHttpServer s([](const std::string&) { return CannedHttpServer::Reply(201, "image/png", "hello"); });
  auto r = kiv::httpc::Get(s.Url("/a?b=1"));
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.value.status, 201);
  EXPECT_EQ(r.value.body, "hello");
  // Header names match without regard to case, so both spellings must find the one value.
  EXPECT_EQ(r.value.Header("content-type"), "image/png");
  EXPECT_EQ(r.value.Header("Content-Type"), "image/png");
  ASSERT_EQ(s.Requests().size(), 1u);
  EXPECT_NE(s.Requests()[0].find("GET /a?b=1 HTTP/1.1"), std::string::npos);
}

TEST(HttpClient, TimesOutAndReportsTransportFailures) {
  CannedHttpServer s([](const std::string&) { return std::string(); });
  auto t0 = std::chrono::steady_clock::now();
  auto r = kiv::httpc::Get(s.Url("/slow"), std::chrono::milliseconds(300));
  EXPECT_FALSE(r.ok());
  // Far above the 300 ms timeout, so a slow machine passes but a client that hangs fails.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  auto bad = kiv::httpc::Get("file:///etc/passwd");
  EXPECT_FALSE(bad.ok());
  auto refused = kiv::httpc::Get("http://127.0.0.1:1/");
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.status.message().find("http://127.0.0.1:1/"), std::string::npos);
}

}  // namespace
