/*
 * Clamps a request's numeric arguments, sends its answers and walks its handler chain. Run starts
 * at the first handler, and a handler may call Next to run the rest inside itself. Both loops
 * advance the same index_, so no handler repeats within a run. Aborting sets it to 63, past the
 * end of any shorter chain.
 */
#include "ws/context.h"

#include <algorithm>
#include <limits>

#include "util/log.h"

namespace kiv::ws {

Context::Context(std::shared_ptr<Client> c, std::string action, std::string params, const HandlersChain* chain,
                 bool solo)
    : client(*c), holder_(std::move(c)), action_(std::move(action)), params_(std::move(params)), chain_(chain),
      solo_(solo) {}

uint64_t Context::GetId(std::string_view path) const {
  int64_t v = GetInt(path);
  // A plain cast would wrap: -1 would become the largest uint64_t.
  return v < 0 ? 0 : uint64_t(v);
}

int64_t Context::GetMinInt(std::string_view path, int64_t least) const { return std::max(GetInt(path), least); }

int64_t Context::GetRangeInt(std::string_view path, int64_t least, int64_t most) const {
  int64_t v = GetInt(path);
  if (v < least) return least;
  if (v > most) return most;
  return v;
}

protocol::Page Context::GetPage(int64_t most, int64_t least) const {
  protocol::Page p;
  // Page numbers and limits are ints on the wire record; clamp before narrowing.
  p.P = int(std::min<int64_t>(GetMinInt("p", 1), std::numeric_limits<int>::max()));
  p.Limit = int(GetRangeInt("limit", least, std::min<int64_t>(most, std::numeric_limits<int>::max())));
  p.Count = 0;
  return p;
}

bool Context::MoveToWorkers() {
  // solo_ is tested first because RunAgainOnPost already arranges the second run.
  if (solo_ || !Client::RunAgainOnPost()) return false;
  moved_ = true;
  // This only stops later handlers; the calling handler must still return by itself.
  Abort();
  return true;
}

void Context::SendOk() { Reply(ActionBytes(action_, 0, {})); }

void Context::SendCode(int code, std::string_view msg) { Reply(ActionBytes(action_, code, msg)); }

void Context::SendCode(int code, const Status& st) {
  if (st.internal() && client.BindingKind() != Binding::Agent) {
    log::Error("存储操作失败", {{"action", action_}, {"ip", client.IpAddress()}, {"error", st.message()}});
    return SendCode(code, protocol::MsgServiceUnavailable);
  }
  SendCode(code, std::string_view(st.message()));
}

void Context::SendRawTo(std::string_view uniqueId, const protocol::Action& a) {
  std::string bytes = a.Encode();
  if (!bytes.empty()) Hub().SendToUser(uniqueId, MakeBytes(std::move(bytes)));
}

void Context::Next() {
  if (!chain_) return;
  // index_ still names the calling handler, so step past it first.
  ++index_;
  while (index_ >= 0 && size_t(index_) < chain_->size()) {
    (*chain_)[size_t(index_)](*this);
    ++index_;
  }
}

void Context::Run() {
  if (!chain_ || chain_->empty()) return;
  index_ = 0;
  (*chain_)[0](*this);
  // With three handlers, if the first calls Next, index_ comes back as 3 and this loop ends at
  // once.
  while (index_ >= 0 && size_t(index_) + 1 < chain_->size()) {
    ++index_;
    (*chain_)[size_t(index_)](*this);
  }
}

}  // namespace kiv::ws
