/*
 * Checks the HTTP routes from outside, by sending raw requests to a real server and comparing
 * status, headers and body. Each test calls Start with test mode on or off; it fills a temporary
 * data directory, sets the global configuration, registers the routes and runs the server on a
 * background thread. TearDown stops that thread before it frees what the thread uses. The tests
 * cover the served file trees, caching and compression, signed API calls, the diagnostics pages
 * and the widget's entry page in a browser.
 */
#include "router/http_routes.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/login/state.h"
#include "config/config.h"
#include "http/check_token.h"
#include "http/server.h"
#include "support/raw_request.h"
#include "util/password/password.h"
#include "util/worker_pool.h"

namespace {
namespace fs = std::filesystem;
using kiv::testing::RawReply;
using kiv::testing::RawRequest;

// Goes into the configuration and into Signed alike, so both sides compute the same signature.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// The route table on a real server on a free port, over a temporary data directory.
class Routes : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, because the mode differs and has to be in the
  // configuration before the server starts.
  void Start(bool testMode) {
    std::string tmpl = (fs::temp_directory_path() / "kiv-routes-XXXXXX").string();
    data_ = mkdtemp(tmpl.data());
    fs::create_directories(data_ / "csp" / "site");
    fs::create_directories(data_ / "uploads" / "images");
    // Lies in the data directory itself, one level above csp and uploads, so no served tree
    // contains it and a path that climbs out would find it.
    Write("secret.txt", "TOP-SECRET");
    Write("csp/site/index.html", "<p>csp</p>");
    Write("csp/a.txt", "csp file");
    Write("uploads/images/x.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
    Write("uploads/page.html", "<script>alert(document.cookie)</script>");

    kiv::config::Config c = kiv::config::Defaults();
    c.IsTest = testMode;
    c.PushToken = kToken;
    c.DataPath = data_.string();
    c.AbsDataPath = data_.string();
    kiv::config::Set(c);

    pool_ = std::make_unique<kiv::WorkerPool>(2);
    server_ = std::make_unique<kiv::http::Server>(io_, *pool_);
    kiv::router::RegisterHttpRoutes(*server_);
    // Port 0 lets the system choose a free port, which can be read only after listening has begun.
    ASSERT_TRUE(server_->Listen(0).ok());
    port_ = server_->Port();
    io_thread_ = std::thread([this] { io_.run(); });
  }

  // The order matters: the server stops, the guard and the loop let run() return, and the thread
  // is joined before server and pool are destroyed, as its handlers may still use them. The checks
  // cover a test skipped before Start, where there is no server, thread or directory.
  void TearDown() override {
    if (server_) server_->Stop();
    work_.reset();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    server_.reset();
    pool_.reset();
    if (!data_.empty()) fs::remove_all(data_);
  }

  void Write(const std::string& rel, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed by the end of the statement.
    // The folder must already exist.
    std::ofstream(data_ / rel, std::ios::binary) << text;
  }

  RawReply Get(const std::string& target, const std::string& headers = "") {
    return RawRequest(port_, "GET", target, headers);
  }

  // The signature is the MD5 hex of the timestamp followed directly by the token. Path and other
  // parameters are not part of it, so extra, which must begin with "&", can vary freely.
  std::string Signed(const std::string& path, long long t, const std::string& extra = "") {
    std::string ts = std::to_string(t);
    return path + "?t=" + ts + "&sign=" + kiv::http::Md5Hex(ts + kToken) + extra;
  }

  boost::asio::io_context io_;
  // Keeps io_.run() from returning when nothing is pending. It is built from io_ and so has to be
  // declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::unique_ptr<kiv::WorkerPool> pool_;
  std::unique_ptr<kiv::http::Server> server_;
  std::thread io_thread_;
  fs::path data_;
  uint16_t port_ = 0;
};

TEST_F(Routes, TraversalIsRefusedOnEveryServedTree) {
  Start(false);
  const char* roots[] = {"/csp", "/uploads", "/ui", "/client"};
  // Plain, percent-encoded and backslash forms of "..", plus NUL bytes. Under /uploads, for
  // example, "/images/%2e%2e/%2e%2e/secret.txt" climbs from uploads/images to the data directory,
  // where secret.txt lies.
  const char* attempts[] = {
      "/../secret.txt",          "/%2e%2e/secret.txt",        "/%2E%2E/%2e%2e/secret.txt",
      "/..%2fsecret.txt",        "/%2e%2e%2fsecret.txt",      "/..%5csecret.txt",
      "/..\\secret.txt",         "/a/../../secret.txt",       "/%00../secret.txt",
      "/secret.txt%00.png",      "/images/%2e%2e/%2e%2e/secret.txt",
  };
  for (const char* root : roots) {
    for (const char* a : attempts) {
      auto r = Get(std::string(root) + a);
      EXPECT_NE(r.status, 200) << root << a;
      // The body is checked besides the status, so the secret sent along with an error status
      // would fail too.
      EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos) << root << a;
    }
  }
  // A plain file from the same tree must still arrive; otherwise a route that serves nothing would
  // pass the loop above.
  EXPECT_EQ(Get("/csp/a.txt").body, "csp file");
}

TEST_F(Routes, ServedTreesFoldersAndMissingFiles) {
  Start(false);
  auto ui = Get("/ui/");
  EXPECT_EQ(ui.status, 200);
  EXPECT_EQ(ui.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(ui.Header("cache-control"), "no-cache");
  // A missing asset must give 404 and not fall back to the index page.
  EXPECT_EQ(Get("/ui/js/app.0123abcd.js").status, 404);
  EXPECT_EQ(Get("/ui/nothing.html").status, 404);
  // A folder is answered with its index.html if it has one; the upload folders below have none.
  EXPECT_EQ(Get("/csp/site/").body, "<p>csp</p>");
  EXPECT_EQ(Get("/uploads/images/").status, 404);  // no listing
  EXPECT_EQ(Get("/uploads/").status, 404);
  EXPECT_EQ(RawRequest(port_, "POST", "/ui/").status == 200, false);
}

TEST_F(Routes, GzipHeadAndNotModified) {
  Start(false);
  // Sent without Accept-Encoding, so this is the uncompressed reply that the later length and ETag
  // checks build on.
  auto plain = Get("/client/bundle.js");
  ASSERT_EQ(plain.status, 200);
  EXPECT_TRUE(plain.Header("content-encoding").empty());
  auto gz = Get("/client/bundle.js", "Accept-Encoding: gzip, deflate\r\n");
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.Header("content-encoding"), "gzip");
  EXPECT_EQ(gz.Header("vary"), "Accept-Encoding");
  // The two bytes that open every gzip stream, which shows the body is really compressed and not
  // just labelled so.
  EXPECT_EQ(gz.body.substr(0, 2), "\x1f\x8b");

  auto head = RawRequest(port_, "HEAD", "/client/bundle.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // HEAD sends no body but must announce the length that the plain GET had.
  EXPECT_EQ(head.Header("content-length"), std::to_string(plain.body.size()));

  std::string etag = plain.Header("etag");
  ASSERT_FALSE(etag.empty());
  auto again = Get("/client/bundle.js", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());

  auto file = Get("/csp/a.txt");
  std::string lm = file.Header("last-modified");
  ASSERT_FALSE(lm.empty());
  // Sending back the file's own Last-Modified time counts as unchanged.
  EXPECT_EQ(Get("/csp/a.txt", "If-Modified-Since: " + lm + "\r\n").status, 304);
}

TEST_F(Routes, UploadsCannotRunScriptOnOurOrigin) {
  Start(false);
  // Two of these paths are existing files, one is missing and one is a folder: the headers have to
  // be on error replies as well. "sandbox" with no allowances makes a browser run no script in a
  // page opened from here.
  for (const char* path : {"/uploads/images/x.svg", "/uploads/page.html", "/uploads/missing.html", "/uploads/images"}) {
    auto r = Get(path);
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << path;
    EXPECT_EQ(r.Header("content-security-policy"), "sandbox") << path;
  }
  EXPECT_EQ(Get("/uploads/images/x.svg").Header("content-type"), "image/svg+xml");
  EXPECT_TRUE(Get("/csp/a.txt").Header("content-security-policy").empty());
}

TEST_F(Routes, SignedApiRefusals) {
  Start(false);
  long long now = std::time(nullptr);
  std::string ts = std::to_string(now);
  std::string good = kiv::http::Md5Hex(ts + kToken);
  std::string upper = good;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string target;
    std::string want;
  };
  // Refusals arrive as HTTP 200 with the code in the body. The messages tell the checks apart: an
  // absent or empty t, a t that is no number, a negative time even though its signature matches,
  // one 181 seconds old, and a signature in capitals, since the hex digits are compared with
  // regard to case.
  const Case cases[] = {
      {"/api/btn?channelId=1", R"({"code":200001,"msg":"无访问权限"})"},
      {"/api/btn?channelId=1&t=&sign=" + good, R"({"code":200001,"msg":"无访问权限"})"},
      {"/api/btn?channelId=1&t=abc&sign=" + good, R"({"code":200001,"msg":"签名参数验证失败"})"},
      {Signed("/api/btn", -62135596800LL, "&channelId=1"), R"({"code":200001,"msg":"签名参数校验失败"})"},
      {Signed("/api/btn", now - 181, "&channelId=1"), R"({"code":200001,"msg":"签名已过期"})"},
      {"/api/btn?channelId=1&t=" + ts + "&sign=" + upper, R"({"code":200001,"msg":"签名验证失败"})"},
      // A good signature reaches the handler, which refuses the channel id itself.
      {Signed("/api/btn", now, "&channelId=abc"), R"({"code":203001,"msg":"渠道ID不正确"})"},
      {Signed("/api/btn", now), R"({"code":203001,"msg":"请指定渠道ID"})"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.want) << c.target;
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8") << c.target;
  }
  EXPECT_EQ(Get("/debug/pprof/").status, 404);  // diagnostics only in test mode
  // Stores an answer first, so the 404 comes from the mode and not from there being nothing to
  // show.
  kiv::app::login::RememberForTest("data:image/jpeg;base64,AAAA", {{0, {1, 2, 3, 4}}});
  EXPECT_EQ(Get("/debug/captcha").status, 404);   // and so are the captcha's answers
}

TEST_F(Routes, TestModeAcceptsOldSignaturesAndShowsDiagnostics) {
  Start(true);
  long long now = std::time(nullptr);
  // The same age of 181 seconds is refused outside test mode. The reply about the channel id comes
  // from the handler, which proves the signature check let the request through.
  auto r = Get(Signed("/api/btn", now - 181, "&channelId=abc"));
  EXPECT_EQ(r.body, R"({"code":203001,"msg":"渠道ID不正确"})");
  auto idx = Get("/debug/pprof/");
  EXPECT_EQ(idx.status, 200);
  EXPECT_NE(idx.body.find("goroutine"), std::string::npos);
  auto tasks = Get("/debug/pprof/goroutine").body;
  EXPECT_NE(tasks.find("threads: "), std::string::npos);
  EXPECT_NE(tasks.find("[hub]\nconnections: "), std::string::npos);
  EXPECT_NE(Get("/debug/pprof/heap").body.find("in_use_bytes: "), std::string::npos);
  EXPECT_EQ(Get("/debug/pprof/nothing").status, 404);

  // The captcha answers, keyed by the SHA-1 of the image's data URL, newest first.
  kiv::app::login::RememberForTest("data:image/jpeg;base64,AAAA", {{0, {10, 40, 20, 22}}, {1, {50, 90, 21, 23}}});
  auto cap = Get("/debug/captcha");
  EXPECT_EQ(cap.status, 200);
  EXPECT_EQ(cap.Header("content-type"), "application/json; charset=utf-8");
  // rfind with position 0 tests for a prefix: answers remembered earlier in the same process may
  // follow, but the newest must come first.
  EXPECT_EQ(cap.body.rfind(R"([{"image":")" + kiv::password::Sha1Hex("data:image/jpeg;base64,AAAA") +
                               R"(","boxes":[{"index":0,"x":10,"y":40,"width":20,"height":22},)"
                               R"({"index":1,"x":50,"y":90,"width":21,"height":23}]})",
                           0),
            0u)
      << cap.body;
}

// The widget's entry page, opened by a real browser with a query and a fragment, must load
// bundle.js with the same query and fragment.
TEST_F(Routes, EntryPagePassesItsQueryToTheBundle) {
  // Skipped before Start, so no server or directory is created for nothing.
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium not installed";
  Start(false);
  // Profile and output lie in the data directory, so TearDown removes them too.
  fs::path profile = data_ / "profile";
  fs::create_directories(profile);
  fs::path out = data_ / "dom.html";
  // The single quotes keep the shell from interpreting the URL. The virtual time budget lets the
  // page's scripts run before the DOM is written to the file.
  std::string cmd = "chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
                    "--disable-component-update --disable-sync --no-first-run --user-data-dir=" +
                    profile.string() + " --virtual-time-budget=5000 --dump-dom 'http://127.0.0.1:" +
                    std::to_string(port_) + "/client/entry.html?id=abc#frag' >" + out.string() +
                    " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::string dom((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(dom.find("src=\"bundle.js?id=abc#frag\""), std::string::npos) << dom;
  // The bundle ran and read the channel id from its own address.
  EXPECT_NE(dom.find("<kiv-chat data-id=\"abc\""), std::string::npos) << dom;
}

}  // namespace
