/*
 * Renders each diagnostics page by name, with the empty name as the index, and checks for text
 * that must come from the running process.
 */
#include "http/diagnostics.h"

#include <gtest/gtest.h>

namespace {
namespace diag = kiv::http::diagnostics;

TEST(Diagnostics, PagesShowThisProcess) {
  for (const char* page : {"", "cmdline", "profile", "symbol", "trace", "allocs", "block", "goroutine",
                           "heap", "mutex", "threadcreate"}) {
    EXPECT_TRUE(diag::Known(page)) << page;
    EXPECT_FALSE(diag::Render(page).empty()) << page;
  }
  EXPECT_FALSE(diag::Known("nope"));
  EXPECT_NE(diag::Render("cmdline").find("kiv_http_test"), std::string::npos);
  EXPECT_NE(diag::Render("heap").find("in_use_bytes: "), std::string::npos);
  EXPECT_NE(diag::Render("goroutine").find("threads: "), std::string::npos);

  // The section is added after pages were already rendered, so Render has to call the callback at
  // request time. It must appear in the index too.
  diag::AddSection("hub", [] { return std::string("users: 3\n"); });
  EXPECT_NE(diag::Render("goroutine").find("[hub]\nusers: 3\n"), std::string::npos);
  EXPECT_NE(diag::Render("").find("[hub]"), std::string::npos);
}

}  // namespace
