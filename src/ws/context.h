#pragma once
// The per-request context: the connection, the action, its arguments and the reply senders.
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/envelope.h"
#include "util/json.h"
#include "util/json_path.h"
#include "util/status.h"
#include "util/validate.h"
#include "ws/client.h"
#include "ws/action_table.h"
#include "ws/hub.h"

namespace kiv::ws {

class Context {
 public:
  static constexpr int8_t kAbortIndex = 63;

  // `solo`: the request holds its connection's solo slot (see Route), given back with the first reply.
  Context(std::shared_ptr<Client> client, std::string action, std::string params,
          const HandlersChain* chain = nullptr, bool solo = false);

  Client& client;
  const std::shared_ptr<Client>& ClientPtr() const { return holder_; }
  const std::string& Action() const { return action_; }
  // The arguments as text: an object's or array's JSON, a string's content, a number's or boolean's text.
  const std::string& Params() const { return params_; }

  // ---- arguments at dotted paths; a missing value reads as empty, 0 or false ----
  jsonpath::Value Value(std::string_view path) const { return Args().Get(path); }
  std::string Get(std::string_view path) const { return Value(path).String(); }
  int64_t GetInt(std::string_view path) const { return Value(path).Int(); }
  bool GetBool(std::string_view path) const { return Value(path).Bool(); }
  uint64_t GetId(std::string_view path) const;
  int64_t GetMinInt(std::string_view path, int64_t least) const;
  int64_t GetRangeInt(std::string_view path, int64_t least, int64_t most) const;
  protocol::Page GetPage(int64_t most, int64_t least = 1) const;
  template <class T>
  Status GetJson(T& record) const {
    return json::Decode(std::string_view(params_), record);
  }
  // Decodes, then checks the record's rules; the first failing rule's message is the error. A record
  // with rules says so with a member `Status Validate() const` (returning that message).
  template <class T>
  Status BindingJson(T& record) const;

  // ---- answers ----
  template <class T>
  void Send(const T& data) {
    Reply(ActionBytes(action_, 0, {}, data));
  }
  void SendOk();
  void SendCode(int code, std::string_view msg);
  // A failure's text, except that a store's own text (Status::Internal) reaches only agents: an
  // unbound or visitor connection is told the system's own words and the detail is logged.
  void SendCode(int code, const Status& st);
  template <class T>
  void SendActionData(std::string_view action, const T& data) {
    Reply(ActionBytes(action, 0, {}, data));
  }
  template <class T>
  void SendTo(std::string_view uniqueId, std::string_view action, const T& data) {
    Hub().SendToUser(uniqueId, ActionBytes(action, 0, {}, data));
  }
  void SendRawTo(std::string_view uniqueId, const protocol::Action& a);

  // ---- chain control ----
  void Next();
  void Abort() { index_ = kAbortIndex; }
  bool IsAborted() const { return index_ >= kAbortIndex; }
  // Runs the chain from its first handler.
  void Run();
  // Whether the solo slot is still held (no reply was sent).
  bool HoldsSolo() const { return solo_; }
  // For a handler that finds it would wait (for a store) while its request runs on the thread that
  // read it (a quick action, see SetInlineRuns): the request stops here, having done nothing, and
  // runs again from the start on the worker pool, in its connection's order. False, with nothing
  // changed, when it already runs where it may wait.
  bool MoveToWorkers();
  bool MovedToWorkers() const { return moved_; }
  // What the request was made of, for running it again (after MoveToWorkers).
  std::string TakeAction() { return std::move(action_); }
  std::string TakeParams() {
    args_.index.reset();
    return std::move(params_);
  }

 private:
  // The solo slot is given back before the reply is queued: a client that asks again as soon as it
  // has the answer must not find the slot still taken.
  void Reply(Bytes bytes) {
    if (solo_) {
      solo_ = false;
      client.EndSolo();
    }
    client.SendMsg(std::move(bytes));
  }

  // The arguments' members, read once on the first lookup (a chat message reads four of them).
  const jsonpath::Object& Args() const {
    if (!args_.index) args_.index.emplace(params_);
    return *args_.index;
  }
  // Points into params_: a copy of the context reads its own copy again.
  struct LazyArgs {
    std::optional<jsonpath::Object> index;
    LazyArgs() = default;
    LazyArgs(const LazyArgs&) {}
    LazyArgs& operator=(const LazyArgs&) {
      index.reset();
      return *this;
    }
  };

  std::shared_ptr<Client> holder_;
  std::string action_, params_;
  mutable LazyArgs args_;
  const HandlersChain* chain_;
  int8_t index_ = 0;
  bool solo_;
  bool moved_ = false;
};

template <class T>
Status Context::BindingJson(T& record) const {
  Status s = GetJson(record);
  if (!s.ok()) return s;
  // Rules listed with KIV_RULES are checked with the Chinese messages; a record may add checks of
  // its own in Validate().
  if constexpr (validate::detail::HasRules<T>) {
    s = validate::Normal().Validate(record);
    if (!s.ok()) return s;
  }
  if constexpr (requires(const T& r) {
                  { r.Validate() } -> std::same_as<Status>;
                }) {
    return record.Validate();
  }
  return Status::Ok();
}

}  // namespace kiv::ws
