// Key-store throughput: get, set and expire per second on the embedded store and on Redis
// (KIV_TEST_REDIS_ADDR; the Redis cases report an error without it), with 1 and 8 threads, the
// batched expire that the dialog engine uses on every message and the many-key TTL of a sweep.
//   build/release/bench/kv_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "storage/kv/embedded.h"
#include "storage/kv/redis.h"

namespace {

using namespace std::chrono_literals;
using kiv::kv::KeyStore;

constexpr int kKeys = 1024;

std::shared_ptr<KeyStore> Store(bool redis) {
  static auto embedded = kiv::kv::NewEmbeddedStore();
  static std::shared_ptr<KeyStore> remote = [] {
    const char* addr = std::getenv("KIV_TEST_REDIS_ADDR");
    if (!addr || !*addr) return std::shared_ptr<KeyStore>();
    kiv::kv::RedisOptions o;
    o.addr = addr;
    auto r = kiv::kv::NewRedisStore(o);
    return r.ok() ? r.value : nullptr;
  }();
  return redis ? remote : embedded;
}

std::string Key(int i) { return "kvbench:" + std::to_string(i % kKeys); }

bool Prepare(benchmark::State& state, bool redis, std::shared_ptr<KeyStore>& store) {
  store = Store(redis);
  if (!store) {
    state.SkipWithError("KIV_TEST_REDIS_ADDR not set");
    return false;
  }
  if (state.thread_index() == 0) {
    for (int i = 0; i < kKeys; ++i) store->Set(Key(i), "session-id", 600s);
  }
  return true;
}

void BM_Set(benchmark::State& state, bool redis) {
  std::shared_ptr<KeyStore> store;
  if (!Prepare(state, redis, store)) return;
  int i = static_cast<int>(state.thread_index()) * 7919;
  for (auto _ : state) benchmark::DoNotOptimize(store->Set(Key(i++), "session-id", 600s));
  state.SetItemsProcessed(state.iterations());
}

void BM_Get(benchmark::State& state, bool redis) {
  std::shared_ptr<KeyStore> store;
  if (!Prepare(state, redis, store)) return;
  int i = static_cast<int>(state.thread_index()) * 7919;
  for (auto _ : state) benchmark::DoNotOptimize(store->Get(Key(i++)));
  state.SetItemsProcessed(state.iterations());
}

void BM_Expire(benchmark::State& state, bool redis) {
  std::shared_ptr<KeyStore> store;
  if (!Prepare(state, redis, store)) return;
  int i = static_cast<int>(state.thread_index()) * 7919;
  for (auto _ : state) benchmark::DoNotOptimize(store->Expire(Key(i++), 600s));
  state.SetItemsProcessed(state.iterations());
}

// Fire-and-forget expiries, as dialogs extending their sessions on every message. One iteration
// sends a burst and waits for every reply, so the figure is completed expiries per second.
constexpr int kBurst = 64;

void BM_ExpireAsync(benchmark::State& state, bool redis) {
  std::shared_ptr<KeyStore> store;
  if (!Prepare(state, redis, store)) return;
  std::atomic<int64_t> done{0};
  int64_t sent = 0;
  int i = static_cast<int>(state.thread_index()) * 7919;
  for (auto _ : state) {
    for (int b = 0; b < kBurst; ++b) {
      store->ExpireAsync(Key(i++), 600s, [&done](kiv::Result<bool>) { done.fetch_add(1); });
    }
    sent += kBurst;
    while (done.load() < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

// A sweep over many dialogs reading every remaining time in one call.
void BM_TTLMany(benchmark::State& state, bool redis) {
  std::shared_ptr<KeyStore> store;
  if (!Prepare(state, redis, store)) return;
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back(Key(i + static_cast<int>(state.thread_index()) * 100));
  for (auto _ : state) benchmark::DoNotOptimize(store->TTLMany(keys));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

void Register() {
  struct B {
    const char* name;
    void (*fn)(benchmark::State&, bool);
  };
  const B benches[] = {{"Set", BM_Set}, {"Get", BM_Get}, {"Expire", BM_Expire}, {"ExpireAsync", BM_ExpireAsync},
                        {"TTLMany100", BM_TTLMany}};
  for (bool redis : {false, true}) {
    for (auto& b : benches) {
      std::string name = std::string(redis ? "Redis/" : "Embedded/") + b.name;
      benchmark::RegisterBenchmark(name.c_str(), b.fn, redis)->Threads(1)->Threads(8)->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
