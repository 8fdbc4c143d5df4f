// Load tool for the connection layer and its yardstick (ws_relay_bench).
//   ws_load_bench rtt   HOST PORT CONNS SECONDS [RATE] [relay]   ping round trips (closed loop when
//                                                                 RATE is 0, else RATE/s in all)
//   ws_load_bench group HOST PORT CONNS ROUNDS                    group delivery to CONNS connections
//   ws_load_bench idle  HOST PORT CONNS PID                       resident memory per idle connection
// In relay mode every connection's partner echoes its frames back, so one round trip moves two frames.
#include "bench_util.h"
#include "ws_peer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace bench;

// Shared by all connections of a Load, whose callbacks may run on several threads. done counts
// each round trip from the start, whereas lat takes samples only while recording is set; mu guards
// both lat and recording.
struct Stats {
  std::mutex mu;
  std::vector<int64_t> lat;  // ns
  std::atomic<int64_t> done{0};
  bool recording = false;
  void Add(int64_t ns) {
    done.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard l(mu);
    if (recording) lat.push_back(ns);
  }
};

enum class Mode { Ping, Relay, Group };

// One load connection, whose reaction to a message depends on mode. It keeps a reference to the
// Stats inside Load, so it must not outlive that Load.
struct Conn : WsPeer {
  Conn(asio::io_context& io, Mode m, Stats& s) : WsPeer(io), mode(m), stats(s) {
    onMessage = [this](std::string_view msg) { OnMessage(msg); };
  }
  Mode mode;
  Stats& stats;
  // Send times, oldest first. A pong is not matched by any id but paired with the front entry, so
  // replies must arrive in the order of the pings.
  std::deque<int64_t> sentAt;  // pings in flight
  bool closedLoop = true;
  // -1 means nothing received in this round. It is atomic because main resets and reads it while
  // network threads store to it.
  std::atomic<int64_t> groupLatency{-1};

  void OnMessage(std::string_view m) {
    int64_t now = NowNs();
    if (mode == Mode::Ping) {
      if (m.find("pong") == std::string_view::npos) return;
      if (!sentAt.empty()) {
        stats.Add(now - sentAt.front());
        sentAt.pop_front();
      }
      // In a closed loop each pong triggers the next ping, which keeps one ping in flight per
      // connection.
      if (closedLoop) SendPing();
    } else if (mode == Mode::Relay) {
      if (m.empty()) return;
      // A request is 'q' followed by the send time; the partner changes only the first letter. For
      // example, q1000 comes back as r1000 and, read at 1500, gives 500 ns. The sender gets its
      // own stamp back, so a single clock is involved.
      if (m[0] == 'q') {  // the partner's request: echo it back
        std::string r(m);
        r[0] = 'r';
        Queue(std::move(r));
      } else if (m[0] == 'r') {
        stats.Add(now - std::stoll(std::string(m.substr(1))));
        if (closedLoop) SendPing();
      }
    } else {
      auto p = m.find("\"t\":");
      // Skips the four characters of "t": and reads the digits after them. The stamp comes from
      // the server, so it must use the same clock and unit as NowNs.
      if (p != std::string_view::npos) groupLatency = now - std::stoll(std::string(m.substr(p + 4)));
    }
  }
  void SendPing() {
    if (mode == Mode::Ping) {
      // Stamped before queuing, so time spent in the send queue counts as latency.
      sentAt.push_back(NowNs());
      Queue(R"({"action":"ping"})");
    } else {
      Queue("q" + std::to_string(NowNs()));
    }
  }
};

struct Load : PeerPool {
  std::vector<std::shared_ptr<Conn>> conns;
  Stats stats;
  explicit Load(int nthreads) : PeerPool(nthreads) {}

  // Connections that did open are kept even when others failed; false tells the caller that the
  // set is incomplete.
  bool Open(const tcp::endpoint& ep, int n, Mode mode) {
    int failed = 0;
    auto more = PeerPool::Open<Conn>(ep, n, [&] { return std::make_shared<Conn>(Next(), mode, stats); }, &failed);
    conns.insert(conns.end(), more.begin(), more.end());
    return failed == 0;
  }
};

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "see the head of %s for usage\n", __FILE__);
    return 2;
  }
  std::string mode = argv[1];
  tcp::endpoint ep(asio::ip::make_address(argv[2]), uint16_t(std::atoi(argv[3])));
  int n = std::atoi(argv[4]);
  int threads = 8;
  if (const char* t = std::getenv("LOAD_THREADS")) threads = std::atoi(t);
  Load load(threads);

  if (mode == "rtt") {
    int seconds = std::atoi(argv[5]);
    double rate = argc > 6 ? std::atof(argv[6]) : 0;
    bool relay = argc > 7 && std::strcmp(argv[7], "relay") == 0;
    Mode m = relay ? Mode::Relay : Mode::Ping;
    if (!load.Open(ep, n, m)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Has to happen before the first ping: closedLoop starts as true, and at a fixed rate each
    // reply would otherwise send an extra ping on top of the pacer's.
    for (auto& c : load.conns) c->closedLoop = rate <= 0;
    auto warm = std::chrono::seconds(1);
    std::atomic<bool> run{true};
    std::thread pacer;
    if (rate <= 0) {
      for (auto& c : load.conns) c->Post([c] { c->SendPing(); });
    } else {
      pacer = Pace(rate, run, [&](size_t i) {
        // Spreads the paced pings round robin: with 4 connections, i = 10 goes to connection 2.
        auto c = load.conns[i % load.conns.size()];
        c->Post([c] { c->SendPing(); });
      });
    }
    std::this_thread::sleep_for(warm);
    {
      std::lock_guard l(load.stats.mu);
      load.stats.recording = true;
    }
    // done has been counting since before the warm-up, so the rate uses the difference between two
    // readings. With 50,000 and 550,000 over 10 seconds it is 50,000 round trips/s, or 100,000
    // frames/s in relay mode.
    int64_t d0 = load.stats.done;
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    int64_t d1 = load.stats.done;
    // Uses the measured time, since a sleep may last longer than asked.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    {
      std::lock_guard l(load.stats.mu);
      load.stats.recording = false;
    }
    // Must be cleared before the join, because run is the pacer's signal to stop.
    run = false;
    if (pacer.joinable()) pacer.join();
    std::vector<int64_t> lat;
    {
      std::lock_guard l(load.stats.mu);
      // Copied under the lock, as replies may still be arriving.
      lat = load.stats.lat;
    }
    double rtps = double(d1 - d0) / secs;
    std::printf("%s conns=%d rate=%s: %.0f round trips/s (%.0f frames/s through the server), p50 %.3f ms, "
                "p99 %.3f ms\n",
                relay ? "relay" : "ping", n, rate > 0 ? std::to_string(int(rate)).c_str() : "max", rtps,
                relay ? 2 * rtps : rtps, double(Pct(lat, 0.5)) / 1e6, double(Pct(lat, 0.99)) / 1e6);
    // _Exit ends the process without destructors or flushing stdio, so the output must be flushed
    // first. It also avoids shutting down connections that are still busy.
    std::fflush(stdout);
    std::_Exit(0);
  }

  if (mode == "group") {
    int rounds = std::atoi(argv[5]);
    // One connection more than asked for: number 0 only triggers the rounds, and 1 to n join the
    // group.
    if (!load.Open(ep, n + 1, Mode::Group)) return 1;
    for (int i = 1; i <= n; ++i) {
      auto c = load.conns[size_t(i)];
      c->Post([c] { c->Queue(R"({"action":"bench.join"})"); });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto ctl = load.conns[0];
    for (int r = 0; r < rounds; ++r) {
      // Reset before the trigger is sent, or a value from the previous round would count as
      // received.
      for (auto& c : load.conns) c->groupLatency = -1;
      ctl->Post([ctl] { ctl->Queue(R"({"action":"bench.group"})"); });
      // A delivery that takes longer than 1.5 seconds is missing from this round's count.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      std::vector<int64_t> lat;
      for (size_t i = 1; i < load.conns.size(); ++i)
        if (load.conns[i]->groupLatency >= 0) lat.push_back(load.conns[i]->groupLatency);
      int64_t last = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
      std::printf("group round %d: %zu/%d received, p50 %.2f ms, last %.2f ms\n", r, lat.size(), n,
                  double(Pct(lat, 0.5)) / 1e6, double(last) / 1e6);
    }
    std::fflush(stdout);
    std::_Exit(0);
  }

  if (mode == "idle") {
    int pid = std::atoi(argv[5]);
    // Taken before any connection opens, as the baseline. pid names the process being measured;
    // growth from 50,000 to 250,000 KiB with 10,000 connections prints 20.00 KiB each.
    long before = RssKb(pid);
    if (!load.Open(ep, n, Mode::Ping)) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long after = RssKb(pid);
    std::printf("idle conns=%d: RSS %ld KiB -> %ld KiB, %.2f KiB per connection\n", n, before, after,
                double(after - before) / n);
    std::fflush(stdout);
    std::_Exit(0);
  }
  // An unknown mode ends with the same code as missing arguments.
  return 2;
}
