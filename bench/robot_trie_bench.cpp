// The robot's keyword match: a whole-text lookup in the trie of a robot's keywords, with 10 and with
// 10,000 keywords (the lookup should cost the same: it walks the text, not the keywords).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "robot/trie.h"

namespace {

// Keywords of 2 to 6 characters, Chinese and Latin mixed, as trigger keywords usually are.
std::vector<std::string> Words(int n) {
  static const char* const kChars[] = {"价", "格", "多", "少", "钱", "退", "款", "发", "货", "快", "递",
                                       "a", "b", "c", "d", "e", "x", "y", "z", "1", "2", "3"};
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> len(2, 6), pick(0, int(std::size(kChars)) - 1);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string w;
    for (int k = len(rng); k > 0; --k) w += kChars[pick(rng)];
    out.push_back(w);
  }
  return out;
}

void BM_KeywordHit(benchmark::State& state) {
  auto words = Words(int(state.range(0)));
  kiv::robot::Trie t;
  for (size_t i = 0; i < words.size(); ++i) t.Insert(words[i], i + 1);
  // The same probe texts for both sizes: the first ten keywords (present in both).
  std::vector<std::string> probes(words.begin(), words.begin() + 10);
  size_t i = 0;
  for (auto _ : state) {
    uint64_t p = 0;
    benchmark::DoNotOptimize(t.Find(probes[i++ % probes.size()], p));
    benchmark::DoNotOptimize(p);
  }
}

// A keyword inside a longer text: the walk goes through the whole keyword, then misses.
void BM_KeywordMiss(benchmark::State& state) {
  auto words = Words(int(state.range(0)));
  kiv::robot::Trie t;
  for (size_t i = 0; i < words.size(); ++i) t.Insert(words[i], i + 1);
  std::vector<std::string> probes;
  for (size_t k = 0; k < 10; ++k) probes.push_back(words[k] + "吗");
  size_t i = 0;
  for (auto _ : state) {
    uint64_t p = 0;
    benchmark::DoNotOptimize(t.Find(probes[i++ % probes.size()], p));
  }
}

// A sentence whose first character starts no keyword.
void BM_SentenceMiss(benchmark::State& state) {
  auto words = Words(int(state.range(0)));
  kiv::robot::Trie t;
  for (size_t i = 0; i < words.size(); ++i) t.Insert(words[i], i + 1);
  const std::string text = "请问这个商品多少钱可以退款吗";
  for (auto _ : state) {
    uint64_t p = 0;
    benchmark::DoNotOptimize(t.Find(text, p));
  }
}

BENCHMARK(BM_KeywordHit)->Arg(10)->Arg(10000);
BENCHMARK(BM_KeywordMiss)->Arg(10)->Arg(10000);
BENCHMARK(BM_SentenceMiss)->Arg(10)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
