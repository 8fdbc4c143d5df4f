#pragma once
// Subscribers of both backends: who listens on which channel, and delivery that never races a
// cancellation. Internal to storage/kv.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/kv/keystore.h"

namespace kiv::kv::detail {

class SubEntry final : public Subscription::Impl, public std::enable_shared_from_this<SubEntry> {
 public:
  using OnCancel = std::function<void(const std::shared_ptr<SubEntry>&)>;

  SubEntry(std::string channel, MessageHandler handler, OnCancel on_cancel)
      : channel_(std::move(channel)), handler_(std::move(handler)), on_cancel_(std::move(on_cancel)) {}

  const std::string& channel() const { return channel_; }
  bool active() const { return active_.load(); }

  // Calls the handler unless cancelled; a handler that throws is contained here so one bad
  // subscriber cannot stop delivery to the others.
  void Deliver(std::string_view msg) {
    std::lock_guard lk(run_mu_);
    if (!active_.load()) return;
    running_on_.store(std::this_thread::get_id());
    try {
      handler_(msg);
    } catch (...) {
    }
    running_on_.store(std::thread::id());
  }

  void Cancel() override {
    if (active_.exchange(false) == false) return;
    // Wait for a running delivery to end, unless it is this very thread (cancel from the handler).
    if (running_on_.load() != std::this_thread::get_id()) {
      std::lock_guard lk(run_mu_);
    }
    if (on_cancel_) on_cancel_(shared_from_this());
  }

 private:
  std::string channel_;
  MessageHandler handler_;
  OnCancel on_cancel_;
  std::mutex run_mu_;
  std::atomic<bool> active_{true};
  std::atomic<std::thread::id> running_on_{};
};

// channel -> entries, under its own lock; delivery works on snapshots taken out of the lock.
class SubscriberRegistry {
 public:
  // Returns true when the channel had no subscriber before.
  bool Add(const std::shared_ptr<SubEntry>& e) {
    std::lock_guard lk(mu_);
    auto& v = subs_[e->channel()];
    v.push_back(e);
    return v.size() == 1;
  }
  // Returns true when the channel has no subscriber left.
  bool Remove(const std::shared_ptr<SubEntry>& e) {
    std::lock_guard lk(mu_);
    auto it = subs_.find(e->channel());
    if (it == subs_.end()) return false;
    auto& v = it->second;
    std::erase(v, e);
    if (!v.empty()) return false;
    subs_.erase(it);
    return true;
  }
  std::vector<std::shared_ptr<SubEntry>> Snapshot(const std::string& channel) const {
    std::lock_guard lk(mu_);
    auto it = subs_.find(channel);
    if (it == subs_.end()) return {};
    return it->second;
  }
  std::vector<std::string> Channels() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    out.reserve(subs_.size());
    for (auto& [ch, _] : subs_) out.push_back(ch);
    return out;
  }
  bool Has(const std::string& channel) const {
    std::lock_guard lk(mu_);
    return subs_.count(channel) != 0;
  }
  std::vector<std::shared_ptr<SubEntry>> TakeAll() {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<SubEntry>> out;
    for (auto& [_, v] : subs_) out.insert(out.end(), v.begin(), v.end());
    subs_.clear();
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<SubEntry>>, std::less<>> subs_;
};

}  // namespace kiv::kv::detail
