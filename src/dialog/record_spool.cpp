#include "dialog/record_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "storage/sql/holder.h"
#include "util/json.h"
#include "util/log.h"

namespace kiv::dialog::spool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tables::DialogRecords;

constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kMaxRetry = std::chrono::seconds(30);  // as often as the store's watch reconnects
// Failures in a row while the store answers: such a draft is refused for what it holds, and retrying
// it would never end. It is set aside in its file (".rejected") for an operator.
constexpr int kRefusedLimit = 5;

struct Entry {
  DialogRecords draft;
  uint64_t version = 0;  // raised by every Keep: a retry that stored an older draft keeps the newer
  Clock::time_point due{};
  Clock::duration backoff = kFirstRetry;
  bool busy = false;  // a retry is storing it now
  int attempts = 0;
  int refused = 0;  // failures in a row while the store answered a ping
};

std::string Key(std::string_view dialogId, std::string_view sessionId) {
  std::string k(dialogId);
  k.push_back('\x1f');
  k.append(sessionId);
  return k;
}

// The file name is the key in hex: ids come from visitors and must never shape a path.
fs::path FileOf(const std::string& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(key.size() * 2 + 5);
  for (unsigned char c : key) {
    name.push_back(kHex[c >> 4]);
    name.push_back(kHex[c & 15]);
  }
  name += ".json";
  return fs::path(config::GetDataPath("spool/records")) / name;
}

// Written to a temporary file, flushed to the disk and renamed: a kill or power loss leaves the old
// draft or the new one, never half of one.
Status WriteFile(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error(std::string("open ") + tmp.string() + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Status::Error(std::string("write ") + tmp.string() + ": " + std::strerror(e));
    }
    off += size_t(n);
  }
  ::fsync(fd);
  ::close(fd);
  fs::rename(tmp, path, ec);
  if (ec) return Status::Error("rename " + path.string() + ": " + ec.message());
  if (int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::Ok();
}

class Spool {
 public:
  void Keep(DialogRecords draft, std::string_view error) {
    std::string key = Key(draft.DialogId, draft.SessionId);
    Status written = WriteFile(FileOf(key), json::Encode(draft));
    if (!written.ok()) log::Error("会话记录写入暂存文件失败", {{"dialogId", draft.DialogId}, {"error", written.message()}});
    bool fresh = false;
    {
      std::lock_guard lk(mu_);
      auto [it, added] = entries_.try_emplace(key);
      Entry& e = it->second;
      e.draft = std::move(draft);
      ++e.version;
      if (added) {
        e.due = Clock::now() + kFirstRetry;
        fresh = true;
      }
      EnsureThreadLocked();
    }
    if (fresh) {
      log::Error("保存会话记录失败，稍后重试",
                 {{"dialogId", std::string(key.substr(0, key.find('\x1f')))}, {"error", std::string(error)}});
    }
    cv_.notify_all();
  }

  bool Replace(DialogRecords& draft) {
    std::string key = Key(draft.DialogId, draft.SessionId);
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return false;
      // Written under the lock: the retry removes the file of a stored draft under it too.
      Status written = WriteFile(FileOf(key), json::Encode(draft));
      if (!written.ok()) log::Error("会话记录写入暂存文件失败", {{"dialogId", draft.DialogId}, {"error", written.message()}});
      it->second.draft = std::move(draft);
      ++it->second.version;
    }
    cv_.notify_all();
    return true;
  }

  void Start() {
    std::vector<DialogRecords> found;
    std::error_code ec;
    fs::path dir = config::GetDataPath("spool/records");
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() == ".tmp") {
        fs::remove(p, ec);
        continue;
      }
      if (p.extension() != ".json") continue;
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      DialogRecords r;
      if (Status st = json::Decode(ss.str(), r); !st.ok() || r.DialogId.empty() || r.SessionId.empty()) {
        // Kept aside, not deleted: an operator can still read what it held.
        log::Error("会话记录暂存文件无法读取", {{"file", p.string()}, {"error", st.ok() ? "incomplete" : st.message()}});
        fs::rename(p, fs::path(p).replace_extension(".bad"), ec);
        continue;
      }
      found.push_back(std::move(r));
    }
    std::lock_guard lk(mu_);
    for (auto& r : found) {
      std::string key = Key(r.DialogId, r.SessionId);
      Entry& e = entries_[key];
      e.draft = std::move(r);
      ++e.version;
      e.due = Clock::now();
    }
    if (!found.empty()) log::Infof("读取暂存的会话记录 {} 条", found.size());
    EnsureThreadLocked();
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
  }

  void RetryNow() {
    {
      std::lock_guard lk(mu_);
      for (auto& [_, e] : entries_) e.due = Clock::now();
    }
    cv_.notify_all();
  }

 private:
  void EnsureThreadLocked() {
    if (started_) return;
    started_ = true;
    // Lives as long as the process, like the other long-lived tasks; a draft it has not stored yet
    // is in its file.
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      auto now = Clock::now();
      auto next = Clock::time_point::max();
      std::string dueKey;
      for (auto& [k, e] : entries_) {
        if (e.busy) continue;
        if (e.due <= now) {
          dueKey = k;
          break;
        }
        next = std::min(next, e.due);
      }
      if (dueKey.empty()) {
        if (next == Clock::time_point::max()) cv_.wait(lk);
        else cv_.wait_until(lk, next);
        continue;
      }
      Entry& e = entries_[dueKey];
      e.busy = true;
      DialogRecords draft = e.draft;
      uint64_t version = e.version;
      lk.unlock();
      DialogRecords saved;
      std::string stored;
      Status st = StoreRecordDraft(draft, saved, stored);
      bool storeAnswers = false;
      if (!st.ok()) {
        auto store = sql::Use();
        storeAnswers = store && store->Ping().ok();
      }
      lk.lock();
      auto it = entries_.find(dueKey);
      if (it == entries_.end()) continue;
      Entry& cur = it->second;
      cur.busy = false;
      ++cur.attempts;
      if (!st.ok()) {
        cur.refused = storeAnswers ? cur.refused + 1 : 0;
        if (cur.refused >= kRefusedLimit && cur.version == version) {
          entries_.erase(it);
          std::error_code ec;
          fs::path file = FileOf(dueKey);
          fs::rename(file, fs::path(file).replace_extension(".rejected"), ec);
          log::Error("会话记录被存储拒绝，已另存",
                     {{"dialogId", draft.DialogId}, {"error", st.message()}, {"file", file.string()}});
          continue;
        }
        cur.backoff = std::min<Clock::duration>(cur.backoff * 2, kMaxRetry);
        cur.due = Clock::now() + cur.backoff;
        continue;
      }
      if (cur.version != version) {
        // A newer draft arrived while this one was stored: store that one now (it lays over this).
        cur.due = Clock::now();
        continue;
      }
      int attempts = cur.attempts;
      entries_.erase(it);
      std::error_code ec;
      fs::remove(FileOf(dueKey), ec);
      log::Info("会话记录已补存", {{"dialogId", draft.DialogId}, {"attempts", attempts}});
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
  bool started_ = false;
};

Spool& Instance() {
  static Spool* s = new Spool();  // never destroyed: its thread outlives static destruction
  return *s;
}

}  // namespace

void Keep(DialogRecords draft, std::string_view error) { Instance().Keep(std::move(draft), error); }
bool Replace(DialogRecords& draft) { return Instance().Replace(draft); }
void Start() {
  static std::once_flag once;
  std::call_once(once, [] { Instance().Start(); });
}
size_t Size() { return Instance().Size(); }
void RetryNow() { Instance().RetryNow(); }

}  // namespace kiv::dialog::spool
