/*
 * Keeps one user's profile, connections and topic subscriptions behind a single shared mutex:
 * writers lock it exclusively, readers share it and return copies. Changes to nickname, roles and
 * group id are also pushed to the connections held at that moment, while avatar, business id,
 * online status and ban stay on the user. Profile setters raise the version before they unlock, so
 * a caller that reads the version and then takes a view gets fields at least as new as that
 * number. The heartbeat is a separate atomic and leaves the version alone.
 */
#include "ws/user.h"

#include <mutex>

#include "ws/client.h"
#include "ws/pubsub.h"

namespace kiv::ws {

// The clients are updated while mu_ is held exclusively, so the client's setter must not call back
// into a method here that locks mu_: the mutex is not recursive.
void User::SetNickname(std::string v) {
  std::unique_lock l(mu_);
  nickname_ = v;
  for (auto& [app, c] : appClients_) c->SetNickname(v);
  version_.fetch_add(1, std::memory_order_release);
}

void User::SetRoles(std::vector<std::string> v) {
  std::unique_lock l(mu_);
  roles_ = v;
  for (auto& [app, c] : appClients_) c->SetRoles(v);
  version_.fetch_add(1, std::memory_order_release);
}

void User::SetGroupId(std::string v) {
  std::unique_lock l(mu_);
  groupId_ = v;
  for (auto& [app, c] : appClients_) c->SetGroupId(v);
  version_.fetch_add(1, std::memory_order_release);
}

void User::SetAvatar(std::optional<Resource> v) {
  // The copy is allocated before locking, which keeps readers from waiting on it; nullopt becomes
  // a null pointer and clears the avatar.
  auto held = v ? std::make_unique<const Resource>(std::move(*v)) : nullptr;
  std::unique_lock l(mu_);
  avatar_ = std::move(held);
  version_.fetch_add(1, std::memory_order_release);
}

void User::SetBusinessUid(std::string v) {
  std::unique_lock l(mu_);
  businessUid_ = std::move(v);
  version_.fetch_add(1, std::memory_order_release);
}

void User::SetOnlineStatus(uint8_t v) {
  std::unique_lock l(mu_);
  onlineStatus_ = v;
  version_.fetch_add(1, std::memory_order_release);
}

void User::SetBan(std::optional<Time> end) {
  std::unique_lock l(mu_);
  ban_ = end;
  version_.fetch_add(1, std::memory_order_release);
}

std::string User::Nickname() const {
  std::shared_lock l(mu_);
  return nickname_;
}
std::vector<std::string> User::Roles() const {
  std::shared_lock l(mu_);
  return roles_;
}
std::string User::GroupId() const {
  std::shared_lock l(mu_);
  return groupId_;
}
std::string User::BusinessUid() const {
  std::shared_lock l(mu_);
  return businessUid_;
}
std::optional<Resource> User::Avatar() const {
  std::shared_lock l(mu_);
  if (!avatar_) return std::nullopt;
  return *avatar_;
}
uint8_t User::OnlineStatus() const {
  std::shared_lock l(mu_);
  return onlineStatus_;
}
std::optional<Time> User::Ban() const {
  std::shared_lock l(mu_);
  return ban_;
}

Time User::LastHeartbeatTime() const {
  int64_t ns = lastHeartbeatNs_.load(std::memory_order_relaxed);
  // Zero nanoseconds stands for no heartbeat yet.
  return ns == 0 ? Time{} : Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns)));
}

void User::SetLastHeartbeatTime(Time t) {
  lastHeartbeatNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
                         std::memory_order_relaxed);
}

size_t User::AddAppClient(const std::string& appId, std::shared_ptr<Client> c) {
  std::unique_lock l(mu_);
  // An entry under the same id is replaced, so the count then stays the same. The new client is
  // not given the user's current fields here.
  appClients_[appId] = std::move(c);
  return appClients_.size();
}

size_t User::DeleteAppClient(const std::string& appId) {
  std::unique_lock l(mu_);
  appClients_.erase(appId);
  return appClients_.size();
}

size_t User::DeleteAppClientIf(const std::string& appId, const Client* c) {
  std::unique_lock l(mu_);
  auto it = appClients_.find(appId);
  // If a second connection took over the id, late cleanup of the first finds a different pointer,
  // leaves the entry and returns 1, not 0.
  if (it != appClients_.end() && it->second.get() == c) appClients_.erase(it);
  return appClients_.size();
}

std::shared_ptr<Client> User::GetAppClient(std::string_view appId) const {
  std::shared_lock l(mu_);
  auto it = appClients_.find(appId);
  return it == appClients_.end() ? nullptr : it->second;
}

bool User::AppIsLogin(std::string_view appId) const {
  // The lock is already released when the login state is read; the shared_ptr keeps the client
  // alive meanwhile.
  auto c = GetAppClient(appId);
  return c && c->IsLogin();
}

bool User::AnyIsLogin() const {
  std::shared_lock l(mu_);
  for (auto& [app, c] : appClients_)
    if (c->IsLogin()) return true;
  return false;
}

std::map<std::string, std::shared_ptr<Client>> User::AppClients() const {
  std::shared_lock l(mu_);
  return {appClients_.begin(), appClients_.end()};
}

std::vector<std::shared_ptr<Client>> User::Clients() const {
  std::shared_lock l(mu_);
  std::vector<std::shared_ptr<Client>> out;
  out.reserve(appClients_.size());
  for (auto& [app, c] : appClients_) out.push_back(c);
  return out;
}

size_t User::AddSubTopic(std::shared_ptr<Topic> t) {
  std::unique_lock l(mu_);
  // Read before t is moved from below.
  std::string id = t->Id();
  if (!subTopics_) subTopics_ = std::make_unique<std::map<std::string, std::shared_ptr<Topic>, std::less<>>>();
  // emplace keeps the topic already stored under a duplicate id, and the count does not grow.
  subTopics_->emplace(std::move(id), std::move(t));
  return subTopics_->size();
}

UserView User::View() const {
  UserView v;
  v.UniqueId = uniqueId_;
  {
    std::shared_lock l(mu_);
    v.BusinessUid = businessUid_;
    v.GroupId = groupId_;
    v.Roles = roles_;
    v.Nickname = nickname_;
    if (avatar_) v.Avatar = *avatar_;
    v.OnlineStatus = onlineStatus_;
    v.Ban = ban_;
  }
  // Read outside the lock, so it may be newer than the fields copied above.
  v.LastHeartbeatTime = LastHeartbeatTime();
  return v;
}

}  // namespace kiv::ws
