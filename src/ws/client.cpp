/*
 * Keeps the state of one connection: its identity, request queue, rate limits, cached JSON view
 * and outgoing messages. Identity fields sit behind mu_ with a version that moves on when they are
 * set; the request queue, dialog memo and cached view sit behind rmu_; times and counters are
 * atomics. Requests enter through RunInOrder or RunNowIfIdle and run one at a time, with waiting
 * ones drained in order by posted tasks. Messages go to the write side, and a failed send makes
 * the hub disconnect the connection. A Client must be owned by a shared_ptr, since several methods
 * call shared_from_this.
 */
#include "ws/client.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "protocol/envelope.h"
#include "util/log.h"
#include "util/tasks.h"
#include "ws/hub.h"
#include "ws/user.h"

namespace kiv::ws {

// A host containing a colon is put in brackets to keep the port apart: "a::b" with port 80 gives
// "[a::b]:80". peer_ is built from the members, as the parameters have been moved from, so ipHost_
// and ipPort_ must be declared before it.
Client::Client(std::string ipAddress, std::string ipHost, uint16_t ipPort)
    : ipAddress_(std::move(ipAddress)),
      ipHost_(std::move(ipHost)),
      ipPort_(ipPort),
      connectionTime_(std::chrono::system_clock::now()),
      peer_((ipHost_.find(':') != std::string::npos ? "[" + ipHost_ + "]" : ipHost_) + ":" + std::to_string(ipPort_)) {}

Client::~Client() = default;

// Getters return a copy made under the lock, so the caller's value stays as it was when another
// thread sets the field.
#define KIV_LOCKED_GET(type, name, member) \
  type Client::name() const {              \
    std::lock_guard l(mu_);                \
    return member;                         \
  }
// The version moves on under the same lock as the field; AppendViewJson compares it to learn that
// its cached text is stale. A setter that left it out would keep old values in the JSON.
#define KIV_LOCKED_SET(type, name, member) \
  void Client::name(type v) {              \
    std::lock_guard l(mu_);                \
    member = std::move(v);                 \
    ++viewVersion_;                        \
  }
KIV_LOCKED_GET(std::string, AppId, appId_)
KIV_LOCKED_GET(std::string, GroupId, groupId_)
KIV_LOCKED_GET(std::string, UniqueId, uniqueId_)
KIV_LOCKED_GET(std::string, Nickname, nickname_)
KIV_LOCKED_GET(std::vector<std::string>, Roles, roles_)
KIV_LOCKED_GET(std::string, Token, token_)
KIV_LOCKED_GET(std::shared_ptr<User>, GetUser, user_)
KIV_LOCKED_GET(std::string, ForceDialogId, forceDialogId_)
KIV_LOCKED_GET(std::string, IpLocation, ipLocation_)
KIV_LOCKED_GET(Time, ValidExpiry, validExpiry_)
KIV_LOCKED_GET(std::any, ValidCacheData, validCache_)
KIV_LOCKED_GET(std::string, AuthCode, authCode_)
KIV_LOCKED_SET(std::string, SetGroupId, groupId_)
KIV_LOCKED_SET(std::string, SetNickname, nickname_)
KIV_LOCKED_SET(std::vector<std::string>, SetRoles, roles_)
KIV_LOCKED_SET(std::string, SetForceDialogId, forceDialogId_)
KIV_LOCKED_SET(std::string, SetIpLocation, ipLocation_)
KIV_LOCKED_SET(Time, SetValidExpiry, validExpiry_)
KIV_LOCKED_SET(std::any, SetValidCacheData, validCache_)
KIV_LOCKED_SET(std::string, SetAuthCode, authCode_)
#undef KIV_LOCKED_GET
#undef KIV_LOCKED_SET

bool Client::HasRole(std::string_view role) const {
  std::lock_guard l(mu_);
  for (auto& r : roles_)
    if (r == role) return true;
  return false;
}

// The memo is held weakly, so this connection does not keep it alive; the result is null once its
// other owners are gone.
std::shared_ptr<void> Client::DialogMemo() const {
  std::lock_guard l(rmu_);
  return memo_.lock();
}

void Client::SetDialogMemo(const std::shared_ptr<void>& v) {
  std::lock_guard l(rmu_);
  memo_ = v;
}

// Compares under the lock, which spares the string copy that ForceDialogId() would make.
bool Client::ForceDialogIs(std::string_view dialogId) const {
  std::lock_guard l(mu_);
  return forceDialogId_ == dialogId;
}

bool Client::InGroup(std::string_view groupId) const {
  std::lock_guard l(mu_);
  return groupId_ == groupId;
}

// The whole id must be decimal digits that fit in 64 bits, otherwise the result is 0: "42" gives
// 42, while "", "42a" and "-1" give 0.
uint64_t Client::GetUintUniqueId() const {
  std::string id = UniqueId();
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (ec != std::errc() || p != id.data() + id.size()) return 0;
  return v;
}

std::string Client::GetIp() const { return peer_; }

// The last request time moves only when a slot is granted, so refused requests leave it alone.
bool Client::TakeRequestSlot(Time now) {
  int64_t nowNs = ToNs(now);
  if (!requestGate_.Take(nowNs, kRequestIntervalNs, kRequestBurst)) return false;
  lastRequestNs_.store(nowNs, std::memory_order_relaxed);
  return true;
}

bool Client::TakeUploadSlot(Time now, int64_t perMinute) {
  if (perMinute <= 0) return true;
  // The interval is in nanoseconds: 30 a minute gives one slot per 2 seconds, with 30 passed as
  // the burst.
  return uploadGate_.Take(ToNs(now), 60'000'000'000 / perMinute, perMinute);
}

// Queues the task and posts a drain only when none is active, so the tasks of one connection never
// overlap. requestRunning_ stays set until the queue is found empty under rmu_: a task queued
// before that is picked up by the active run, and one queued after it posts a new drain.
void Client::RunInOrder(std::function<void()> task, const std::function<void(std::function<void()>)>& post) {
  {
    std::lock_guard lk(rmu_);
    requests_.push_back(std::move(task));
    if (requestRunning_) return;
    requestRunning_ = true;
  }
  // `self` keeps the connection alive until the posted task runs, and `post` is captured by copy
  // because the caller's may be gone by then.
  post([self = shared_from_this(), post] { self->DrainRequests(post); });
}

namespace {
// Set while RunNowIfIdle runs a task on this thread: where RunAgainOnPost leaves its answer.
thread_local bool* t_runAgain = nullptr;
}  // namespace

// Called from inside a task: true means RunNowIfIdle is running it on this thread and will queue
// it to run again in a posted drain. Elsewhere it returns false and nothing is deferred.
bool Client::RunAgainOnPost() {
  if (!t_runAgain) return false;
  *t_runAgain = true;
  return true;
}

// Runs the task on the calling thread if nothing of this connection is queued or running.
// Otherwise it returns false and leaves `task` untouched, so the caller can still hand it to
// RunInOrder. A task that called RunAgainOnPost starts over from its beginning in a drain, ahead
// of requests that arrived during the first run.
bool Client::RunNowIfIdle(std::function<void()>& task, const std::function<void(std::function<void()>)>& post) {
  {
    std::lock_guard lk(rmu_);
    if (requestRunning_) return false;
    requestRunning_ = true;
  }
  bool again = false;
  {
    NoWaitScope noWait;
    // The previous pointer is put back afterwards, so a nested run for another connection on this
    // thread answers into its own flag and not into the outer one.
    bool* outer = std::exchange(t_runAgain, &again);
    task();
    t_runAgain = outer;
  }
  {
    std::lock_guard lk(rmu_);
    // Still marked running: nothing of this connection ran meanwhile, so the task keeps its place.
    if (again) requests_.insert(requests_.begin(), std::move(task));
    if (requests_.empty()) {
      requestRunning_ = false;
      return true;
    }
  }
  // RunInOrder posted nothing for tasks that arrived during the run, because the flag was set, so
  // their drain is posted here.
  post([self = shared_from_this(), post] { self->DrainRequests(post); });
  return true;
}

// Swaps out the whole queue and runs it without the lock, so a task may itself call RunInOrder.
// The emptiness check and the clearing of the flag share one lock; apart, a task queued between
// them would wait with no drain to run it.
void Client::DrainRequests(const std::function<void(std::function<void()>)>& post) {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lk(rmu_);
    batch.swap(requests_);
  }
  for (auto& t : batch) t();
  {
    std::lock_guard lk(rmu_);
    if (requests_.empty()) {
      requestRunning_ = false;
      return;
    }
  }
  // More arrived meanwhile: a new task, so one busy connection takes turns with the others.
  post([self = shared_from_this(), post] { self->DrainRequests(post); });
}

void Client::RefuseForRate() {
  static const Bytes refusal =
      ActionBytes(protocol::ActionRequestLimit, protocol::CodeRequestLimit, protocol::MsgRequestLimit);
  SendMsg(refusal);
  // fetch_add returns the count before this refusal, hence the + 1.
  const int n = refusedInRow_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n < kRefusalsBeforePause) return;
  refusedInRow_.store(0, std::memory_order_relaxed);
  auto until = std::chrono::steady_clock::now() + kFloodPause;
  // This is steady-clock time, unlike the request and heartbeat times, so setting the system clock
  // cannot stretch or cut the pause. It must be compared with the same clock.
  pauseUntilNs_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  log::Warn("请求连续被限流，暂停读取", {{"ip", GetIp()}, {"uniqueId", UniqueId()}, {"refused", n},
                                        {"pauseMs", kFloodPause.count()}});
}

void Client::SetLastHeartbeatTime(Time t) { lastHeartbeatNs_.store(ToNs(t), std::memory_order_relaxed); }

// Zero stands for unset. The exchange succeeds only from zero, so a heartbeat recorded in the
// meantime is not overwritten.
void Client::InitHeartbeatIfUnset(Time t) {
  int64_t zero = 0;
  lastHeartbeatNs_.compare_exchange_strong(zero, ToNs(t), std::memory_order_relaxed);
}

void Client::UpdateLastHeartbeatTime() {
  Time now = std::chrono::system_clock::now();
  SetLastHeartbeatTime(now);
  if (auto u = GetUser()) u->SetLastHeartbeatTime(now);
}

ClientView Client::View() const {
  ClientView v;
  std::shared_ptr<User> u;
  {
    std::lock_guard l(mu_);
    u = user_;
    v.AppId = appId_;
    v.GroupId = groupId_;
    v.UniqueId = uniqueId_;
    v.Nickname = nickname_;
    v.ForceDialogId = forceDialogId_;
    v.IpLocation = ipLocation_;
    v.Roles = roles_;
  }
  // The user's view is taken after mu_ is released, so no user lock is ever waited for under it;
  // the copied pointer keeps the user alive.
  if (u) v.User = u->View();
  v.IsLogin = IsLogin();
  v.IpAddress = ipAddress_;
  v.IpHost = ipHost_;
  v.IpPort = ipPort_;
  v.ConnectionTime = connectionTime_;
  v.LastRequestTime = LastRequestTime();
  v.LastHeartbeatTime = LastHeartbeatTime();
  return v;
}

namespace {
// A zero time's text: the layout is made with the three times zero and cut where they stand.
constexpr std::string_view kZeroTime = "\"0001-01-01T00:00:00Z\"";
constexpr std::string_view kUserTimeKey = "\"LastHeartbeatTime\":";
constexpr std::string_view kRequestKey = ",\"lastRequestTime\":";
constexpr std::string_view kHeartbeatKey = ",\"lastHeartbeatTime\":";
}  // namespace

// Writes the view's JSON from a cached text that lacks the three times, which are filled in on
// each call: the user's in the middle, the connection's two at the end. The text is rebuilt when
// the view version, the user or the user's version differs. If `keep` is false a stale or absent
// text is not rebuilt; the view is encoded in full instead.
void Client::AppendViewJson(std::string& out, bool keep) const {
  uint64_t version, userVersion = 0;
  std::shared_ptr<User> u;
  {
    std::lock_guard l(mu_);
    // Versions are read before View() copies the fields. A change in between then leaves newer
    // text under an older version, which the next call rebuilds; the reverse order could keep old
    // text under the new version.
    version = viewVersion_;
    u = user_;
  }
  if (u) userVersion = u->Version();
  const Time requestAt = LastRequestTime(), heartbeatAt = LastHeartbeatTime();
  const Time userHeartbeatAt = u ? u->LastHeartbeatTime() : Time{};
  // Guards viewText_. View() takes mu_ while this lock is held, so rmu_ must not be taken by code
  // already holding mu_.
  std::lock_guard l(rmu_);
  if (!viewText_ || viewText_->version != version || viewText_->user != u.get() ||
      viewText_->userVersion != userVersion) {
    if (!keep) {
      json::EncodeTo(out, View());
      return;
    }
    ClientView v = View();
    v.LastRequestTime = v.LastHeartbeatTime = Time{};
    if (v.User) v.User->LastHeartbeatTime = Time{};
    std::string text = json::Encode(v);
    // The connection's two times are its last fields; the user's is the user object's last field,
    // right before "appId" (strings cannot hold an unescaped quote, so the last match is the field).
    std::string tail = std::string(kRequestKey).append(kZeroTime).append(kHeartbeatKey).append(kZeroTime) + "}";
    std::string userMark = std::string(kUserTimeKey).append(kZeroTime) + "},\"appId\":";
    size_t userAt = std::string::npos;
    bool ok = text.size() > tail.size() && std::string_view(text).ends_with(tail);
    if (ok && v.User) {
      userAt = text.rfind(userMark);
      ok = userAt != std::string::npos;
    }
    if (!ok) {  // not the layout expected: written in full, and not kept
      viewText_.reset();
      json::EncodeTo(out, View());
      return;
    }
    text.resize(text.size() - tail.size());
    if (v.User) {
      // Moves from the key to its value, so that after the erase userAt is the spot where the
      // current time is inserted, just before the user object's closing brace.
      userAt += kUserTimeKey.size();
      text.erase(userAt, kZeroTime.size());
    }
    viewText_ = std::make_unique<ViewText>(ViewText{std::move(text), userAt, version, userVersion, u.get()});
  }
  const ViewText& t = *viewText_;
  const std::string_view text = t.text;
  if (t.userTimeAt == std::string::npos) {
    out.append(text);
  } else {
    out.append(text.substr(0, t.userTimeAt));
    json::EncodeTo(out, userHeartbeatAt);
    out.append(text.substr(t.userTimeAt));
  }
  // The cached text ends before these two fields, and its closing brace was cut off with them, so
  // it is added back last.
  out.append(kRequestKey);
  json::EncodeTo(out, requestAt);
  out.append(kHeartbeatKey);
  json::EncodeTo(out, heartbeatAt);
  out.push_back('}');
}

void Client::Bind(std::string_view uniqueId, std::string_view appId, std::string_view token, Binding kind,
                  std::shared_ptr<User> user) {
  {
    std::lock_guard l(mu_);
    appId_ = appId;
    uniqueId_ = uniqueId;
    token_ = token;
    user_ = std::move(user);
    // isLogin is part of the view too: stored before the version moves on.
    binding_.store(kind, std::memory_order_release);
    // Stored after binding_, so a reader that sees true through an acquire load also sees the kind
    // of binding.
    isLogin_.store(true, std::memory_order_release);
    ++viewVersion_;
  }
}

// ---------------------------------------------------------------- sending

void Client::SendMsg(Bytes bytes) {
  if (!bytes) return;
  Send(std::span<Bytes>(&bytes, 1));
}

void Client::SendMsgs(std::vector<Bytes> messages) {
  std::erase(messages, nullptr);
  if (!messages.empty()) Send(messages);
}

// SendMsg and SendMsgs both end here. Callers get no error back: any result but Ok is logged and
// the hub disconnects this connection.
void Client::Send(std::span<Bytes> messages) {
  if (writes_.Send(messages) == WriteSide::Sent::Ok) return;
  log::Errorf("SendMsg recover error: {}, {}", "send on closed channel", UniqueId());
  Hub().Disconnect(shared_from_this());
}

void Client::CloseSendChan() { writes_.Close(); }
bool Client::SendChanClosed() const { return writes_.Closed(); }
size_t Client::Queued() const { return writes_.Queued(); }

void Client::SendTo(std::string_view uniqueId, Bytes bytes) { Hub().SendToUser(uniqueId, bytes); }
void Client::SendToMine(Bytes bytes) { Hub().SendToUser(UniqueId(), bytes); }
void Client::SendToApp(std::string_view uniqueId, std::string_view appId, Bytes bytes) {
  Hub().SendToUserApp(uniqueId, appId, bytes);
}
void Client::SendToGroup(std::string_view groupId, Bytes bytes) { Hub().SendToGroup(groupId, std::move(bytes)); }
void Client::Broadcast(Bytes bytes) { Hub().Broadcast(bytes); }

// Uses WriteDirect instead of the write side behind SendMsg, and reports a failure to the caller
// without disconnecting.
bool Client::SendToConn(std::string_view bytes) {
  if (!WriteDirect(bytes)) {
    Log("SendToConn: 发送消息失败", "xx");
    return false;
  }
  log::Info("SendToConn: " + GetIp());
  return true;
}

bool Client::IsOnline(std::string_view uniqueId) const { return Hub().IsOnline(uniqueId); }

bool Client::AppIsOnline(std::string_view uniqueId, std::string_view appId) const {
  return Hub().GetAppClient(uniqueId, appId) != nullptr;
}

std::shared_ptr<Client> Client::GetAppConn(std::string_view uniqueId, std::string_view appId) const {
  return Hub().GetAppClient(uniqueId, appId);
}

Status Client::SetAppOnline(std::string_view uniqueId, std::string_view appId, std::string_view token,
                            Binding kind) {
  auto held = Hub().GetAppClient(uniqueId, appId);
  // The connection that already holds this user and app may bind again; only a different holder is
  // refused. ForceSetAppOnline leaves this check out.
  if (held && held.get() != this) return Status::Error("该账号已登录");
  return Hub().AddUserApp(uniqueId, appId, token, shared_from_this(), kind);
}

Status Client::ForceSetAppOnline(std::string_view uniqueId, std::string_view appId, std::string_view token,
                                 Binding kind) {
  return Hub().AddUserApp(uniqueId, appId, token, shared_from_this(), kind);
}

std::atomic<bool>& MessageLogging() {
  static std::atomic<bool> on{true};
  return on;
}

void Client::Log(std::string_view msg, std::string_view mark) const {
  if (!MessageLogging().load(std::memory_order_relaxed)) return;
  // The line is cut at 300 bytes anyway: never format more of a (possibly huge) message than that.
  if (msg.size() > 300) msg = msg.substr(0, 300);
  // Handed over in pieces, copied once into the log's queue: this runs for every frame in both
  // directions. Frames carry passwords and tokens (a login, its reply, the installer's settings):
  // the log's writer thread masks them and cuts the line, which took the masking (about 5 % of
  // the server's CPU at full load) off the I/O and worker threads.
  const auto here = std::source_location::current();
  if (!IsLogin()) {
    log::WriteMasked(log::Level::Info, {peer_, " ", mark, " "}, msg, 300, here);
    return;
  }
  // The ids are copied out (ids are short: a few dozen bytes on the stack) so that the lock is not
  // held while the logger may make the caller wait for room.
  char ids[160];
  size_t n = 0;
  std::string longIds;
  {
    std::lock_guard l(mu_);
    // The 3 counts the brackets and the dash: ids of 157 bytes together just fill the buffer, and
    // 158 go to the heap string. copy() writes no terminator, so n carries the length.
    if (uniqueId_.size() + appId_.size() + 3 <= sizeof ids) {
      ids[n++] = '[';
      n += uniqueId_.copy(ids + n, uniqueId_.size());
      ids[n++] = '-';
      n += appId_.copy(ids + n, appId_.size());
      ids[n++] = ']';
    } else {
      longIds = '[' + uniqueId_ + '-' + appId_ + ']';
    }
  }
  const std::string_view idView = longIds.empty() ? std::string_view(ids, n) : std::string_view(longIds);
  log::WriteMasked(log::Level::Info, {peer_, " ", mark, " ", idView, " "}, msg, 300, here);
}

}  // namespace kiv::ws
