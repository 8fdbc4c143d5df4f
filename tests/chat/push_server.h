// A push server for the tests that drive a running server: a one-shot HTTP server answering every
// POST with a fixed body; records what it received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::chat {

// One background thread accepts and answers connections one at a time until destruction. body_ and
// type_ stay as constructed, so only requests_ needs the lock.
class PushServer {
 public:
  explicit PushServer(std::string body, std::string type) : body_(std::move(body)), type_(std::move(type)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The address was bound with port 0, which lets the kernel pick a free port; getsockname reads
    // it back for Url().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Run(); });
  }
  ~PushServer() {
    // stop_ is set first, then the shutdown ends a blocked accept, so Run returns and the join
    // finishes before the members it uses are destroyed.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/push"; }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // npos until the blank line after the headers has arrived, then the full request size: with
      // head at 100 and a Content-Length of 20 it is 100 + 4 + 20 = 124 bytes.
      size_t want = std::string::npos;
      while (true) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, size_t(n));
        auto head = in.find("\r\n\r\n");
        if (head != std::string::npos && want == std::string::npos) {
          auto cl = in.find("Content-Length: ");
          if (cl == std::string::npos) cl = in.find("content-length: ");
          // 16 is the length of either spelling of the header name with its colon and space;
          // without the header the body counts as empty.
          size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
          want = head + 4 + len;
        }
        if (want != std::string::npos && in.size() >= want) break;
      }
      {
        std::lock_guard lk(mu_);
        requests_.push_back(in);
      }
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + type_ + "\r\nContent-Length: " +
                        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)::write(c, out.data(), out.size());
      ::close(c);
    }
  }
  std::string body_, type_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace kiv::chat
