// Encoding cost of the reply envelopes, measured into a reused buffer as the senders do.
#include <benchmark/benchmark.h>

#include <boost/json/serialize.hpp>

#include "protocol/envelope.h"
#include "util/json.h"

namespace {

namespace json = kiv::json;
using namespace kiv::protocol;

// Sender part nested in Msg. An empty Avatar drops the "avatar" key from the output, while the
// other two keys are written even when empty.
struct SimpleInfo {
  std::string UniqueId;
  std::string Nickname;
  std::string Avatar;
  KIV_FIELDS(SimpleInfo,
             KIV_FIELD(UniqueId, "uniqueId"),
             KIV_FIELD(Nickname, "nickname"),
             KIV_FIELD(Avatar, "avatar", json::OmitEmpty))
};

// A dialog message as the engine pushes it.
struct Msg {
  uint64_t Id = 0;
  std::string DialogId;
  std::string SessionId;
  int Type = 1;
  std::string Content;
  SimpleInfo Sender;
  kiv::Time SendAt;
  std::vector<std::string> Read;
  json::H Ext;
  KIV_FIELDS(Msg,
             KIV_FIELD(Id, "id"),
             KIV_FIELD(DialogId, "dialogId"),
             KIV_FIELD(SessionId, "sessionId"),
             KIV_FIELD(Type, "type"),
             KIV_FIELD(Content, "content"),
             KIV_FIELD(Sender, "sender"),
             KIV_FIELD(SendAt, "sendAt"),
             KIV_FIELD(Read, "read", json::OmitEmpty),
             KIV_FIELD(Ext, "ext", json::OmitEmpty))
};

// Gives the benchmarks here identical input. Both OmitEmpty members of Msg and the sender's Avatar
// are filled, so no key is skipped, and Content mixes multi-byte characters with <, > and & so
// that the encoder's HTML escaping has work to do.
Msg Sample() {
  Msg m;
  m.Id = 123456;
  m.DialogId = "d-8f14e45fceea167a5a36dedd4bea2543";
  m.SessionId = "s-c9f0f895fb98ab9159f51fd0297e236d";
  m.Content = "您好，请问<b>订单</b>什么时候发货？我已经等了三天了 & 还没有消息。";
  m.Sender = {"u-45c48cce2e2d7fbdea1afc51c7c6ad26", "访客1092", "/uploads/avatar/1.png"};
  m.SendAt = kiv::Time(kiv::Duration(1704164645123456789));
  m.Read = {"agent-1", "agent-2"};
  m.Ext = {{"platform", "web"}, {"region", "上海"}};
  return m;
}

void BM_ActionEnvelope(benchmark::State& state) {
  const Msg m = Sample();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so after the first pass the buffer no longer has to
    // grow.
    out.clear();
    AppendAction(out, "dialog.msg", 0, "", m);
    benchmark::DoNotOptimize(out.data());
  }
  // out still holds the last envelope and each pass writes the same one, so its size times the
  // iterations is the total byte count.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_ActionEnvelope);

void BM_RecordReused(benchmark::State& state) {
  const Msg m = Sample();
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::EncodeTo(out, m);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RecordReused);

// Counterpart of BM_RecordReused: the result string is created and freed in each pass, so the gap
// between the two is mostly the cost of allocation.
void BM_RecordFresh(benchmark::State& state) {
  const Msg m = Sample();
  for (auto _ : state) {
    std::string s = json::Encode(m);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_RecordFresh);

void BM_PingReply(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendAction(out, "ping", 0, MsgPong);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PingReply);

void BM_ActionEncodeFresh(benchmark::State& state) {
  const Msg m = Sample();
  for (auto _ : state) {
    // Building the Action, naming it and encoding it all fall inside the timed loop, unlike
    // BM_ActionEnvelope, which appends the same action and message straight to a reused buffer.
    Action a = ActionData(m);
    a.Action = "dialog.msg";
    std::string s = a.Encode();
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_ActionEncodeFresh);

// Yardstick: the same message as a Boost.JSON value through Boost's serializer (no key sorting,
// no HTML escaping).
void BM_BoostSerializeValue(benchmark::State& state) {
  // Converted once, before the loop, so only serialization is timed.
  const boost::json::value v = json::ToValue(Sample());
  for (auto _ : state) {
    std::string s = boost::json::serialize(v);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_BoostSerializeValue);

// Takes the same value tree as BM_BoostSerializeValue through the project's own encoder. It also
// reuses its buffer, so the difference is not purely sorting and escaping.
void BM_EncodeValueSorted(benchmark::State& state) {
  const boost::json::value v = json::ToValue(Sample());
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::EncodeTo(out, v);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeValueSorted);

void BM_DecodeRecord(benchmark::State& state) {
  const std::string text = json::Encode(Sample());
  for (auto _ : state) {
    // A new record per pass keeps earlier contents out of the decode; its construction and
    // destruction are part of the figure.
    Msg m;
    auto st = json::Decode(text, m);
    benchmark::DoNotOptimize(st.ok());
  }
}
BENCHMARK(BM_DecodeRecord);

}  // namespace

BENCHMARK_MAIN();
