#include "util/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// A one-connection server on 127.0.0.1 that answers with a canned reply (or never answers).
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply, bool silent = false) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, silent] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      request_ = req;
      if (silent) {
        while (!stop_) usleep(10000);
      } else {
        ::write(c, reply_.data(), reply_.size());
      }
      ::close(c);
    });
  }
  ~OneShotServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& request() const { return request_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
  std::atomic<bool> stop_{false};
};

TEST(HttpClient, GetsBodyStatusAndHeaders) {
  OneShotServer s("HTTP/1.1 201 Created\r\nContent-Type: image/png\r\nContent-Length: 5\r\n"
                  "Connection: close\r\n\r\nhello");
  auto r = kiv::httpc::Get(s.Url("/a?b=1"));
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.value.status, 201);
  EXPECT_EQ(r.value.body, "hello");
  EXPECT_EQ(r.value.Header("content-type"), "image/png");
  EXPECT_EQ(r.value.Header("Content-Type"), "image/png");
  EXPECT_NE(s.request().find("GET /a?b=1 HTTP/1.1"), std::string::npos);
}

TEST(HttpClient, TimesOutAndReportsTransportFailures) {
  OneShotServer s("", true);
  auto t0 = std::chrono::steady_clock::now();
  auto r = kiv::httpc::Get(s.Url("/slow"), std::chrono::milliseconds(300));
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  auto bad = kiv::httpc::Get("file:///etc/passwd");
  EXPECT_FALSE(bad.ok());
  auto refused = kiv::httpc::Get("http://127.0.0.1:1/");
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.status.message().find("http://127.0.0.1:1/"), std::string::npos);
}

}  // namespace
