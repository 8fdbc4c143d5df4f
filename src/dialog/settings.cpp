#include "dialog/settings.h"

#include <atomic>
#include <mutex>

#include "config/config.h"

namespace kiv::dialog {
namespace {

struct Cache {
  std::mutex mu;
  std::shared_ptr<const config::Config> from;
  std::shared_ptr<const Settings> settings;
};
Cache& TheCache() {
  static Cache c;
  return c;
}

std::shared_ptr<const Settings> Build(const config::Config& c) {
  auto s = std::make_shared<Settings>();
  s->OpInterval = c.DialogConfig.OpInterval;
  s->IdleInterval = c.DialogConfig.IdleInterval;
  s->SessionExpire = c.DialogConfig.SessionExpire;
  s->GuardInterval = c.DialogConfig.GuardInterval;
  s->AssignInterval = c.DialogConfig.AssignInterval;
  if (s->GuardInterval <= Duration(0)) s->GuardInterval = std::chrono::seconds(5);
  s->MaxReceptionCount = c.MaxReceptionCount > 0 ? c.MaxReceptionCount : 30;
  s->PushServer = c.PushServer;
  s->PushTimeout = c.PushTimeout;
  s->PushToken = c.PushToken;
  s->FullVersion = c.FullVersion;
  s->Version = std::string(config::Version);
  s->IsTest = c.IsTest;
  s->AnswersChannel = config::GetSubscribeChannel();
  s->MaxMessageText = c.Limits.MaxMessageText;
  s->MaxTranscriptBytes = c.Limits.MaxTranscriptBytes;
  return s;
}

}  // namespace

std::shared_ptr<const Settings> CurrentSettings() {
  // The thread's last answer while the configuration's generation is the same (asked several times
  // per message; the shared cache's lock bounced between the I/O threads). It is a copy of the
  // thread's own: taking a shared one wrote its count (and the configuration's), one cache line
  // for every thread at every call.
  thread_local uint64_t seen = 0;
  thread_local std::shared_ptr<const Settings> mine;
  const uint64_t generation = config::Generation();  // before Get: a change in between is seen next time
  if (mine && seen == generation) return mine;
  auto cfg = config::Get();
  auto& cache = TheCache();
  std::lock_guard lk(cache.mu);
  if (cache.from != cfg || !cache.settings) {
    cache.settings = Build(*cfg);
    cache.from = cfg;
  }
  seen = generation;
  mine = std::make_shared<const Settings>(*cache.settings);
  return mine;
}

std::string CacheKey(std::string_view key) { return config::GetCacheKey(key); }

}  // namespace kiv::dialog
