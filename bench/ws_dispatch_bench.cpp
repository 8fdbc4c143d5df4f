// Hot paths of the connection layer without a network: routing a request, reading its arguments,
// queuing and taking a message.
#include <benchmark/benchmark.h>

#include "ws/client.h"
#include "ws/context.h"
#include "ws/dispatcher.h"
#include "ws/action_table.h"

using namespace kiv;

namespace {

// A connection whose writer takes every message at once.
class NullClient : public ws::Client {
 public:
  NullClient() : Client("127.0.0.1", "127.0.0.1", 1) {}
  void CloseConn() override {}
  size_t taken = 0;

 protected:
  // Empties the queue until Next finds nothing more, so messages do not pile up over millions of
  // passes.
  void Kick() override {
    ws::Bytes b;
    while (Writes().Next(b)) ++taken;
  }
  void SenderWaiting() override {}
  // Reports success without writing anything; such messages are not added to taken.
  bool WriteDirect(std::string_view) override { return true; }
};

void BM_DispatchPing(benchmark::State& st) {
  auto c = std::make_shared<NullClient>();
  for (auto _ : st) ws::Dispatch(c, R"({"action":"ping"})");
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DispatchPing);

void BM_DispatchHandler(benchmark::State& st) {
  // The library may call this function several times while it settles the iteration count, so the
  // table is reset before each registration of bench.echo.
  ws::ResetActionsForTest();
  ws::Add({}, "bench.echo", {[](ws::Context& c) { c.Send(c.GetInt("n")); }});
  auto c = std::make_shared<NullClient>();
  auto t = std::chrono::system_clock::now();
  for (auto _ : st) {
    t += std::chrono::milliseconds(1);  // stay clear of the request-rate limit
    // The handler reads only n and sends it back; p and limit are extra arguments in the request.
    // The simulated time t is passed in, so 1,000 passes count as one second however fast they
    // run.
    ws::Dispatch(c, R"({"action":"bench.echo","params":{"p":1,"limit":20,"n":42}})", t);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DispatchHandler);

void BM_ContextReaders(benchmark::State& st) {
  auto c = std::make_shared<NullClient>();
  // One context serves all passes, so its construction is not timed. The dotted names step into
  // nested objects and, with a number, into an array; filter.uid is a quoted number.
  ws::Context ctx(c, "x", R"({"p":3,"limit":500,"keywords":"abc","filter":{"status":[1,2,3],"uid":"77"}})");
  for (auto _ : st) {
    benchmark::DoNotOptimize(ctx.GetPage(100));
    benchmark::DoNotOptimize(ctx.GetId("filter.uid"));
    benchmark::DoNotOptimize(ctx.GetInt("filter.status.2"));
  }
}
BENCHMARK(BM_ContextReaders);

void BM_SendMsgShared(benchmark::State& st) {
  auto c = std::make_shared<NullClient>();
  // Built once and handed to each send, so creating the 200 bytes is not part of the cost.
  auto bytes = ws::MakeBytes(std::string(200, 'x'));
  for (auto _ : st) c->SendMsg(bytes);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SendMsgShared);

}  // namespace

BENCHMARK_MAIN();
