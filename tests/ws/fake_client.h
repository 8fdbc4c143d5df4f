#pragma once
// A connection without a network: what it would write is collected in `sent`.
#include <mutex>
#include <string>
#include <vector>

#include "ws/client.h"

namespace kiv::ws::testing {

class FakeClient : public Client {
 public:
  explicit FakeClient(bool drains = true) : Client("10.0.0.1", "127.0.0.1", 4000), drains_(drains) {}
  // A client address (as forwarding headers may give it) and the TCP peer's address.
  FakeClient(std::string address, std::string host) : Client(std::move(address), std::move(host), 4000), drains_(true) {}

  std::vector<std::string> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  std::string Last() {
    std::lock_guard l(mu_);
    return sent_.empty() ? std::string() : sent_.back();
  }
  void Clear() {
    std::lock_guard l(mu_);
    sent_.clear();
  }
  void CloseConn() override { closed = true; }
  void Drain() {
    Bytes b;
    while (Writes().Next(b)) {
      std::lock_guard l(mu_);
      sent_.push_back(*b);
    }
  }
  bool Exceeded(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration wait) {
    std::optional<std::chrono::steady_clock::time_point> d;
    return Writes().WaitExceeded(now, wait, d);
  }

  bool closed = false;
  int waiting = 0;

 protected:
  void Kick() override {
    if (drains_) Drain();
  }
  void SenderWaiting() override { ++waiting; }
  bool WriteDirect(std::string_view bytes) override {
    std::lock_guard l(mu_);
    sent_.emplace_back(bytes);
    return true;
  }

 private:
  bool drains_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

}  // namespace kiv::ws::testing
