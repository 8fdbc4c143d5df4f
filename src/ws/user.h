#pragma once
// The logical user behind one or more connections (one per application id).
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/types.h"
#include "util/json.h"

namespace kiv::ws {

class Client;
class Topic;

// Picture reference of a user.
struct Resource {
  std::string Cdn, Path, MimeType;
  boost::json::value ExtData;
  std::string Scenes;
  KIV_FIELDS(Resource,
             KIV_FIELD(Cdn, "cdn", kiv::json::OmitEmpty),
             KIV_FIELD(Path, "path", kiv::json::OmitEmpty),
             KIV_FIELD(MimeType, "mimeType", kiv::json::OmitEmpty),
             KIV_FIELD(ExtData, "extData", kiv::json::OmitEmpty),
             KIV_FIELD(Scenes, "scenes"))
};

enum UserOnlineStatus : uint8_t { UserStatusOnline = 0, UserStatusBusy = 1, UserStatusLeaving = 2 };

// The JSON form of a user.
struct UserView {
  std::string UniqueId, BusinessUid, GroupId;
  std::vector<std::string> Roles;
  std::string Nickname;
  std::optional<Resource> Avatar;
  uint8_t OnlineStatus = 0;
  std::optional<Time> Ban;
  Time LastHeartbeatTime;
  KIV_FIELDS(UserView,
             KIV_FIELD(UniqueId, "uniqueId"),
             KIV_FIELD(BusinessUid, "businessUid"),
             KIV_FIELD(GroupId, "groupId"),
             KIV_FIELD(Roles, "roles", kiv::json::OmitEmpty),
             KIV_FIELD(Nickname, "nickname"),
             KIV_FIELD(Avatar, "avatar"),
             KIV_FIELD(OnlineStatus, "onlineStatus"),
             KIV_FIELD(Ban, "ban", kiv::json::OmitEmpty),
             KIV_FIELD(LastHeartbeatTime, "LastHeartbeatTime"))
};

class User {
 public:
  explicit User(std::string uniqueId) : uniqueId_(std::move(uniqueId)) {}

  const std::string& UniqueId() const { return uniqueId_; }

  // Setters also update the same field of every connection of the user.
  void SetNickname(std::string v);
  void SetRoles(std::vector<std::string> v);
  void SetGroupId(std::string v);
  void SetAvatar(std::optional<Resource> v);
  void SetBusinessUid(std::string v);
  void SetOnlineStatus(uint8_t v);

  std::string Nickname() const;
  std::vector<std::string> Roles() const;
  std::string GroupId() const;
  std::string BusinessUid() const;
  std::optional<Resource> Avatar() const;
  uint8_t OnlineStatus() const;
  std::optional<Time> Ban() const;
  void SetBan(std::optional<Time> end);
  Time LastHeartbeatTime() const;
  void SetLastHeartbeatTime(Time t);

  size_t AddAppClient(const std::string& appId, std::shared_ptr<Client> c);  // -> entries
  size_t DeleteAppClient(const std::string& appId);                          // -> entries left
  // Removes the entry only while it is still `c`; -> entries left.
  size_t DeleteAppClientIf(const std::string& appId, const Client* c);
  std::shared_ptr<Client> GetAppClient(std::string_view appId) const;
  bool AppIsLogin(std::string_view appId) const;
  bool AnyIsLogin() const;  // one of its connections is logged in
  std::map<std::string, std::shared_ptr<Client>> AppClients() const;  // snapshot
  std::vector<std::shared_ptr<Client>> Clients() const;                // snapshot

  size_t AddSubTopic(std::shared_ptr<Topic> t);  // -> subscribed topics

  UserView View() const;
  // Moves on with every change of a field View() shows, its heartbeat time excepted.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

  // Whether the hub's user map holds this user (changed under its shard's lock): a connection's own
  // user then is the one the hub would find for its id.
  std::atomic<bool> listed{false};

 private:
  const std::string uniqueId_;
  mutable std::shared_mutex mu_;
  std::string businessUid_, groupId_, nickname_;
  std::vector<std::string> roles_;
  std::unique_ptr<const Resource> avatar_;  // apart: 160 bytes that a visitor never has
  uint8_t onlineStatus_ = UserStatusOnline;
  std::optional<Time> ban_;
  std::atomic<int64_t> lastHeartbeatNs_{0};
  std::atomic<uint64_t> version_{0};
  std::map<std::string, std::shared_ptr<Client>, std::less<>> appClients_;
  // Only agents subscribe to topics; a visitor's user then fits a 320-byte allocation.
  std::unique_ptr<std::map<std::string, std::shared_ptr<Topic>, std::less<>>> subTopics_;
};

}  // namespace kiv::ws
