#pragma once
// Guards of the login against guessing and of the captcha against being used as a CPU amplifier.
// Both keep small in-memory tables keyed by account or client address; entries that no longer
// matter are forgotten, so a flood of addresses cannot grow them without bound.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/types.h"

namespace kiv::app::login {

using SteadyTime = std::chrono::steady_clock::time_point;

// Failed password logins back off per key (an account, an address): the first kFreeFailures
// failures cost nothing; after that each attempt must wait 1 s after the last failure, doubling
// with every further failure up to 5 minutes. A success clears the key.
class Backoff {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr auto kFirstWait = std::chrono::seconds(1);
  static constexpr auto kMaxWait = std::chrono::minutes(5);

  // How long the key must still wait at `now` (zero: it may try).
  std::chrono::milliseconds Wait(const std::string& key, SteadyTime now) const;
  // Records a failure; returns the failures counted so far.
  int Fail(const std::string& key, SteadyTime now);
  void Clear(const std::string& key);
  size_t Size() const;

 private:
  struct Entry {
    int failures = 0;
    SteadyTime last{};
  };
  static std::chrono::milliseconds WaitAfter(int failures);
  void Prune(SteadyTime now);  // under mu_

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// A token bucket per key: `perMinute` tokens a minute, as many at once.
class RatePerKey {
 public:
  bool Take(const std::string& key, int perMinute, SteadyTime now);
  size_t Size() const;

 private:
  struct Bucket {
    double tokens = 0;
    SteadyTime at{};
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// The process-wide guards of the login actions.
Backoff& AccountBackoff();
Backoff& AddressBackoff();
RatePerKey& CaptchaRate();

// Captchas being drawn at once in the whole process: a few, so that chat traffic on the worker pool
// is never starved by them.
size_t CaptchaConcurrency();

// Holds one of the process's captcha slots; `ok()` is false when all are taken. (One in flight per
// connection is the action table's business: "captcha" is a solo action.)
class CaptchaSlot {
 public:
  CaptchaSlot();
  ~CaptchaSlot();
  CaptchaSlot(const CaptchaSlot&) = delete;
  CaptchaSlot& operator=(const CaptchaSlot&) = delete;
  bool ok() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace kiv::app::login
