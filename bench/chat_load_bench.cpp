// Load tool for the dialog engine: visitors and agents on real WebSocket connections against a
// Kiv server it starts itself (seeded with agents and one channel).
//   chat_load_bench chat   STORE VISITORS SECONDS [RATE] [AGENTS]   messages visitor -> agent: rate
//                                                                   (AGENTS defaults to one per visitor)
//                                                                   and latency (closed loop when
//                                                                   RATE is 0, else RATE/s in all)
//   chat_load_bench starts STORE N                                  session starts per second
//   chat_load_bench mem    STORE DIALOGS MESSAGES                   resident memory per live dialog
//   chat_load_bench captcha STORE FLOODS SECONDS [PER_MINUTE]       "session.start" latency of another
//                                                                   client while FLOODS connections each
//                                                                   keep 20 "captcha" requests in flight
//                                                                   (PER_MINUTE: limits.captchaPerMinute)
// STORE is "embedded" or "remote" (MariaDB + Redis from KIV_TEST_*). KIV_BENCH_CPUS (e.g. 0-6) pins
// the server with taskset; LOAD_THREADS sets the tool's own threads (default 8); KIV_FRAME_LOG=0 (passed
// on to the server) switches off its per-frame log lines; KIV_BENCH_SERVER runs another kiv executable
// (a build of main, for interleaved A/B runs) under the same load tool. The server's data directory,
// logs included, is removed after a good run; KIV_BENCH_KEEP=1 keeps it (a failed run always does).
// "chat" also reports the server's CPU time over the measured window, in cores and per message: on a
// shared machine that figure moves far less with other work than the message rate does.
// Every visitor message is answered by its agent, whose console has the dialog open ("dialog.switch"):
// it receives each message as "dialog.msg" and "session.update"; the latency is taken at the latter.
#include "bench_util.h"
#include "ws_peer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/server.h"

using namespace bench;

namespace {

struct Stats {
  std::mutex mu;
  std::vector<int64_t> lat;
  std::atomic<int64_t> delivered{0}, answered{0}, started{0}, errors{0};
  std::atomic<bool> recording{false};  // also read on the I/O threads without mu
  void Add(int64_t ns) {
    delivered.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard l(mu);
    if (recording) lat.push_back(ns);
  }
};

// The text of "key":"..." after pos in a JSON message (no escapes in the values we look for).
std::string_view Field(std::string_view m, std::string_view key, size_t from = 0) {
  std::string pat = "\"" + std::string(key) + "\":\"";
  size_t p = m.find(pat, from);
  if (p == std::string_view::npos) return {};
  p += pat.size();
  size_t e = m.find('"', p);
  return e == std::string_view::npos ? std::string_view{} : m.substr(p, e - p);
}

// The envelope's "action" and "code" come first: frames are told apart by their first bytes, not by
// searching the whole frame (a message carries its sender's record of about 1 KB).
std::string_view Head(std::string_view m) { return m.substr(0, 64); }

// The digits of "key":123 after pos.
std::string_view FieldNumber(std::string_view m, std::string_view key) {
  std::string pat = "\"" + std::string(key) + "\":";
  size_t p = m.find(pat);
  if (p == std::string_view::npos) return {};
  p += pat.size();
  size_t e = p;
  while (e < m.size() && m[e] >= '0' && m[e] <= '9') ++e;
  return m.substr(p, e - p);
}

// The server admits one request of a connection per 6 microseconds on average (a burst of 64 passes;
// "sys.requestLimit" beyond), as a console never sends that fast: successive frames of one
// connection leave 10 us apart.
std::shared_ptr<WsPeer> NewPeer(asio::io_context& io) {
  auto p = std::make_shared<WsPeer>(io);
  p->minGapNs = 10'000;
  return p;
}

struct Visitor {
  std::shared_ptr<WsPeer> c;
  std::string id, dialogId, sessionId;
  int64_t seq = 0;
  std::atomic<bool> ready{false};
  std::atomic<int> answers{0};
  void Say(const std::string& text) {
    c->Queue(R"({"action":"dialog.msg","params":{"dialogId":")" + dialogId + R"(","sessionId":")" + sessionId +
             R"(","msg":")" + text + R"("}})");
  }
  void SayNext() { Say("m" + std::to_string(++seq) + ":" + std::to_string(NowNs())); }
};

struct AgentConn {
  std::shared_ptr<WsPeer> c;
  std::string uid;
  std::map<std::string, std::string> sessions;  // dialog id -> session id (strand only)
  std::map<std::string, std::string> lastAnswered;  // dialog id -> number of its last message answered
  int switching = 0;               // "dialog.switch" requests without their reply yet
  std::vector<std::string> held;   // answers waiting for those replies
  std::atomic<bool> loggedIn{false};
  std::atomic<int> dialogs{0};
};

struct Load : PeerPool {
  Stats stats;
  tcp::endpoint ep;
  explicit Load(int n) : PeerPool(n) {}
  std::vector<std::shared_ptr<WsPeer>> Open(int n) {
    return PeerPool::Open<WsPeer>(ep, n, [this] { return NewPeer(io); });
  }
};

bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

// One "session.start" at a time from fresh connections, every `gap`, for `seconds`: the latencies.
std::vector<int64_t> ProbeStarts(Load& load, const std::string& sid, int seconds, std::chrono::milliseconds gap,
                                 const char* tag) {
  struct Probe {
    std::shared_ptr<WsPeer> c;
    std::atomic<int64_t> sent{0}, lat{-1};
  };
  const int count = int(std::chrono::seconds(seconds) / gap);
  auto sockets = load.Open(count);
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < count; ++i) {
    auto p = std::make_unique<Probe>();
    p->c = sockets[size_t(i)];
    Probe* pp = p.get();
    pp->c->onMessage = [pp](std::string_view m) {
      if (Head(m).find("\"action\":\"session.start\"") != std::string_view::npos) pp->lat = NowNs() - pp->sent;
    };
    probes.push_back(std::move(p));
  }
  std::vector<int64_t> lat;
  for (int i = 0; i < count; ++i) {
    Probe* pp = probes[size_t(i)].get();
    pp->sent = NowNs();
    pp->c->Send(R"({"action":"session.start","params":{"sid":")" + sid + R"(","visitorId":"probe)" + tag +
                std::to_string(::getpid()) + "x" + std::to_string(i) + R"("}})");
    std::this_thread::sleep_for(gap);
  }
  WaitUntil([&] { return std::all_of(probes.begin(), probes.end(), [](auto& p) { return p->lat >= 0; }); },
            std::chrono::seconds(30));
  int missing = 0;
  for (auto& p : probes) {
    if (p->lat >= 0) lat.push_back(p->lat);
    else ++missing;
  }
  if (missing) std::printf("  %d of %d session starts unanswered\n", missing, count);
  return lat;
}

// `floods` unbound connections each keep 20 "captcha" requests in flight (a refused or answered one
// is sent again at once) while another client starts sessions; its latency is compared with a quiet
// server's.
void CaptchaFlood(Load& load, const std::string& sid, int floods, int seconds) {
  using std::chrono::milliseconds;
  auto quiet = ProbeStarts(load, sid, seconds, milliseconds(20), "q");
  std::printf("session.start, no flood:      %zu starts, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", quiet.size(),
              double(Pct(quiet, 0.5)) / 1e6, double(Pct(quiet, 0.99)) / 1e6, double(Pct(quiet, 1.0)) / 1e6);
  std::fflush(stdout);
  std::atomic<int64_t> drawn{0}, refused{0};
  std::atomic<bool> flooding{true};
  auto peers = load.Open(floods);
  for (auto& f : peers) {
    WsPeer* fp = f.get();
    fp->onMessage = [fp, &drawn, &refused, &flooding](std::string_view m) {
      if (Head(m).find("\"action\":\"captcha\"") != std::string_view::npos) drawn++;
      else if (Head(m).find("\"action\":\"sys.requestLimit\"") != std::string_view::npos) refused++;
      else return;
      if (flooding) fp->Queue(R"({"action":"captcha"})");
    };
    for (int k = 0; k < 20; ++k) fp->Send(R"({"action":"captcha"})");
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int64_t d0 = drawn, r0 = refused;
  auto t0 = Clock::now();
  auto busy = ProbeStarts(load, sid, seconds, milliseconds(20), "f");
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  int64_t d1 = drawn, r1 = refused;
  flooding = false;
  std::printf("session.start, %d floods:     %zu starts, p50 %.3f ms, p99 %.3f ms, max %.3f ms; captchas drawn "
              "%.1f/s, refused %.0f/s\n",
              floods, busy.size(), double(Pct(busy, 0.5)) / 1e6, double(Pct(busy, 0.99)) / 1e6,
              double(Pct(busy, 1.0)) / 1e6, double(d1 - d0) / secs, double(r1 - r0) / secs);
  std::fflush(stdout);
}

// Ends the run: the server is killed and its data directory (logs of hundreds of MB) removed, unless
// the run failed or KIV_BENCH_KEEP is set, so that it can be looked at.
[[noreturn]] void Finish(kiv::chat::Server& server, const std::string& dir, int code) {
  server.Kill();
  if (code == 0 && std::getenv("KIV_BENCH_KEEP") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  } else {
    std::fprintf(stderr, "data directory kept: %s\n", dir.c_str());
  }
  std::fflush(stdout);
  std::_Exit(code);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "see the head of %s for usage\n", __FILE__);
    return 2;
  }
  std::string mode = argv[1];
  bool remote = std::string(argv[2]) == "remote";
  int n = std::atoi(argv[3]);
  int threads = 8;
  if (const char* t = std::getenv("LOAD_THREADS")) threads = std::atoi(t);

  kiv::chat::Options o;
  if (remote) {
    bool ok = false;
    o.backend = kiv::chat::Backend::FromEnv(ok);
    if (!ok) {
      std::fprintf(stderr, "remote needs KIV_TEST_MYSQL_* and KIV_TEST_REDIS_ADDR\n");
      return 2;
    }
  }
  // One dialog per agent by default: the server refuses a connection's second request within 6 us,
  // so an agent answering many dialogs at full speed would see its answers refused.
  o.maxReceptionCount = 100;
  o.guardInterval = "5s";
  o.cachePrefix = "kivb" + std::to_string(::getpid());
  o.quiet = std::getenv("CHAT_SERVER_LOG") == nullptr;
  o.isTest = false;  // production: no trace of every frame
  if (const char* cpus = std::getenv("KIV_BENCH_CPUS")) o.wrapper = {"taskset", "-c", cpus};
  if (const char* bin = std::getenv("KIV_BENCH_SERVER")) o.binary = bin;
  if (mode == "captcha" && argc > 5) o.limits = std::string("  captchaPerMinute: ") + argv[5] + "\n";
  int agentsWanted = mode == "chat" && argc > 6 ? std::atoi(argv[6]) : mode == "captcha" ? 4 : n;
  if (agentsWanted >= n) o.maxReceptionCount = 1;
  std::string dir = (std::filesystem::temp_directory_path() / ("kiv-chatload-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  kiv::chat::Server server(dir, o);
  auto agents = server.SeedAgents(agentsWanted);
  std::string sid = server.SeedChannel({});
  if (!server.Start()) {
    std::fprintf(stderr, "server did not start (see %s)\n", dir.c_str());
    return 1;
  }
  Load load(threads);
  load.ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(server.port()));
  Stats& stats = load.stats;

  // Agents: log in, keep the session ids of their dialogs, answer every visitor message.
  std::vector<std::unique_ptr<AgentConn>> agentConns;
  auto agentSockets = load.Open(int(agents.size()));
  for (size_t i = 0; i < agents.size(); ++i) {
    auto a = std::make_unique<AgentConn>();
    a->c = agentSockets[i];
    a->uid = std::to_string(agents[i].uid);
    AgentConn* ap = a.get();
    static const bool trace = std::getenv("CHAT_TRACE") != nullptr;
    a->c->onMessage = [ap, &stats](std::string_view m) {
      if (trace) std::fprintf(stderr, "agent %s <- %.*s\n", ap->uid.c_str(), int(std::min<size_t>(m.size(), 300)), m.data());
      if (Head(m).find("\"action\":\"session.update\"") != std::string_view::npos) {
        std::string_view content = Field(m, "content");
        if (content.empty() || content[0] != 'm') return;
        // Opening the dialog sends one more update of the same last message: answer each message once.
        std::string msgId(FieldNumber(m, "msgId"));
        std::string& answered = ap->lastAnswered[std::string(Field(m, "dialogId"))];
        if (msgId == answered) return;
        answered = msgId;
        size_t colon = content.find(':');
        int64_t sent = std::stoll(std::string(content.substr(colon + 1)));
        stats.Add(NowNs() - sent);
        std::string dialogId(Field(m, "dialogId"));
        auto it = ap->sessions.find(dialogId);
        if (it == ap->sessions.end()) return;
        std::string answer = R"({"action":"dialog.msg","params":{"dialogId":")" + dialogId + R"(","sessionId":")" +
                             it->second + R"(","msg":"r)" + std::string(content.substr(1, colon - 1)) + R"("}})";
        // Not right behind an unanswered "dialog.switch": the two frames could reach the server
        // within its per-connection request limit.
        if (ap->switching > 0) ap->held.push_back(std::move(answer));
        else ap->c->Queue(std::move(answer));
        stats.answered.fetch_add(1, std::memory_order_relaxed);
      } else if (Head(m).find("\"action\":\"dialog.switch\"") != std::string_view::npos) {
        if (--ap->switching == 0) {
          for (auto& a : ap->held) ap->c->Queue(std::move(a));
          ap->held.clear();
        }
      } else if (Head(m).find("\"action\":\"session.new\"") != std::string_view::npos) {
        std::string dialogId(Field(m, "dialogId")), sessionId(Field(m, "sessionId"));
        ap->sessions[dialogId] = sessionId;
        ap->dialogs++;
        // The console opens its dialog, as an agent does: from now on it also receives every message
        // of the dialog as "dialog.msg", besides "session.update".
        ap->switching++;
        ap->c->Queue(R"({"action":"dialog.switch","params":{"dialogId":")" + dialogId + R"(","sessionId":")" +
                     sessionId + R"("}})");
      } else if (Head(m).find("\"code\":1012") != std::string_view::npos) {
        stats.errors++;
      } else if (Head(m).find("\"action\":\"login\"") != std::string_view::npos) {
        if (Head(m).find("\"code\":0") != std::string_view::npos) ap->loggedIn = true;
      }
    };
    a->c->Send(R"({"action":"login","params":{"token":")" + agents[i].token + R"("}})");
    agentConns.push_back(std::move(a));
  }
  if (!WaitUntil([&] {
        return std::all_of(agentConns.begin(), agentConns.end(), [](auto& a) { return a->loggedIn.load(); });
      }, std::chrono::seconds(20))) {
    std::fprintf(stderr, "agents did not log in\n");
    Finish(server, dir, 1);
  }
  std::printf("server pid %d, %zu agents, store %s, cores %u\n", server.pid(), agents.size(),
              remote ? "MariaDB+Redis" : "embedded", std::thread::hardware_concurrency());
  std::fflush(stdout);

  if (mode == "captcha") {
    int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
    CaptchaFlood(load, sid, n, seconds);
    Finish(server, dir, 0);
  }

  long rssBase = RssKb(server.pid());
  auto sockets = load.Open(n);
  long rssConns = RssKb(server.pid());
  std::vector<std::unique_ptr<Visitor>> visitors;
  std::atomic<bool> closedLoop{true};  // read by the visitors' handlers
  for (int i = 0; i < n; ++i) {
    auto v = std::make_unique<Visitor>();
    v->c = sockets[size_t(i)];
    v->id = "benchVisitor" + std::to_string(::getpid()) + "x" + std::to_string(i);
    Visitor* vp = v.get();
    vp->c->onMessage = [vp, &stats, &closedLoop](std::string_view m) {
      static const bool trace = std::getenv("CHAT_TRACE") != nullptr;
      if (trace) std::fprintf(stderr, "visitor %s <- %.*s\n", vp->id.c_str(), int(std::min<size_t>(m.size(), 300)), m.data());
      if (Head(m).find("\"action\":\"dialog.msg\"") != std::string_view::npos) {
        if (m.find("\"content\":\"r") != std::string_view::npos) {
          vp->answers++;
          if (closedLoop && stats.recording) vp->SayNext();
        }
      } else if (Head(m).find("\"action\":\"session.start\"") != std::string_view::npos) {
        vp->dialogId = std::string(Field(m, "dialogId"));
        vp->sessionId = std::string(Field(m, "sessionId"));
        if (vp->sessionId.empty()) stats.errors++;
        vp->ready = true;
        stats.started++;
      } else if (Head(m).find("\"code\":4") != std::string_view::npos || Head(m).find("\"code\":1,") != std::string_view::npos) {
        stats.errors++;
      }
    };
    visitors.push_back(std::move(v));
  }
  auto t0 = Clock::now();
  for (auto& v : visitors) {
    Visitor* vp = v.get();
    vp->c->Send(R"({"action":"session.start","params":{"sid":")" + sid + R"(","visitorId":")" + vp->id + R"("}})");
  }
  if (!WaitUntil([&] { return stats.started.load() == n; }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "only %lld of %d sessions started\n", (long long)stats.started.load(), n);
    Finish(server, dir, 1);
  }
  double startSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (mode == "starts") {
    std::printf("session starts: %d in %.3f s = %.0f starts/s\n", n, startSecs, n / startSecs);
    std::fflush(stdout);
    Finish(server, dir, 0);
  }

  // First messages: assignment, then the agents' first answers take the dialogs.
  for (auto& v : visitors) {
    Visitor* vp = v.get();
    vp->c->Post([vp] { vp->SayNext(); });
  }
  if (!WaitUntil([&] {
        return std::all_of(visitors.begin(), visitors.end(), [](auto& v) { return v->answers.load() >= 1; });
      }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "not every dialog was answered (%lld delivered, %lld answered)\n",
                 (long long)stats.delivered.load(), (long long)stats.answered.load());
    Finish(server, dir, 1);
  }

  if (mode == "mem") {
    int msgs = argc > 4 ? std::atoi(argv[4]) : 50;
    // Each round: one visitor message and its answer (two transcript entries).
    for (int r = 1; r < msgs / 2; ++r) {
      int want = r + 1;
      for (auto& v : visitors) {
        Visitor* vp = v.get();
        vp->c->Post([vp] { vp->SayNext(); });
      }
      WaitUntil([&] {
        return std::all_of(visitors.begin(), visitors.end(), [&](auto& v) { return v->answers.load() >= want; });
      }, std::chrono::seconds(60));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long rss = RssKb(server.pid());
    std::printf("memory: %d dialogs with about %d transcript messages each: RSS %ld KiB (agents only) -> %ld "
                "KiB (+ %d connections) -> %ld KiB; %.1f KiB per live dialog (its connection excluded), %.1f KiB "
                "with it\n",
                n, msgs, rssBase, rssConns, n, rss, double(rss - rssConns) / n, double(rss - rssBase) / n);
    std::fflush(stdout);
    Finish(server, dir, 0);
  }

  // Measurement.
  int seconds = std::atoi(argv[4]);
  double rate = argc > 5 ? std::atof(argv[5]) : 0;
  closedLoop = rate <= 0;
  std::atomic<bool> run{true};
  {
    std::lock_guard l(stats.mu);
    stats.recording = true;
  }
  std::thread pacer;
  if (closedLoop) {
    // One message in flight per visitor: its next one leaves when the answer arrives.
    for (auto& v : visitors) {
      Visitor* vp = v.get();
      vp->c->Post([vp] { vp->SayNext(); });
    }
  } else {
    pacer = Pace(rate, run, [&](size_t i) {
      Visitor* vp = visitors[i % visitors.size()].get();
      vp->c->Post([vp] { vp->SayNext(); });
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    std::lock_guard l(stats.mu);
    stats.lat.clear();
  }
  int64_t d0 = stats.delivered;
  double cpu0 = CpuSeconds(server.pid());
  auto m0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  int64_t d1 = stats.delivered;
  double cpu1 = CpuSeconds(server.pid());
  double secs = std::chrono::duration<double>(Clock::now() - m0).count();
  std::vector<int64_t> lat;
  {
    std::lock_guard l(stats.mu);
    stats.recording = false;
    lat = stats.lat;
  }
  run = false;
  if (pacer.joinable()) pacer.join();
  std::printf("chat visitors=%d agents=%zu rate=%s: %.0f msg/s visitor->agent, p50 %.3f ms, p99 %.3f ms, "
              "errors %lld; session starts %.0f/s; server CPU %.2f cores, %.1f us per message\n",
              n, agents.size(), rate > 0 ? std::to_string(int(rate)).c_str() : "max", double(d1 - d0) / secs,
              double(Pct(lat, 0.5)) / 1e6, double(Pct(lat, 0.99)) / 1e6, (long long)stats.errors.load(),
              n / startSecs, (cpu1 - cpu0) / secs, d1 > d0 ? (cpu1 - cpu0) * 1e6 / double(d1 - d0) : 0.0);
  std::fflush(stdout);
  Finish(server, dir, 0);
}
