// Load tool for the dialog engine: visitors and agents on real WebSocket connections against a
// Kiv server it starts itself (seeded with agents and one channel).
//   chat_load_bench chat   STORE VISITORS SECONDS [RATE] [AGENTS]   messages visitor -> agent: rate
//                                                                   (AGENTS defaults to one per visitor)
//                                                                   and latency (closed loop when
//                                                                   RATE is 0, else RATE/s in all)
//   chat_load_bench starts STORE N                                  session starts per second, server
//                                                                   CPU per start
//   chat_load_bench assign STORE VISITORS [AGENTS]                  assignment: VISITORS "session.start"
//                                                                   at once against AGENTS (default 100)
//                                                                   logged-in agents, each visitor
//                                                                   writing once its start is answered;
//                                                                   time to the agent's "session.new"
//                                                                   (p50/p99), assignments per second,
//                                                                   server CPU per assignment
//   chat_load_bench mem    STORE DIALOGS MESSAGES [AGENTS]          resident memory per connected visitor:
//                                                                   with its live, empty dialog (after
//                                                                   "session.start"), then with MESSAGES
//                                                                   transcript messages (AGENTS defaults
//                                                                   to one per visitor, at most 1,000)
//   chat_load_bench captcha STORE FLOODS SECONDS [PER_MINUTE]       "session.start" latency of another
//                                                                   client while FLOODS connections each
//                                                                   keep 20 "captcha" requests in flight
//                                                                   (PER_MINUTE: limits.captchaPerMinute)
//   chat_load_bench soak   own VISITORS SECONDS [GAP_MS] [ROUNDS] [AGENTS]
//                                                                   VISITORS dialogs at once on a MariaDB
//                                                                   and a Redis of its own, each stopped
//                                                                   for 20 s once, captcha floods late in
//                                                                   the run; see bench/README.md
//   chat_load_bench robot  STORE VISITORS SECONDS [RATE]           messages visitor -> robot answer:
//                                                                   rate and latency, no agents; each
//                                                                   visitor alternates a keyword of two
//                                                                   scripts and an option of its greeting
//                                                                   (ROBOT_KEYWORDS per script, default 10)
// CHAT_ROBOT=1 puts that robot on the channel of the chat mode too (agents still answer every message).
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

#include <boost/json.hpp>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chat/server.h"
#include "model/robots/robots.h"
#include "storage/sql/query.h"
#include "storage/sql/holder.h"
#include "support/own_services.h"
#include "tables/records.h"
#include "util/fd_limit.h"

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
  // The assign mode: when its "session.start" left, when its first message left (the start's reply
  // came), when its agent's "session.new" arrived.
  std::atomic<int64_t> startAt{0}, msgAt{0}, newAt{0};
  void Say(const std::string& text) {
    c->Queue(R"({"action":"dialog.msg","params":{"dialogId":")" + dialogId + R"(","sessionId":")" + sessionId +
             R"(","msg":")" + text + R"("}})");
  }
  void SayNext() { Say("m" + std::to_string(++seq) + ":" + std::to_string(NowNs())); }

  // Robot dialogs (strand only): a keyword of script A, option x of the greeting, a keyword of script
  // B, option y, and again; each one answered, none the same as the one before.
  std::deque<int64_t> sentAt;
  std::atomic<bool> greeted{false};
  void Event(const std::string& key) {
    c->Queue(R"({"action":"dialog.event","params":{"dialogId":")" + dialogId + R"(","sessionId":")" + sessionId +
             R"(","event":")" + key + R"("}})");
  }
  void RobotNext(int keywords) {
    sentAt.push_back(NowNs());
    int64_t step = seq++;
    int word = int((uint64_t(step) * 7919 + std::hash<std::string>{}(id)) % uint64_t(keywords));
    switch (step % 4) {
      case 0: Say("kwA" + std::to_string(word)); break;
      case 1: Event("kiv:visible/root/x"); break;
      case 2: Say("kwB" + std::to_string(word)); break;
      default: Event("kiv:visible/root/y"); break;
    }
  }
};

// The robot material of the robot mode: a greeting with two options on "kiv:visible", and two
// keyword scripts of `keywords` keywords each, for one robot serving the channel.
bool SeedRobot(const std::string& sid, int keywords) {
  namespace mr = kiv::model::robots;
  kiv::tables::Channels ch;
  if (!kiv::sql::DB().Table("channels").Where("sid = ?", sid).First(ch).ok()) return false;
  auto event = [](const std::string& key, const std::string& words, kiv::tables::EventType type) {
    kiv::tables::Events e;
    e.Event = key;
    e.EventName = key;
    e.EventType = type;
    e.TriggerKeywords = words;
    return mr::SaveEvent(e).ok() ? e.EventId : 0u;
  };
  auto script = [](uint32_t eventId, const std::string& data) {
    kiv::tables::Scripts s;
    s.BindEventId = eventId;
    s.Data.text = data;
    return mr::Update(s).ok() ? s.ScriptId : 0u;
  };
  std::string a, b;
  for (int i = 0; i < keywords; ++i) {
    a += (i ? " kwA" : "kwA") + std::to_string(i);
    b += (i ? " kwB" : "kwB") + std::to_string(i);
  }
  uint32_t greet = script(event("kiv:visible", "", kiv::tables::EventTypeSys),
                          R"({"key":"root","msg":"greet","options":[{"key":"x","msg":"optX","options":[]},)"
                          R"({"key":"y","msg":"optY","options":[]}]})");
  uint32_t sa = script(event("kwA", a, kiv::tables::EventTypeUser), R"({"key":"root","msg":"ansA","options":[]})");
  uint32_t sb = script(event("kwB", b, kiv::tables::EventTypeUser), R"({"key":"root","msg":"ansB","options":[]})");
  mr::RobotInfo r;
  r.Nickname = "bench";
  r.ChannelIds = std::to_string(ch.ChannelId);
  r.Scripts = std::to_string(greet) + "," + std::to_string(sa) + "," + std::to_string(sb);
  return greet && sa && sb && mr::SaveRobot(r).ok();
}

struct AgentConn {
  std::shared_ptr<WsPeer> c;
  std::string uid;
  std::map<std::string, std::string> sessions;  // dialog id -> session id (strand only)
  std::map<std::string, std::string> lastAnswered;  // dialog id -> number of its last message answered
  int switching = 0;               // "dialog.switch" requests without their reply yet
  std::vector<std::string> held;   // answers waiting for those replies
  std::atomic<bool> loggedIn{false};
  std::atomic<int> dialogs{0};
  // The assign mode: told of each "session.new" (the dialog id), which it then leaves unopened.
  std::function<void(std::string_view dialogId)> onAssigned;
  // Soak: the agent closes a dialog once its visitor's last message (ending in ":end") arrived.
  bool closeAfter = false;
  std::set<std::string> closed;          // dialogs it asked to close (strand only)
  std::deque<std::string> closeReplies;  // dialog ids of "dialog.close" requests without a reply
  std::vector<std::string> closeRetry;   // refused closes, sent again later
  std::vector<std::string> closeHeld;    // closes waiting for "dialog.switch" replies, as answers do
  std::atomic<int64_t> unexpectedClose{0}, answersRefused{0}, closesRefused{0};
  void CloseDialog(const std::string& dialogId) {
    auto it = sessions.find(dialogId);
    if (it == sessions.end()) return;
    closeReplies.push_back(dialogId);
    c->Queue(R"({"action":"dialog.close","params":{"dialogId":")" + dialogId + R"(","sessionId":")" + it->second +
             R"("}})");
  }
};

struct Load : PeerPool {
  Stats stats;
  tcp::endpoint ep;
  explicit Load(int n) : PeerPool(n) {}
  std::vector<std::shared_ptr<WsPeer>> Open(int n) {
    return PeerPool::Open<WsPeer>(ep, n, [this] { return NewPeer(Next()); });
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
  std::vector<std::shared_ptr<Probe>> probes;  // each held by its handler until its connection ends
  for (int i = 0; i < count; ++i) {
    auto p = std::make_shared<Probe>();
    p->c = sockets[size_t(i)];
    Probe* pp = p.get();
    pp->c->onMessage = [pp, p](std::string_view m) {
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
  for (auto& p : probes) p->c->Close();  // their dialogs are no part of the run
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
  // Shared with the floods' handlers, which may still run after this returns.
  struct Flood {
    std::atomic<int64_t> drawn{0}, refused{0}, reconnects{0};
    std::atomic<bool> flooding{true};
  };
  struct Slot {
    std::shared_ptr<WsPeer> c;
    std::shared_ptr<std::atomic<bool>> closed;
  };
  auto fl = std::make_shared<Flood>();
  auto start = [&](std::shared_ptr<WsPeer> f) {
    WsPeer* fp = f.get();
    auto closed = std::make_shared<std::atomic<bool>>(false);
    fp->onMessage = [fp, fl](std::string_view m) {
      if (Head(m).find("\"action\":\"captcha\"") != std::string_view::npos) fl->drawn++;
      else if (Head(m).find("\"action\":\"sys.requestLimit\"") != std::string_view::npos) fl->refused++;
      else return;
      if (fl->flooding) fp->Queue(R"({"action":"captcha"})");
    };
    fp->onClose = [closed] { *closed = true; };
    for (int k = 0; k < 20; ++k) fp->Send(R"({"action":"captcha"})");
    return Slot{std::move(f), std::move(closed)};
  };
  std::vector<Slot> slots;
  for (auto& f : load.Open(floods)) slots.push_back(start(f));
  // A flood the server closes comes back at once on a new connection, as an attacker's would.
  std::thread reopen([&] {
    while (fl->flooding) {
      for (auto& s : slots) {
        if (!*s.closed) continue;
        auto fresh = load.Open(1);
        if (fresh.empty()) continue;
        s = start(fresh[0]);
        fl->reconnects++;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int64_t d0 = fl->drawn, r0 = fl->refused, c0 = fl->reconnects;
  auto t0 = Clock::now();
  auto busy = ProbeStarts(load, sid, seconds, milliseconds(20), "f");
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  int64_t d1 = fl->drawn, r1 = fl->refused, c1 = fl->reconnects;
  fl->flooding = false;
  reopen.join();
  for (auto& s : slots) s.c->Close();
  std::printf("session.start, %d floods:     %zu starts, p50 %.3f ms, p99 %.3f ms, max %.3f ms; captchas drawn "
              "%.1f/s, refused %.0f/s, floods reconnected %.0f/s\n",
              floods, busy.size(), double(Pct(busy, 0.5)) / 1e6, double(Pct(busy, 0.99)) / 1e6,
              double(Pct(busy, 1.0)) / 1e6, double(d1 - d0) / secs, double(r1 - r0) / secs, double(c1 - c0) / secs);
  std::fflush(stdout);
}

// ---- soak ------------------------------------------------------------------------------------

// One visitor of the soak: a dialog of `rounds` messages, each answered by its agent, which then
// closes it; a new visitor takes its place at once. Everything that came back confirmed (its own
// messages echoed, its agent's answers) must be in the stored transcript at the end.
struct SoakVisitor {
  std::shared_ptr<WsPeer> c;
  std::string id, dialogId, sessionId;  // the ids are written on the strand before `ready`
  int64_t seq = 0;                      // strand only
  int64_t rounds = 0, gapNs = 0;
  std::atomic<int64_t> nextAt{0};       // when the next message leaves; 0: none planned
  std::atomic<int64_t> retryStartAt{0};
  std::atomic<bool> ready{false}, done{false}, replaced{false}, ended{false}, lost{false};
  std::mutex mu;
  std::vector<std::string> confirmed;
};

struct SoakCounts {
  std::atomic<int64_t> refused{0}, unexpectedEnd{0}, unexpectedClose{0}, startsRefused{0}, sent{0};
};

int64_t Jitter(int64_t gapNs) {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return gapNs / 2 + int64_t(rng() % uint64_t(std::max<int64_t>(gapNs, 1)));
}

void SoakSay(SoakVisitor* v, SoakCounts* counts) {
  v->c->Post([v, counts] {
    if (v->done) return;
    ++v->seq;
    counts->sent++;
    v->c->Queue(R"({"action":"dialog.msg","params":{"dialogId":")" + v->dialogId + R"(","sessionId":")" +
                v->sessionId + R"(","msg":"m)" + std::to_string(v->seq) + ":" + std::to_string(NowNs()) +
                (v->seq >= v->rounds ? ":end" : "") + R"("}})");
  });
}

void SoakStart(SoakVisitor* v, const std::string& sid) {
  v->c->Send(R"({"action":"session.start","params":{"sid":")" + sid + R"(","visitorId":")" + v->id + R"("}})");
}

std::unique_ptr<SoakVisitor> NewSoakVisitor(std::shared_ptr<WsPeer> c, std::string id, int64_t rounds, int64_t gapNs,
                                            SoakCounts* counts) {
  auto v = std::make_unique<SoakVisitor>();
  v->c = std::move(c);
  v->id = std::move(id);
  v->rounds = rounds;
  v->gapNs = gapNs;
  SoakVisitor* vp = v.get();
  vp->c->onMessage = [vp, counts](std::string_view m) {
    std::string_view h = Head(m);
    if (h.find("\"action\":\"dialog.msg\"") != std::string_view::npos) {
      if (h.find("\"code\":0") == std::string_view::npos) {  // refused: the same number again later
        counts->refused++;
        --vp->seq;
        vp->nextAt = NowNs() + vp->gapNs;
        return;
      }
      std::string_view content = Field(m, "content");
      if (content.empty() || (content[0] != 'm' && content[0] != 'r')) return;
      {
        std::lock_guard l(vp->mu);
        vp->confirmed.emplace_back(content);
      }
      if (content[0] == 'r') {
        int64_t n = std::atoll(std::string(content.substr(1)).c_str());
        if (n >= vp->rounds) {
          vp->done = true;
          vp->nextAt = 0;
        } else if (n == vp->seq) {
          vp->nextAt = NowNs() + Jitter(vp->gapNs);
        }
      }
    } else if (h.find("\"action\":\"sys.ended\"") != std::string_view::npos) {
      if (!vp->done && vp->seq < vp->rounds) counts->unexpectedEnd++;
      vp->ended = true;
      vp->done = true;
      vp->c->Close();
    } else if (h.find("\"action\":\"session.start\"") != std::string_view::npos) {
      if (h.find("\"code\":0") == std::string_view::npos || Field(m, "sessionId").empty()) {
        counts->startsRefused++;
        vp->retryStartAt = NowNs() + 1'000'000'000;
        return;
      }
      vp->dialogId = std::string(Field(m, "dialogId"));
      vp->sessionId = std::string(Field(m, "sessionId"));
      vp->nextAt = NowNs() + Jitter(vp->gapNs);
      vp->ready = true;
    }
  };
  vp->c->onClose = [vp, counts] {
    // After its agent's close the dialog may also end by the expiry sweep, which closes the
    // visitor's connection without "sys.ended".
    if (vp->c->closing || vp->done) return;
    counts->unexpectedClose++;
    vp->lost = true;
    vp->done = true;
  };
  return v;
}

// The records' text messages by dialog id, read from the store (retried: MariaDB was restarted).
std::map<std::string, std::set<std::string>> StoredTranscripts() {
  std::map<std::string, std::set<std::string>> out;
  for (int attempt = 0; attempt < 30; ++attempt) {
    std::vector<kiv::tables::DialogRecords> rows;
    if (kiv::Status st = kiv::sql::DB().Model<kiv::tables::DialogRecords>().Find(rows); !st.ok()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    for (auto& r : rows) {
      auto& set = out[r.DialogId];
      boost::json::value v = boost::json::parse(r.DialogMsg.text.empty() ? "[]" : r.DialogMsg.text);
      for (auto& m : v.as_array()) {
        const auto& o = m.as_object();
        if (o.contains("content") && o.at("content").is_string() && o.contains("type") &&
            o.at("type").to_number<int>() == 1)
          set.insert(std::string(o.at("content").as_string()));
      }
    }
    return out;
  }
  std::fprintf(stderr, "the stored transcripts could not be read\n");
  return out;
}

size_t FilesIn(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// `n` dialogs at once for `seconds`; Redis is stopped for 20 s at 30 % of the run, MariaDB at 60 %,
// and at 75 % another client's "session.start" is timed, quiet and beside 20 captcha floods.
int Soak(Load& load, kiv::chat::Server& server, std::vector<std::unique_ptr<AgentConn>>& agents,
         const std::string& sid, int n, int seconds, int64_t gapMs, int64_t rounds, kiv::testing::OwnRedis& redis,
         kiv::testing::OwnMariaDb& db) {
  SoakCounts counts;
  const int64_t gapNs = gapMs * 1'000'000;
  for (auto& a : agents) {
    AgentConn* ap = a.get();
    ap->c->Post([ap] { ap->closeAfter = true; });
  }
  std::vector<std::unique_ptr<SoakVisitor>> all;  // every generation, for the check at the end
  std::vector<SoakVisitor*> active;
  int generation = 0;
  std::mt19937 rng(42);
  auto open = [&](int k) {
    auto sockets = load.Open(k);
    for (auto& c : sockets) {
      std::string id = "soakVisitor" + std::to_string(::getpid()) + "x" + std::to_string(generation);
      // The first visitors' dialogs are of random length, so that dialogs end and start all the
      // time rather than all at once.
      int64_t length = generation < n ? 1 + int64_t(rng() % uint64_t(rounds)) : rounds;
      ++generation;
      all.push_back(NewSoakVisitor(c, id, length, gapNs, &counts));
      active.push_back(all.back().get());
      SoakStart(all.back().get(), sid);
    }
  };
  const int64_t t0 = NowNs();
  auto at = [&](double fraction) { return t0 + int64_t(fraction * seconds * 1e9); };
  auto secondsIn = [&] { return double(NowNs() - t0) / 1e9; };
  std::atomic<bool> scenarioDone{false};
  std::thread scenario([&] {
    auto until = [&](int64_t t) {
      while (NowNs() < t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    until(at(0.3));
    std::printf("[%.0f s] Redis stopped\n", secondsIn());
    std::fflush(stdout);
    redis.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    bool up = redis.Start();
    std::printf("[%.0f s] Redis started again%s\n", secondsIn(), up ? "" : " -- FAILED");
    std::fflush(stdout);
    until(at(0.6));
    std::printf("[%.0f s] MariaDB stopped\n", secondsIn());
    std::fflush(stdout);
    db.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    up = db.Start();
    std::printf("[%.0f s] MariaDB started again%s\n", secondsIn(), up ? "" : " -- FAILED");
    std::fflush(stdout);
    until(at(0.75));
    std::printf("[%.0f s] session.start probes, then beside 20 captcha floods\n", secondsIn());
    std::fflush(stdout);
    CaptchaFlood(load, sid, 20, std::max(5, seconds / 40));
    scenarioDone = true;
  });

  // The server's allocator figures ("sys:status", sampled every 15 s): resident memory that grows
  // while they stay flat is the allocator keeping pages, not live data.
  std::atomic<double> heapAlloc{0}, heapSys{0};
  auto statsConn = load.Open(1);
  if (!statsConn.empty()) {
    statsConn[0]->onMessage = [&heapAlloc, &heapSys](std::string_view m) {
      auto last = [m](std::string_view key) {
        std::string pat = "\"" + std::string(key) + "\":";
        size_t p = m.rfind(pat);
        return p == std::string_view::npos ? -1.0 : std::strtod(std::string(m.substr(p + pat.size(), 24)).c_str(), nullptr);
      };
      if (double a = last("heapAlloc"); a >= 0) heapAlloc = a;
      if (double s = last("heapSys"); s >= 0) heapSys = s;
    };
    statsConn[0]->Queue(R"({"action":"sys:status"})");
  }
  open(n);
  std::vector<std::pair<double, long>> rss;  // (seconds into the run, KiB)
  int64_t nextReport = t0, d0 = load.stats.delivered;
  while (NowNs() < at(1.0)) {
    int64_t now = NowNs();
    int replace = 0;
    for (size_t i = 0; i < active.size();) {
      SoakVisitor* v = active[i];
      if (v->done) {
        if (!v->replaced.exchange(true)) ++replace;
        active[i] = active.back();
        active.pop_back();
        continue;
      }
      if (v->ready) {
        int64_t next = v->nextAt;
        if (next != 0 && now >= next && v->nextAt.compare_exchange_strong(next, now + 15'000'000'000)) SoakSay(v, &counts);
      } else if (int64_t r = v->retryStartAt; r != 0 && now >= r) {
        v->retryStartAt = 0;
        SoakStart(v, sid);
      }
      ++i;
    }
    if (replace > 0) open(replace);
    if (now >= nextReport) {
      for (auto& a : agents) {
        AgentConn* ap = a.get();
        ap->c->Post([ap] {
          auto retry = std::move(ap->closeRetry);
          ap->closeRetry.clear();
          for (auto& id : retry) ap->CloseDialog(id);
        });
      }
      long kb = RssKb(server.pid());
      double t = secondsIn();
      rss.emplace_back(t, kb);
      int64_t d1 = load.stats.delivered;
      std::printf("[%.0f s] RSS %ld MiB (heap in use %.0f, mapped %.0f MiB), %zu dialogs chatting, %d started in all, %.0f msg/s, refused %lld, "
                  "starts refused %lld, ended early %lld, closed by the server %lld\n",
                  t, kb / 1024, heapAlloc.load(), heapSys.load(), active.size(), generation, double(d1 - d0) / 10.0, (long long)counts.refused.load(),
                  (long long)counts.startsRefused.load(), (long long)counts.unexpectedEnd.load(),
                  (long long)counts.unexpectedClose.load());
      std::fflush(stdout);
      d0 = d1;
      nextReport += 10'000'000'000;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto* v : active) v->nextAt = 0;  // no more messages; the last answers arrive
  scenario.join();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  int64_t agentUnexpected = 0, answersRefused = 0, closesRefused = 0;
  for (auto& a : agents) {
    agentUnexpected += a->unexpectedClose;
    answersRefused += a->answersRefused;
    closesRefused += a->closesRefused;
  }
  const std::string spool = server.dir() + "/data/spool/records";
  WaitUntil([&] { return FilesIn(spool) == 0; }, std::chrono::seconds(120));
  size_t spooled = FilesIn(spool);
  // Counted before the stop, which closes every connection.
  const int64_t unexpectedEnd = counts.unexpectedEnd, unexpectedClose = counts.unexpectedClose;
  int stop = server.Stop();  // the orderly stop saves every live dialog
  auto stored = StoredTranscripts();
  int64_t confirmed = 0, missing = 0, dialogs = 0, missingDialogs = 0;
  for (auto& v : all) {
    std::lock_guard l(v->mu);
    if (v->dialogId.empty()) continue;
    ++dialogs;
    auto it = stored.find(v->dialogId);
    int64_t before = missing;
    for (auto& c : v->confirmed) {
      ++confirmed;
      if (it == stored.end() || it->second.count(c) == 0) ++missing;
    }
    if (missing > before && ++missingDialogs <= 5)
      std::printf("  dialog %s: %lld of %zu confirmed messages missing\n", v->dialogId.c_str(),
                  (long long)(missing - before), v->confirmed.size());
  }
  long warm = -1, maxAfter = 0, minAfter = LONG_MAX;
  for (auto& [t, kb] : rss) {
    if (t < 0.2 * seconds) continue;
    if (warm < 0) warm = kb;
    maxAfter = std::max(maxAfter, kb);
    minAfter = std::min(minAfter, kb);
  }
  long last = rss.empty() ? -1 : rss.back().second;
  std::printf("soak: %d dialogs at once for %d s, %lld dialogs in all, %lld messages sent by visitors\n", n, seconds,
              (long long)dialogs, (long long)counts.sent.load());
  std::printf("  confirmed messages %lld, missing from the stored transcripts %lld (in %lld dialogs)\n",
              (long long)confirmed, (long long)missing, (long long)missingDialogs);
  std::printf("  dialogs ended before their last message %lld, visitor connections closed by the server %lld, "
              "dialogs closed that no agent closed %lld\n",
              (long long)unexpectedEnd, (long long)unexpectedClose, (long long)agentUnexpected);
  std::printf("  refused: visitor messages %lld, answers %lld, closes %lld, session starts %lld (all retried)\n",
              (long long)counts.refused.load(), (long long)answersRefused, (long long)closesRefused,
              (long long)counts.startsRefused.load());
  std::printf("  RSS after warm-up (%.0f s) %ld MiB, at the end %ld MiB, min %ld / max %ld MiB after warm-up\n",
              0.2 * seconds, warm / 1024, last / 1024, minAfter / 1024, maxAfter / 1024);
  std::printf("  records left in the spool %zu, orderly stop exit status %d\n", spooled, stop);
  std::fflush(stdout);
  bool good = missing == 0 && unexpectedEnd == 0 && unexpectedClose == 0 && agentUnexpected == 0 &&
              spooled == 0 && stop == 0;
  return good ? 0 : 1;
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

  kiv::RaiseFdLimit();  // thousands of connections
  kiv::chat::Options o;
  std::string dir = (std::filesystem::temp_directory_path() / ("kiv-chatload-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  // The soak stops and starts its storage: a MariaDB and a Redis of its own (Redis with its
  // append-only file, as a production one keeps its keys across a restart).
  std::unique_ptr<kiv::testing::OwnMariaDb> ownDb;
  std::unique_ptr<kiv::testing::OwnRedis> ownRedis;
  if (mode == "soak") {
    ownDb = std::make_unique<kiv::testing::OwnMariaDb>(dir + "/mysql", kiv::testing::FreePort());
    ownRedis = std::make_unique<kiv::testing::OwnRedis>(kiv::testing::FreePort(), /*persist=*/true);
    if (!ownDb->StartWithDatabase("kiv_soak") || !ownRedis->Start()) {
      std::fprintf(stderr, "own MariaDB or Redis did not start (see %s/mysql)\n", dir.c_str());
      return 1;
    }
    o.backend.mysql = true;
    o.backend.mysqlHost = "127.0.0.1";
    o.backend.mysqlPort = ownDb->port();
    o.backend.mysqlUser = "kiv";
    o.backend.mysqlPassword = "kivpass";
    o.backend.mysqlDatabase = "kiv_soak";
    o.backend.redisAddr = ownRedis->Addr();
    remote = true;
  } else if (remote) {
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
  const bool robotMode = mode == "robot";
  int keywords = 10;
  if (const char* k = std::getenv("ROBOT_KEYWORDS")) keywords = std::max(1, std::atoi(k));
  int agentsWanted = robotMode                     ? 0
                     : mode == "chat" && argc > 6   ? std::atoi(argv[6])
                     : mode == "mem" && argc > 5    ? std::atoi(argv[5])
                     // 10,000 visitors and as many agents hold more descriptors than a process
                     // may have here (20,000): beyond 1,000, agents take several dialogs each.
                     : mode == "mem"                ? std::min(n, 1000)
                     : mode == "soak"               ? (argc > 7 ? std::atoi(argv[7]) : 200)
                     : mode == "captcha"            ? 4
                     : mode == "assign"             ? (argc > 4 ? std::atoi(argv[4]) : 100)
                                                    : n;
  if (agentsWanted >= n) o.maxReceptionCount = 1;
  // Room for every visitor: the figure is the assignment, not the wait queue.
  if (mode == "assign") o.maxReceptionCount = std::max(1, (n + agentsWanted - 1) / std::max(1, agentsWanted));
  kiv::chat::Server server(dir, o);
  auto agents = server.SeedAgents(agentsWanted);
  std::string sid = server.SeedChannel({});
  // CHAT_ROBOT=1: the chat mode with a robot on the channel (it hears each visitor until an agent
  // takes the dialog), the cost of the robot on the agent chat path.
  const bool chatRobot = mode == "chat" && std::getenv("CHAT_ROBOT") && std::string(std::getenv("CHAT_ROBOT")) == "1";
  if ((robotMode || chatRobot) && !SeedRobot(sid, keywords)) {
    std::fprintf(stderr, "robot material not stored\n");
    return 1;
  }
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
        if (ap->closeAfter && content.ends_with(":end") && ap->closed.insert(dialogId).second) {
          if (ap->switching > 0) ap->closeHeld.push_back(dialogId);
          else ap->CloseDialog(dialogId);
        }
      } else if (Head(m).find("\"action\":\"dialog.switch\"") != std::string_view::npos) {
        if (--ap->switching == 0) {
          for (auto& a : ap->held) ap->c->Queue(std::move(a));
          ap->held.clear();
          for (auto& id : ap->closeHeld) ap->CloseDialog(id);  // behind the answers that waited too
          ap->closeHeld.clear();
        }
      } else if (Head(m).find("\"action\":\"dialog.close\"") != std::string_view::npos) {
        if (ap->closeReplies.empty()) return;
        std::string id = std::move(ap->closeReplies.front());
        ap->closeReplies.pop_front();
        if (Head(m).find("\"code\":0") == std::string_view::npos) {
          ap->closesRefused++;
          ap->closeRetry.push_back(std::move(id));
        }
      } else if (Head(m).find("\"action\":\"session.close\"") != std::string_view::npos) {
        std::string id(Field(m, "data"));
        if (ap->closed.erase(id) == 0) ap->unexpectedClose++;
        ap->sessions.erase(id);
        ap->lastAnswered.erase(id);
      } else if (Head(m).find("\"action\":\"session.new\"") != std::string_view::npos) {
        if (ap->onAssigned) return ap->onAssigned(Field(m, "dialogId"));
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
      } else if (Head(m).find("\"action\":\"dialog.msg\"") != std::string_view::npos &&
                 Head(m).find("\"code\":0") == std::string_view::npos) {
        ap->answersRefused++;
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
  if (mode == "soak") {
    int seconds = argc > 4 ? std::atoi(argv[4]) : 600;
    int64_t gapMs = argc > 5 ? std::atoll(argv[5]) : 2000, rounds = argc > 6 ? std::atoll(argv[6]) : 30;
    int code = Soak(load, server, agentConns, sid, n, seconds, gapMs, rounds, *ownRedis, *ownDb);
    ownDb.reset();     // stopped; the data directory goes with the bench's own
    ownRedis.reset();  // stopped, its directory removed
    Finish(server, dir, code);
  }

  // The memory figures are taken at stages; KIV_BENCH_STAGE_CMD runs "CMD PID STAGE" at each (e.g. a
  // script that has the server dump its heap profile), before the figure is read.
  auto stage = [&](const char* name) {
    if (mode != "mem") return RssKb(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the last replies are written
    if (const char* cmd = std::getenv("KIV_BENCH_STAGE_CMD")) {
      std::string line = std::string(cmd) + " " + std::to_string(server.pid()) + " " + name;
      if (std::system(line.c_str()) != 0) std::fprintf(stderr, "%s failed\n", line.c_str());
    }
    return RssKb(server.pid());
  };
  long rssBase = stage("agents");
  auto sockets = load.Open(n);
  long rssConns = stage("connections");
  std::vector<std::unique_ptr<Visitor>> visitors;
  std::atomic<bool> closedLoop{true};  // read by the visitors' handlers
  const bool assignMode = mode == "assign";
  for (int i = 0; i < n; ++i) {
    auto v = std::make_unique<Visitor>();
    v->c = sockets[size_t(i)];
    v->id = "benchVisitor" + std::to_string(::getpid()) + "x" + std::to_string(i);
    Visitor* vp = v.get();
    vp->c->onMessage = [vp, &stats, &closedLoop, robotMode, keywords, assignMode](std::string_view m) {
      static const bool trace = std::getenv("CHAT_TRACE") != nullptr;
      if (trace) std::fprintf(stderr, "visitor %s <- %.*s\n", vp->id.c_str(), int(std::min<size_t>(m.size(), 300)), m.data());
      if (robotMode && Head(m).find("\"action\":\"dialog.msg\"") != std::string_view::npos) {
        std::string_view content = Field(m, "content");
        if (content == "greet") {
          vp->greeted = true;
        } else if (content.size() == 4 && (content.substr(0, 3) == "ans" || content.substr(0, 3) == "opt")) {
          if (!vp->sentAt.empty()) {
            stats.Add(NowNs() - vp->sentAt.front());
            vp->sentAt.pop_front();
          }
          vp->answers++;
          if (closedLoop && stats.recording) vp->RobotNext(keywords);
        }
      } else if (Head(m).find("\"action\":\"dialog.msg\"") != std::string_view::npos) {
        if (m.find("\"content\":\"r") != std::string_view::npos) {
          vp->answers++;
          if (closedLoop && stats.recording) vp->SayNext();
        }
      } else if (Head(m).find("\"action\":\"session.start\"") != std::string_view::npos) {
        vp->dialogId = std::string(Field(m, "dialogId"));
        vp->sessionId = std::string(Field(m, "sessionId"));
        if (vp->sessionId.empty()) stats.errors++;
        if (assignMode) {  // the visitor writes, and its dialog goes to an agent
          vp->msgAt = NowNs();
          vp->Say("hello");
        }
        vp->ready = true;
        stats.started++;
      } else if (Head(m).find("\"code\":4") != std::string_view::npos || Head(m).find("\"code\":1,") != std::string_view::npos) {
        stats.errors++;
      }
    };
    visitors.push_back(std::move(v));
  }
  // The assign mode finds the visitor of each "session.new" by its dialog id (sid "." visitor id);
  // the map is complete before the first start and only read after.
  std::map<std::string, Visitor*, std::less<>> byDialog;
  std::atomic<int> assigned{0}, strayAssigned{0};
  if (assignMode) {
    for (auto& v : visitors) byDialog[sid + "." + v->id] = v.get();
    for (auto& a : agentConns) {
      a->onAssigned = [&byDialog, &assigned, &strayAssigned](std::string_view dialogId) {
        auto it = byDialog.find(dialogId);
        int64_t zero = 0;
        if (it == byDialog.end() || !it->second->newAt.compare_exchange_strong(zero, NowNs())) {
          strayAssigned++;
          return;
        }
        assigned++;
      };
    }
  }
  const double startsCpu0 = CpuSeconds(server.pid());  // the starts' and assignments' CPU figures
  auto t0 = Clock::now();
  for (auto& v : visitors) {
    Visitor* vp = v.get();
    vp->startAt = NowNs();
    vp->c->Send(R"({"action":"session.start","params":{"sid":")" + sid + R"(","visitorId":")" + vp->id + R"("}})");
  }
  if (assignMode) {
    bool all = WaitUntil([&] { return assigned.load() == n; }, std::chrono::seconds(60));
    const double cpu = CpuSeconds(server.pid()) - startsCpu0;
    int64_t first = INT64_MAX, last = 0;
    std::vector<int64_t> fromStart, fromMsg;
    for (auto& v : visitors) {
      first = std::min<int64_t>(first, v->startAt);
      if (v->newAt == 0) continue;
      last = std::max<int64_t>(last, v->newAt);
      fromStart.push_back(v->newAt - v->startAt);
      if (v->msgAt != 0) fromMsg.push_back(v->newAt - v->msgAt);
    }
    const double secs = last > first ? double(last - first) / 1e9 : 0;
    std::printf("assign visitors=%d agents=%zu: %d assigned, %.0f assignments/s; session.start -> session.new p50 "
                "%.3f ms, p99 %.3f ms; first message -> session.new p50 %.3f ms, p99 %.3f ms; server CPU %.1f us per "
                "assignment (its session start and first message included), errors %lld, stray session.new %d\n",
                n, agents.size(), assigned.load(), secs > 0 ? assigned.load() / secs : 0.0,
                double(Pct(fromStart, 0.5)) / 1e6, double(Pct(fromStart, 0.99)) / 1e6, double(Pct(fromMsg, 0.5)) / 1e6,
                double(Pct(fromMsg, 0.99)) / 1e6, assigned.load() > 0 ? cpu * 1e6 / assigned.load() : 0.0,
                (long long)stats.errors.load(), strayAssigned.load());
    std::fflush(stdout);
    if (!all) std::fprintf(stderr, "only %d of %d dialogs were assigned\n", assigned.load(), n);
    Finish(server, dir, all && strayAssigned.load() == 0 ? 0 : 1);
  }
  if (!WaitUntil([&] { return stats.started.load() == n; }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "only %lld of %d sessions started\n", (long long)stats.started.load(), n);
    Finish(server, dir, 1);
  }
  double startSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  long rssStarted = 0;
  if (mode == "mem") {
    rssStarted = stage("started");
    std::printf("memory: %d visitors with a live, empty dialog each, %zu agents: RSS %ld KiB (agents only) -> %ld "
                "KiB (+ %d connections) -> %ld KiB; %.1f KiB per visitor with its connection (%.1f KiB per "
                "bare connection, %.1f KiB per empty dialog)\n",
                n, agents.size(), rssBase, rssConns, n, rssStarted, double(rssStarted - rssBase) / n,
                double(rssConns - rssBase) / n, double(rssStarted - rssConns) / n);
    std::fflush(stdout);
    if (argc > 4 && std::atoi(argv[4]) == 0) Finish(server, dir, 0);
  }
  if (mode == "starts") {
    std::printf("session starts: %d in %.3f s = %.0f starts/s, server CPU %.1f us per start\n", n, startSecs,
                n / startSecs, (CpuSeconds(server.pid()) - startsCpu0) * 1e6 / n);
    std::fflush(stdout);
    Finish(server, dir, 0);
  }

  if (robotMode) {
    // The widget opens: every visitor is greeted with the two options, then answers one message.
    for (auto& v : visitors) {
      Visitor* vp = v.get();
      vp->c->Post([vp] { vp->Event("kiv:visible"); });
    }
    if (!WaitUntil([&] {
          return std::all_of(visitors.begin(), visitors.end(), [](auto& v) { return v->greeted.load(); });
        }, std::chrono::seconds(60))) {
      std::fprintf(stderr, "not every visitor was greeted\n");
      Finish(server, dir, 1);
    }
    for (auto& v : visitors) {
      Visitor* vp = v.get();
      vp->c->Post([vp, keywords] { vp->RobotNext(keywords); });
    }
  }
  // First messages: assignment, then the agents' first answers take the dialogs.
  for (auto& v : visitors) {
    if (robotMode) break;
    Visitor* vp = v.get();
    // With a robot on the channel a dialog goes to an agent once the visitor asks for one.
    vp->c->Post([vp, chatRobot] {
      if (chatRobot) vp->Event("humanCustomer");
      vp->SayNext();
    });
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
    long rss = stage("messages");
    std::printf("memory: %d visitors with about %d transcript messages each: RSS %ld KiB (agents only) -> %ld "
                "KiB (+ %d connections) -> %ld KiB; %.1f KiB per visitor with its connection (%.1f KiB per "
                "dialog without it)\n",
                n, msgs, rssBase, rssConns, n, rss, double(rss - rssBase) / n, double(rss - rssConns) / n);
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
      if (robotMode) vp->c->Post([vp, keywords] { vp->RobotNext(keywords); });
      else vp->c->Post([vp] { vp->SayNext(); });
    }
  } else {
    pacer = Pace(rate, run, [&](size_t i) {
      Visitor* vp = visitors[i % visitors.size()].get();
      if (robotMode) vp->c->Post([vp, keywords] { vp->RobotNext(keywords); });
      else vp->c->Post([vp] { vp->SayNext(); });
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
  // The server's per-frame log lines, passed on to it through the environment.
  const char* frameLog = std::getenv("KIV_FRAME_LOG");
  const char* logState = frameLog && std::string_view(frameLog) == "0" ? "off" : "on";
  if (robotMode) {
    std::printf("robot visitors=%d keywords=%d rate=%s frame log %s: %.0f msg/s visitor->robot answer, p50 %.3f ms, "
                "p99 %.3f ms, p999 %.3f ms, errors %lld; session starts %.0f/s; server CPU %.2f cores, %.1f us per "
                "message\n",
                n, keywords, rate > 0 ? std::to_string(int(rate)).c_str() : "max", logState, double(d1 - d0) / secs,
                double(Pct(lat, 0.5)) / 1e6, double(Pct(lat, 0.99)) / 1e6, double(Pct(lat, 0.999)) / 1e6,
                (long long)stats.errors.load(), n / startSecs, (cpu1 - cpu0) / secs,
                d1 > d0 ? (cpu1 - cpu0) * 1e6 / double(d1 - d0) : 0.0);
    std::fflush(stdout);
    Finish(server, dir, 0);
  }
  std::printf("chat visitors=%d agents=%zu rate=%s frame log %s: %.0f msg/s visitor->agent, p50 %.3f ms, p99 %.3f ms, "
              "p999 %.3f ms, errors %lld; session starts %.0f/s; server CPU %.2f cores, %.1f us per message\n",
              n, agents.size(), rate > 0 ? std::to_string(int(rate)).c_str() : "max", logState, double(d1 - d0) / secs,
              double(Pct(lat, 0.5)) / 1e6, double(Pct(lat, 0.99)) / 1e6, double(Pct(lat, 0.999)) / 1e6,
              (long long)stats.errors.load(),
              n / startSecs, (cpu1 - cpu0) / secs, d1 > d0 ? (cpu1 - cpu0) * 1e6 / double(d1 - d0) : 0.0);
  std::fflush(stdout);
  Finish(server, dir, 0);
}
