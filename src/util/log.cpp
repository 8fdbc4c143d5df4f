#include "util/log.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "util/json.h"
#include "util/mask.h"
#include "util/rotating_file.h"

namespace kiv::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::string_view LevelColour(Level l) {
  switch (l) {
    case Level::Debug: return "\x1b[35m";
    case Level::Info: return "\x1b[34m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "\x1b[31m";
}

// "dir/file.cpp:42": the last directory and the file name of the calling position.
std::string ShortCaller(const char* file, int line) {
  std::string_view f = file;
  size_t last = f.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f.remove_prefix(prev + 1);
  }
  return fmt::format("{}:{}", f, line);
}

// Fields as one JSON object with a blank after each colon and comma, written by the project's
// JSON encoder.
void AppendFields(std::string& out, const boost::json::object& fields) {
  if (fields.empty()) return;
  out += "\t{";
  bool first = true;
  for (const auto& kv : fields) {
    if (!first) out += ", ";
    first = false;
    json::EncodeTo(out, std::string(kv.key()));
    out += ": ";
    json::EncodeTo(out, kv.value());
  }
  out += '}';
}

// "2024-03-15 09:30:05.123" into buf. The text of the current second is kept per thread: the lines
// of a busy second share it.
std::string_view LineTime(std::chrono::system_clock::time_point tp, char (&buf)[32]) {
  thread_local std::time_t cachedSec = -1;
  thread_local char cached[24];
  thread_local size_t cachedLen = 0;
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  if (t != cachedSec) {
    std::tm tm{};
    localtime_r(&t, &tm);
    cachedLen = std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &tm);
    cachedSec = t;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::memcpy(buf, cached, cachedLen);
  buf[cachedLen] = '.';
  buf[cachedLen + 1] = char('0' + ms / 100);
  buf[cachedLen + 2] = char('0' + ms / 10 % 10);
  buf[cachedLen + 3] = char('0' + ms % 10);
  return {buf, cachedLen + 4};
}

// The line up to its body, which follows: time, level and caller.
void AppendConsoleLineHead(std::string& line, Level level, const std::source_location* loc, std::string_view time) {
  line += time;
  line += '\t';
  line += LevelColour(level);
  line += LevelName(level);
  line += kReset;
  if (loc) {
    line += '\t';
    line += ShortCaller(loc->file_name(), static_cast<int>(loc->line()));
  }
  line += '\t';
}

// body: the message with its fields already appended.
void AppendConsoleLine(std::string& line, Level level, std::string_view body, const std::source_location* loc,
                       std::string_view time) {
  AppendConsoleLineHead(line, level, loc, time);
  line += body;
  line += '\n';
}

// The same for the file (time and the full caller); returns where the body begins.
size_t AppendFileLineHead(std::string& line, const std::source_location* loc, std::string_view time) {
  line += time;
  if (loc) {
    line += '\t';
    fmt::format_to(std::back_inserter(line), "{}:{}", loc->file_name(), loc->line());
  }
  line += '\t';
  return line.size();
}

void AppendFileLine(std::string& line, std::string_view body, const std::source_location* loc,
                    std::string_view time) {
  AppendFileLineHead(line, loc, time);
  line += body;
  line += '\n';
}

std::string Body(std::string_view msg, const boost::json::object& fields) {
  std::string body;
  body.reserve(msg.size() + (fields.empty() ? 0 : 16 * fields.size()));
  body += msg;
  AppendFields(body, fields);
  return body;
}

// Messages are handed to one writer thread, which lays the lines out and writes them to the spdlog
// sinks (console, rotating file) in the order they were queued: a frame logged on an I/O thread
// costs one string and a queue push, not a write and a flush under a shared lock.
class PassThrough final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& m, spdlog::memory_buf_t& dest) override {
    dest.append(m.payload.data(), m.payload.data() + m.payload.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<PassThrough>(); }
};

class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingSink(RotatingFile::Options o) : file_(std::move(o)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Status s = file_.Write(std::string_view(msg.payload.data(), msg.payload.size()));
    if (!s.ok() && !reported_) {
      reported_ = true;  // once, so a full disk does not flood the console
      std::fprintf(stderr, "log file: %s\n", s.message().c_str());
    }
  }
  void flush_() override { file_.Flush(); }

 private:
  RotatingFile file_;
  bool reported_ = false;
};

// A line as the caller hands it over: the message with its fields already laid out, its bytes in
// its shard's text buffer (the record itself holds no string). The writer adds the time and the
// level. Copying a frame's text into the shard's buffer instead of a string of its own took an
// allocation off the caller and a free of another thread's memory off the writer, for every frame.
constexpr uint32_t kNoMask = UINT32_MAX;

struct Entry {
  uint32_t off = 0, len = 0;    // the body: text[off, off + len) of its shard's buffer
  uint32_t maskFrom = kNoMask;  // WriteMasked: body[maskFrom, end) is still to be masked
  uint32_t limit = 0;           // and the masked body cut to this many bytes
  std::chrono::system_clock::time_point at;
  std::source_location loc;
  uint8_t shard = 0;
  Level level = Level::Info;
  bool withCaller = false;
  bool raw = false;  // console text printed as it is (no time, level or file line)
};

// Callers queue their lines in one of kShards queues (a thread always in the same one), which the
// writer takes together, merged by time. One queue for every thread was the most contended lock of
// the chat path (every frame logs a line in each direction): a third of the server's futex calls
// at full load were callers waiting for it or waking each other.
constexpr size_t kShards = 8;
// Enough for bursts; a caller finding its queue full waits for the writer rather than dropping its
// line.
constexpr size_t kShardLimit = 16384 / kShards;
// And the bytes of a shard's queued lines (their offsets are 32 bits).
constexpr size_t kShardText = 64 << 20;
// The file is flushed when the queue drains, after an error line, and at least this often under load.
constexpr auto kFlushEvery = std::chrono::milliseconds(150);
// Under load (a batch of this many lines) the writer lets the next batch gather for a moment instead
// of being woken for every few lines: each wake costs the caller a system call.
constexpr size_t kBusyBatch = 32;
constexpr auto kGather = std::chrono::milliseconds(1);

// The masked text of the last few frames. A frame delivered to several connections is logged once
// for each with the same text (a chat message reaches its visitor and its agent; a quarter of the
// frame lines at full load): masking it once took that part of the masking off the writer. Only
// what a line keeps of it is masked (AppendSecrets' bound), so a slot says whether it holds the
// whole masked text. The texts are those of the batch being written: the memo is emptied with it.
// Used by the writer thread only.
class MaskMemo {
 public:
  // Appends the masked form of `text` to `out` as AppendSecrets(out, text, max) would.
  void Append(std::string& out, std::string_view text, size_t max) {
    for (auto& slot : slots_) {
      if (!slot.used || !Same(slot.text, text)) continue;
      if (slot.whole || slot.masked.size() > max) {
        out.append(slot.masked, 0, max == std::string_view::npos ? slot.masked.size() : max + 1);
        return;
      }
      Fill(slot, out, text, max);
      return;
    }
    Slot& slot = slots_[next_];
    next_ = (next_ + 1) % kSlots;
    slot.used = true;
    slot.text = text;
    Fill(slot, out, text, max);
  }
  void Clear() {
    for (auto& slot : slots_) slot.used = false;
  }

 private:
  static constexpr size_t kSlots = 4;
  // Frames cut to the same length share their first few dozen bytes ({"code":0,"action":...): a
  // word from the middle and the last one tell most of them apart before a full compare.
  static bool Same(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    if (n >= 16) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + n - 8, 8);
      std::memcpy(&y, b.data() + n - 8, 8);
      if (x != y) return false;
      std::memcpy(&x, a.data() + n / 2, 8);
      std::memcpy(&y, b.data() + n / 2, 8);
      if (x != y) return false;
    }
    return a == b;
  }
  struct Slot {
    std::string_view text;  // in an entry of the batch being written
    std::string masked;
    bool whole = false;  // masked holds all of the masked text, not only its first bytes
    bool used = false;
  };
  // Masked straight into the line, and kept from there.
  static void Fill(Slot& slot, std::string& out, std::string_view text, size_t max) {
    const size_t from = out.size();
    mask::AppendSecrets(out, text, max);
    slot.masked.assign(out, from);
    slot.whole = max == std::string_view::npos || slot.masked.size() <= max;
  }
  Slot slots_[kSlots];
  size_t next_ = 0;
};

struct alignas(64) Shard {
  std::mutex mu;
  std::condition_variable space;  // callers waiting for room
  std::vector<Entry> queue;
  std::string text;  // the bodies of the queued lines
  int waiting = 0;  // of those callers
  // Lines ever queued here, counted under mu once queued. Per shard: one process-wide counter was
  // a cache line every logging thread wrote for every line (eight per chat message).
  std::atomic<uint64_t> queued{0};
};

struct State {
  std::mutex configMu;  // serialises Configure/Shutdown

  Shard shards[kShards];
  // Lines ever queued, the sum of the shards' counts (Queued()): each is counted under its shard's
  // lock once queued, so every line counted before the writer reads the sum is in a shard when the
  // writer takes them.
  // Set by the writer before it sleeps; a caller that queued a line and finds it set wakes it.
  std::atomic<bool> writerSleeping{false};

  std::mutex qmu;
  std::condition_variable wake;   // writer: lines, a flush request
  std::condition_variable done;   // Flush callers
  uint64_t flushed = 0;      // of the lines queued, written and flushed
  uint64_t flushWanted = 0;  // Flush callers wait until flushed reaches this
  pid_t writerPid = 0;  // the process whose thread writes; a forked child has no writer
  std::mutex drainMu;   // a forked child's callers drain the shards one at a time

  // Read on the calling threads to lay lines out; changed only by Configure.
  std::atomic<bool> useCaller{false};

  std::mutex outMu;  // held by the writer while writing; Configure swaps the file under it
  spdlog::sink_ptr console;
  spdlog::sink_ptr file;  // null: console only
  // The writer's own buffers, kept between batches. Held here rather than as statics: State is
  // never destroyed, so the exit handler's last batch does not write into freed strings.
  std::string con, fil;
  MaskMemo memo;
  std::vector<Entry> part, merged;  // the writer's: one shard's lines, the merge so far
  std::string taken[kShards];       // the shards' texts of the batch being written
};

uint64_t Queued(const State& s) {
  uint64_t n = 0;
  for (const auto& sh : s.shards) n += sh.queued.load();
  return n;
}

void Emit(const spdlog::sink_ptr& sink, std::string& chunk) {
  if (chunk.empty()) return;
  spdlog::details::log_msg m;
  m.payload = spdlog::string_view_t(chunk.data(), chunk.size());
  sink->log(m);
  chunk.clear();
}

// A daemon's console is the null device: its lines need not be laid out at all. Asked per batch,
// since standard output may be redirected while the process runs.
bool ConsoleIsNull() {
  static const dev_t nullDevice = [] {
    struct stat null;
    return ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) ? null.st_rdev : dev_t(-1);
  }();
  struct stat out;
  return ::fstat(STDOUT_FILENO, &out) == 0 && S_ISCHR(out.st_mode) && out.st_rdev == nullDevice;
}

// Cuts at most `max` bytes without splitting a UTF-8 sequence (s is longer than max).
size_t CutPoint(std::string_view s, size_t max) {
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string_view Body(const State& s, const Entry& e) { return std::string_view(s.taken[e.shard]).substr(e.off, e.len); }

// Appends the body of a WriteMasked entry to `out`: the text before maskFrom as it is, the rest
// masked, the whole cut to the entry's limit. Laid out in place: building it elsewhere and copying
// it in was most of the writer's copying.
void AppendMaskedBody(std::string& out, std::string_view body, const Entry& e, MaskMemo& memo) {
  const size_t start = out.size();
  out.append(body.substr(0, e.maskFrom));
  const size_t kept = e.limit > e.maskFrom ? e.limit - e.maskFrom : 0;
  memo.Append(out, body.substr(e.maskFrom), kept);
  if (out.size() - start > e.limit) {
    out.resize(start + CutPoint(std::string_view(out).substr(start), e.limit));
    out += "...";
  }
}

// The lines of a batch go out in chunks of whole lines: one write (and, for the console, one
// flush) per chunk instead of per line. Returns whether an error line was among them.
bool WriteBatch(State& s, const std::vector<Entry>& batch) {
  constexpr size_t kChunk = 64 << 10;
  bool error = false;
  std::lock_guard lk(s.outMu);
  std::string& con = s.con;
  std::string& fil = s.fil;
  const bool toConsole = !ConsoleIsNull();
  for (const auto& e : batch) {
    const std::string_view body = Body(s, e);
    if (e.raw) {
      if (toConsole) con += body;
    } else {
      char time[32];
      std::string_view t = LineTime(e.at, time);
      const std::source_location* at = e.withCaller ? &e.loc : nullptr;
      if (e.maskFrom == kNoMask) {
        if (toConsole) AppendConsoleLine(con, e.level, body, at, t);
        if (s.file) AppendFileLine(fil, body, at, t);
      } else if (s.file) {
        // Laid out in the file's line; the console's takes a copy of it.
        const size_t bodyAt = AppendFileLineHead(fil, at, t);
        AppendMaskedBody(fil, body, e, s.memo);
        if (toConsole) {
          AppendConsoleLineHead(con, e.level, at, t);
          con.append(fil, bodyAt);
          con += '\n';
        }
        fil += '\n';
      } else if (toConsole) {
        AppendConsoleLineHead(con, e.level, at, t);
        AppendMaskedBody(con, body, e, s.memo);
        con += '\n';
      }
    }
    if (e.level == Level::Error) error = true;
    if (con.size() >= kChunk) Emit(s.console, con);
    if (fil.size() >= kChunk) Emit(s.file, fil);
  }
  s.memo.Clear();  // its texts are the batch's
  Emit(s.console, con);
  if (s.file) Emit(s.file, fil);
  return error;
}

// Every shard's lines into `batch` (emptied first), merged by time; a merge keeps each shard's
// order, so each thread's lines stay in the order it logged them. Callers waiting for room are
// let go. The texts of the previous batch (written by now) make room for the shards' next ones.
void TakeAll(State& s, std::vector<Entry>& batch) {
  batch.clear();
  for (size_t i = 0; i < kShards; ++i) {
    Shard& sh = s.shards[i];
    bool waiting;
    s.taken[i].clear();
    {
      std::lock_guard lk(sh.mu);
      if (sh.queue.empty()) continue;
      s.part.swap(sh.queue);
      s.taken[i].swap(sh.text);
      waiting = sh.waiting > 0;
    }
    if (waiting) sh.space.notify_all();
    if (batch.empty()) {
      batch.swap(s.part);
    } else {
      s.merged.clear();
      s.merged.reserve(batch.size() + s.part.size());
      std::merge(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()),
                 std::make_move_iterator(s.part.begin()), std::make_move_iterator(s.part.end()),
                 std::back_inserter(s.merged), [](const Entry& a, const Entry& b) { return a.at < b.at; });
      batch.swap(s.merged);
    }
    s.part.clear();
  }
}

void FlushOutputs(State& s) {
  std::lock_guard lk(s.outMu);
  s.console->flush();
  if (s.file) s.file->flush();
}

[[noreturn]] void WriterLoop(State& s) {
  // Named, so that its share of a busy server shows in top and perf.
  ::pthread_setname_np(::pthread_self(), "kiv-log");
  std::vector<Entry> batch;
  auto lastFlush = std::chrono::steady_clock::now();
  bool dirty = false;  // written but not yet flushed
  uint64_t written = 0;
  uint64_t taken = 0;  // lines taken from the shards
  for (;;) {
    bool flushWanted;
    bool drained;
    {
      std::unique_lock lk(s.qmu);
      // Sleep only when everything written is also flushed.
      while (!dirty && Queued(s) == taken && s.flushWanted <= s.flushed) {
        s.writerSleeping.store(true);
        // A caller that queued before it could see the flag set counted its line first.
        if (Queued(s) != taken) break;
        s.wake.wait(lk);
      }
      s.writerSleeping.store(false);
    }
    written = Queued(s);
    TakeAll(s, batch);
    taken += batch.size();
    bool error = false;
    const size_t lines = batch.size();
    if (!batch.empty()) {
      error = WriteBatch(s, batch);
      dirty = true;
      batch.clear();
    }
    drained = Queued(s) == taken;
    {
      std::lock_guard lk(s.qmu);
      flushWanted = s.flushWanted > s.flushed;
    }
    auto now = std::chrono::steady_clock::now();
    if (dirty && (error || drained || flushWanted || now - lastFlush >= kFlushEvery)) {
      FlushOutputs(s);
      dirty = false;
      lastFlush = now;
    }
    if (!dirty) {
      {
        std::lock_guard lk(s.qmu);
        s.flushed = written;
      }
      s.done.notify_all();
    }
    if (lines >= kBusyBatch && !flushWanted && !error) std::this_thread::sleep_for(kGather);
  }
}

void FlushAtExit() { Flush(); }

spdlog::sink_ptr ConsoleSink() {
  auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  console->set_formatter(std::make_unique<PassThrough>());
  return console;
}

// Never destroyed, and its writer never joined: threads of other modules may log while the process
// exits. What is still queued at exit is written by the exit handler.
State& St() {
  static State* s = [] {
    auto* st = new State;
    st->console = ConsoleSink();
    for (auto& sh : st->shards) sh.queue.reserve(128);
    st->writerPid = ::getpid();
    std::thread([st] { WriterLoop(*st); }).detach();
    std::atexit(FlushAtExit);
    return st;
  }();
  return *s;
}

bool InForkedChild(const State& s) { return ::getpid() != s.writerPid; }

// In a forked child (a test framework's fork, say) no writer thread exists: the caller writes what
// is queued itself instead of waiting for a writer that never comes. Called with no queue lock held.
void DrainWithoutWriter(State& s) {
  std::lock_guard out(s.drainMu);  // the writer's buffers are this caller's now
  uint64_t target = Queued(s);
  std::vector<Entry> batch;
  TakeAll(s, batch);
  WriteBatch(s, batch);
  FlushOutputs(s);
  std::lock_guard lk(s.qmu);
  if (s.flushed < target) s.flushed = target;
}

Shard& MyShard(State& s) {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return s.shards[mine];
}

// Queues `e` with the concatenated `parts` as its body.
void EnqueueParts(State& s, Entry e, std::span<const std::string_view> parts) {
  Shard& sh = MyShard(s);
  size_t len = 0;
  for (auto p : parts) len += p.size();
  e.len = uint32_t(std::min<size_t>(len, UINT32_MAX));
  e.shard = uint8_t(&sh - s.shards);
  {
    std::unique_lock lk(sh.mu);
    // Room for the line: a line fits into an empty queue whatever its size.
    auto full = [&] { return sh.queue.size() >= kShardLimit || (!sh.queue.empty() && sh.text.size() + len > kShardText); };
    if (full() && InForkedChild(s)) {
      lk.unlock();
      DrainWithoutWriter(s);
      lk.lock();
    }
    // Back-pressure: a full queue holds the caller until the writer has made room; nothing is dropped.
    if (full()) {
      ++sh.waiting;
      sh.space.wait(lk, [&] { return !full(); });
      --sh.waiting;
    }
    e.off = uint32_t(sh.text.size());
    for (auto p : parts) sh.text.append(p.data(), std::min<size_t>(p.size(), e.len - (sh.text.size() - e.off)));
    sh.queue.push_back(e);
    sh.queued.fetch_add(1);
  }
  // The writer is woken when idle; when busy it takes this line with its next batch. Taking the
  // lock orders the wake after the writer's wait has begun.
  if (s.writerSleeping.load() && s.writerSleeping.exchange(false)) {
    std::lock_guard lk(s.qmu);
    s.wake.notify_one();
  }
}

void Enqueue(State& s, const Entry& e, std::initializer_list<std::string_view> parts) {
  EnqueueParts(s, e, std::span<const std::string_view>(parts.begin(), parts.size()));
}

bool StdoutIsTerminal() {
  static const bool tty = ::isatty(STDOUT_FILENO) == 1;
  return tty;
}

std::string Wrap(std::string_view colour, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 12);
  out += colour;
  out += text;
  out += kReset;
  return out;
}

void Print(std::string_view colour, std::string_view text) {
  std::string out = StdoutIsTerminal() ? Wrap(colour, text) : std::string(text);
  if (text.empty() || text.back() != '\n') out += '\n';
  // Through the writer, so that it keeps its place among the log lines on the console.
  Entry e;
  e.raw = true;
  Enqueue(St(), e, {out});
}

}  // namespace

std::string FormatConsoleLine(Level level, std::string_view msg, const boost::json::object& fields,
                              const std::source_location* loc, std::string_view time) {
  std::string line;
  AppendConsoleLine(line, level, Body(msg, fields), loc, time);
  return line;
}

std::string FormatFileLine(std::string_view msg, const boost::json::object& fields,
                           const std::source_location* loc, std::string_view time) {
  std::string line;
  AppendFileLine(line, Body(msg, fields), loc, time);
  return line;
}

void Configure(const Options& opts) {
  auto& s = St();
  std::lock_guard cl(s.configMu);
  spdlog::sink_ptr file;
  if (!opts.LogFile.empty()) {
    RotatingFile::Options ro;
    ro.Path = opts.LogFile;
    ro.MaxBytes = static_cast<uint64_t>(opts.MaxSize > 0 ? opts.MaxSize : 100) << 20;
    ro.MaxBackups = opts.MaxBackups;
    ro.MaxAgeDays = opts.MaxAge;
    ro.Compress = opts.Compress;
    file = std::make_shared<RotatingSink>(std::move(ro));
    file->set_formatter(std::make_unique<PassThrough>());
  }
  // Lines logged before this call go to the outputs of their time.
  Flush();
  spdlog::sink_ptr old;
  {
    std::lock_guard lk(s.outMu);
    old = std::move(s.file);
    s.file = std::move(file);
    s.useCaller = opts.UseCaller;
  }
  if (old) old->flush();
}

void Shutdown() {
  auto& s = St();
  std::lock_guard cl(s.configMu);
  Flush();
  spdlog::sink_ptr old;
  {
    std::lock_guard lk(s.outMu);
    old = std::move(s.file);
  }
  if (old) old->flush();
}

void Flush() {
  auto& s = St();
  uint64_t target = Queued(s);
  if (InForkedChild(s)) {
    DrainWithoutWriter(s);
    return;
  }
  std::unique_lock lk(s.qmu);
  if (s.flushWanted < target) s.flushWanted = target;
  if (s.flushed >= target) return;
  s.wake.notify_one();
  s.done.wait(lk, [&] { return s.flushed >= target; });
}

void Write(Level level, std::string_view msg, const boost::json::object& fields,
           const std::source_location& loc) {
  Write(level, Body(msg, fields), loc);
}

void Write(Level level, std::string msg, const std::source_location& loc) {
  auto& s = St();
  Entry e;
  e.at = std::chrono::system_clock::now();
  e.level = level;
  e.loc = loc;
  e.withCaller = s.useCaller.load(std::memory_order_relaxed);
  Enqueue(s, e, {msg});
}

void WriteMasked(Level level, std::string msg, size_t maskFrom, size_t limit, const std::source_location& loc) {
  WriteMasked(level, {std::string_view(msg).substr(0, maskFrom)}, std::string_view(msg).substr(std::min(maskFrom, msg.size())),
              limit, loc);
}

void WriteMasked(Level level, std::initializer_list<std::string_view> head, std::string_view text, size_t limit,
                 const std::source_location& loc) {
  auto& s = St();
  Entry e;
  e.at = std::chrono::system_clock::now();
  size_t maskFrom = 0;
  for (auto p : head) maskFrom += p.size();
  e.maskFrom = uint32_t(std::min<size_t>(maskFrom, kNoMask - 1));
  e.limit = uint32_t(std::min<size_t>(limit, kNoMask - 1));
  e.level = level;
  e.loc = loc;
  e.withCaller = s.useCaller.load(std::memory_order_relaxed);
  // The head's pieces and the text, one after the other.
  std::string_view small[12];
  std::vector<std::string_view> big;
  std::span<std::string_view> parts(small, head.size() + 1);
  if (head.size() >= std::size(small)) {
    big.resize(head.size() + 1);
    parts = big;
  }
  std::copy(head.begin(), head.end(), parts.begin());
  parts.back() = text;
  EnqueueParts(s, e, parts);
}

void PrintRed(std::string_view text) { Print("\x1b[31m", text); }
void PrintCyan(std::string_view text) { Print("\x1b[36m", text); }
void PrintMagenta(std::string_view text) { Print("\x1b[35m", text); }
void PrintGreen(std::string_view text) { Print("\x1b[32m", text); }

std::string Red(std::string_view text) { return Wrap("\x1b[31m", text); }
std::string Cyan(std::string_view text) { return Wrap("\x1b[36m", text); }
std::string Green(std::string_view text) { return Wrap("\x1b[32m", text); }
std::string HiGreen(std::string_view text) { return Wrap("\x1b[92m", text); }

}  // namespace kiv::log
