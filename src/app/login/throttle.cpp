/*
 * Slows password guessing and limits captcha drawing through per-key failure waits, per-key token
 * buckets and a process-wide slot count. A login asks both backoffs for the wait before trying the
 * password, then reports a wrong one to both; success clears the account's count but not the
 * address's.
 */
#include "app/login/throttle.h"

#include <algorithm>
#include <atomic>

#include "util/cpus.h"

namespace kiv::app::login {
namespace {

// Tables are swept of stale entries when they reach this size (and then at twice the survivors).
constexpr size_t kSweepAt = 4096;

}  // namespace

std::chrono::milliseconds Backoff::WaitAfter(int failures) {
  if (failures < kFreeFailures) return std::chrono::milliseconds(0);
  // The fifth failure gives 1 s, the eighth 8 s, the fourteenth 512 s, cut to 300 s. Capping the
  // doublings keeps the shift in range.
  int doublings = std::min(failures - kFreeFailures, 20);
  auto wait = std::chrono::milliseconds(kFirstWait) * (int64_t(1) << doublings);
  return std::min<std::chrono::milliseconds>(wait, kMaxWait);
}

std::chrono::milliseconds Backoff::Wait(const std::string& key, SteadyTime now) const {
  std::lock_guard l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::chrono::milliseconds(0);
  auto until = it->second.last + WaitAfter(it->second.failures);
  if (until <= now) return std::chrono::milliseconds(0);
  // Rounded up, since a remainder under 1 ms would otherwise read as zero, meaning the key may
  // try.
  return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}

int Backoff::Fail(const std::string& key, SteadyTime now) {
  std::lock_guard l(mu_);
  if (entries_.size() >= kSweepAt) Prune(now);
  auto& e = entries_[key];
  // A key quiet for longer than the longest wait starts afresh.
  if (e.failures > 0 && now - e.last > kMaxWait * 3) e.failures = 0;
  ++e.failures;
  e.last = now;
  return e.failures;
}

void Backoff::Clear(const std::string& key) {
  std::lock_guard l(mu_);
  entries_.erase(key);
}

size_t Backoff::Size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

void Backoff::Prune(SteadyTime now) {
  // The same 15 minutes after which Fail restarts a count, so dropping the entry loses nothing.
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last > kMaxWait * 3; });
}

bool RatePerKey::Take(const std::string& key, int perMinute, SteadyTime now) {
  if (perMinute <= 0) return true;
  const double capacity = perMinute;
  const double perSecond = perMinute / 60.0;
  std::lock_guard l(mu_);
  if (buckets_.size() >= kSweepAt) {
    // A bucket refilled to the top tells nothing: forget it.
    std::erase_if(buckets_, [&](const auto& kv) {
      return kv.second.tokens + std::chrono::duration<double>(now - kv.second.at).count() * perSecond >= capacity;
    });
  }
  auto [it, fresh] = buckets_.try_emplace(key);
  Bucket& b = it->second;
  if (fresh) {
    b.tokens = capacity;
  } else {
    // With perMinute 6, an emptied bucket gains 0.1 token a second and admits one call every 10 s.
    b.tokens = std::min(capacity, b.tokens + std::chrono::duration<double>(now - b.at).count() * perSecond);
  }
  // Moves on even when the call is refused, because the time up to now is already credited and
  // must not count twice.
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

size_t RatePerKey::Size() const {
  std::lock_guard l(mu_);
  return buckets_.size();
}

Backoff& AccountBackoff() {
  static Backoff b;
  return b;
}

Backoff& AddressBackoff() {
  static Backoff b;
  return b;
}

RatePerKey& CaptchaRate() {
  static RatePerKey r;
  return r;
}

size_t CaptchaConcurrency() {
  static const size_t n = std::clamp<size_t>(UsableCpus() / 4, 1, 4);
  return n;
}

namespace {

std::atomic<size_t> drawing{0};

}  // namespace

CaptchaSlot::CaptchaSlot() {
  size_t n = drawing.load(std::memory_order_relaxed);
  while (n < CaptchaConcurrency()) {
    // A failed exchange reloads n, so the limit is tested again before the next try.
    if (drawing.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
      held_ = true;
      break;
    }
  }
}

CaptchaSlot::~CaptchaSlot() {
  // A refused slot never raised the count; lowering it here would wrap the unsigned counter when
  // it is zero.
  if (held_) drawing.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace kiv::app::login
