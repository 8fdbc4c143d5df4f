/*
 * Keeps the running configuration as one immutable record behind a shared pointer, which writers
 * replace whole under a lock while a counter tells readers that it changed. Start-up runs through
 * Load, which takes the file or the first-start defaults, repairs out-of-range values, creates the
 * data directory, publishes the record and then saves it. The save reads the published record, so
 * it has to come after the publication. Cache keys, data paths and the version text are derived
 * from the current record at each call.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <fmt/format.h>

#include "util/log.h"
#include "util/random.h"

namespace kiv::config {
namespace fs = std::filesystem;
namespace {

struct Store {
  std::shared_mutex mu;
  std::shared_ptr<const Config> current = std::make_shared<const Config>();
  std::atomic<uint64_t> generation{1};  // moves on with every change of `current`, under mu
  std::atomic<uint8_t> status{0};
};

// Never destroyed: other modules' threads may read the configuration while the process exits.
Store& St() {
  static Store* s = new Store;
  return *s;
}

Status Fatal(LoadError* err, std::string msg) {
  if (err) err->fatal = true;
  return Status::Error(std::move(msg));
}

Status ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error(std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Status::Error(std::strerror(errno));
  out = ss.str();
  return Status::Ok();
}

}  // namespace

Config Defaults() {
  using namespace std::chrono_literals;
  Config c;
  c.Port = 1092;
  c.JwtSecurity = GetRandomString(32);
  c.JwtLifetime = 48h;
  c.MaxReceptionCount = 30;
  c.SubscribeChannel = "rsc";
  c.MsgQueueName = "rsq";
  c.MsgMaxLength = 1000;
  c.PushTimeout = 10s;
  c.PushToken = GetRandomString(32);
  c.CachePrefix = "vik";
  c.DataPath = "data";
  c.PluginMaxExTime = 10s;
  // Positional, in the member order of DialogConfig: reordering that struct would move these
  // values to other fields without a compile error.
  c.DialogConfig = {35s, 40s, 600s, 5s, 15s};
  // A fresh installation runs on the embedded key store: an empty address selects it.
  c.RedisConfig.Store = {"", "", "", 1, 0, 300s};
  auto& db = c.MySQLConfig.LogicConfig;
  db.Host = "127.0.0.1";
  db.Port = 3306;
  db.Prefix = "kiv_";
  db.Idle = 4;
  db.IdleTime = 1h;
  db.MaxLifetime = 1h;
  db.HeartBeatTime = 30s;
  db.Active = 50;
  db.MaxOpen = 10;
  db.Enable = 0;  // 0: the embedded SQLite store
  c.Limits = {.SendQueueWait = kDefaultSendQueueWait,
              .MaxMessageSize = kDefaultMaxMessageSize,
              .RecordSaveEvery = kDefaultRecordSaveEvery,
              .MaxMessageText = kDefaultMaxMessageText,
              .MaxTranscriptBytes = kDefaultMaxTranscriptBytes,
              .MaxPictureBytes = kDefaultMaxPictureBytes,
              .MaxFileBytes = kDefaultMaxFileBytes,
              .MaxPicturePixels = kDefaultMaxPicturePixels,
              .VisitorUploadsPerMinute = kDefaultVisitorUploadsPerMinute};
  c.Limits.CaptchaPerMinute = kDefaultCaptchaPerMinute;
  c.Limits.MaxConnsPerAddress = kDefaultMaxConnsPerAddress;
  return c;
}

std::string GetStatusMsg(SystemStatus s) {
  switch (s) {
    case SystemStatus::SysUnderMaintenance: return "系统维护中";
    case SystemStatus::SysUnConfigure: return "需要完成安装";
    case SystemStatus::SysMySQLError: return "MySQL维护中";
    case SystemStatus::SysRedisError: return "Redis维护中";
    default: return "";
  }
}

std::string GetExecPath() {
  // Resolved once per process, on the first call; a failed lookup is kept too and gives empty text
  // from then on.
  static const std::string path = [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
  }();
  return path;
}

Result<std::shared_ptr<const Config>> Load(const std::string& configFile, LoadError* err) {
  Config c;
  c.ServerId = GetRandomString(16);
  c.ExecPath = GetExecPath();

  std::string path;
  bool read = true;
  if (!configFile.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(configFile, ec);
    if (ec) return Fatal(err, fmt::format("获取配置文件路径失败 {}", abs.string()));
    path = abs.lexically_normal().string();
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      return Fatal(err, fmt::format("获取配置文件失败 stat {}: {}", path, std::strerror(errno)));
    }
    if (S_ISDIR(st.st_mode)) return Fatal(err, "请指定要使用的配置文件");
  } else {
    path = (fs::path(c.ExecPath) / "config.yaml").string();
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      std::string serverId = c.ServerId, execPath = c.ExecPath;
      c = Defaults();
      c.ServerId = serverId;
      c.ExecPath = execPath;
      read = false;
    }
  }
  if (read) {
    std::string text;
    if (!ReadFile(path, text).ok()) return Fatal(err, fmt::format("读取配置文件内容失败 {}", path));
    // `c` is still blank here, not filled from Defaults: a key the file lacks stays zero or empty
    // unless a repair below fills it.
    Status s = DecodeYaml(text, c);
    if (!s.ok()) return Fatal(err, fmt::format("初始化配置文件失败 {}", s.message()));
  }

  // The data directory sits beside the configuration file, whatever DataPath looks like.
  fs::path dataDir = fs::path(path).parent_path() / fs::path(c.DataPath).relative_path();
  // relative_path drops a leading slash: with /etc/kiv/config.yaml, both `data/` and `/data` give
  // /etc/kiv/data once the trailing slash is cut below.
  c.AbsDataPath = dataDir.lexically_normal().string();
  while (c.AbsDataPath.size() > 1 && c.AbsDataPath.back() == '/') c.AbsDataPath.pop_back();
  {
    std::error_code ec;
    fs::create_directories(c.AbsDataPath, ec);
    if (ec) return Fatal(err, fmt::format("创建数据目录失败，请检查是否有写权限 {}", ec.message()));
  }

  c.LaunchAt = std::chrono::system_clock::now();
  c.AbsConfigFile = path;
  if (c.PushToken.empty()) c.PushToken = GetRandomString(32);
  // An empty signing secret would let anyone mint login tokens: draw one like a first start does.
  if (c.JwtSecurity.empty()) c.JwtSecurity = GetRandomString(32);
  // Ends up in 1..100: 0 and -5 become 30, 150 becomes 100. The corrected value is also what the
  // save writes back.
  if (c.MaxReceptionCount <= 0) {
    c.MaxReceptionCount = 30;
  } else if (c.MaxReceptionCount > 100) {
    c.MaxReceptionCount = 100;
    log::PrintRed("客服同时接待最大数量不能超过100");
  }
  // Zero or negative limits fall back to their defaults, so 0 cannot switch a limit off.
  if (c.Limits.SendQueueWait <= Duration::zero()) c.Limits.SendQueueWait = kDefaultSendQueueWait;
  if (c.Limits.MaxMessageSize <= 0) c.Limits.MaxMessageSize = kDefaultMaxMessageSize;
  if (c.Limits.CaptchaPerMinute <= 0) c.Limits.CaptchaPerMinute = kDefaultCaptchaPerMinute;
  if (c.Limits.MaxConnsPerAddress <= 0) c.Limits.MaxConnsPerAddress = kDefaultMaxConnsPerAddress;
  if (c.Limits.RecordSaveEvery <= Duration::zero()) c.Limits.RecordSaveEvery = kDefaultRecordSaveEvery;
  if (c.Limits.MaxMessageText <= 0) c.Limits.MaxMessageText = kDefaultMaxMessageText;
  if (c.Limits.MaxTranscriptBytes <= 0) c.Limits.MaxTranscriptBytes = kDefaultMaxTranscriptBytes;
  if (c.Limits.MaxPictureBytes <= 0) c.Limits.MaxPictureBytes = kDefaultMaxPictureBytes;
  if (c.Limits.MaxFileBytes <= 0) c.Limits.MaxFileBytes = kDefaultMaxFileBytes;
  if (c.Limits.MaxPicturePixels <= 0) c.Limits.MaxPicturePixels = kDefaultMaxPicturePixels;
  if (c.Limits.VisitorUploadsPerMinute <= 0) c.Limits.VisitorUploadsPerMinute = kDefaultVisitorUploadsPerMinute;

  // These two failures leave `fatal` unset, so Init returns them instead of exiting. They come
  // before Set, so the record published earlier stays in force and the file is not rewritten.
  if (c.MsgQueueName.empty()) return Status::Error("msgQueueName 未配置");
  if (c.SubscribeChannel.empty()) return Status::Error("subscribeChannel 未配置");

  Set(c);
  SetSysStatus(SystemStatus::SysOK);
  Status saved = SaveConfigToFile();
  if (!saved.ok()) return saved;
  return Get();
}

Result<std::shared_ptr<const Config>> Init(const std::string& configFile) {
  LoadError err;
  auto r = Load(configFile, &err);
  if (!r.ok() && err.fatal) {
    log::PrintRed(r.message());
    std::exit(1);
  }
  return r;
}

std::shared_ptr<const Config> Get() {
  auto& s = St();
  // Each thread keeps the configuration it read last for as long as the generation stays: the
  // shared lock of every read (several per chat message) bounced between the I/O threads.
  thread_local uint64_t seen = 0;
  thread_local std::shared_ptr<const Config> mine;
  // `seen` starts at 0 and the counter at 1, so a thread's first call always loads. The acquire
  // pairs with the release in Update and Set.
  if (s.generation.load(std::memory_order_acquire) != seen) {
    std::shared_lock lk(s.mu);
    mine = s.current;
    // Read again under the lock, which writers hold while they move the counter: the number then
    // belongs to the pointer just copied. Reusing the value tested above could store an older
    // number and cost a needless reload.
    seen = s.generation.load(std::memory_order_relaxed);
  }
  return mine;
}

// Copy, change and publish happen under the exclusive lock, so concurrent updates follow one
// another and none is lost. `change` must therefore not call Get, Set, Update or SaveConfigToFile,
// which may lock the same mutex. If it throws, the current record stays as it was.
void Update(const std::function<void(Config&)>& change) {
  auto& s = St();
  std::unique_lock lk(s.mu);
  auto next = std::make_shared<Config>(*s.current);
  change(*next);
  s.current = std::move(next);
  s.generation.fetch_add(1, std::memory_order_release);
}

void Set(Config c) {
  auto& s = St();
  // Built before the lock is taken, so readers wait only for the pointer swap.
  auto next = std::make_shared<const Config>(std::move(c));
  std::unique_lock lk(s.mu);
  s.current = std::move(next);
  s.generation.fetch_add(1, std::memory_order_release);
}

// Counts from 1, so a cache that starts with 0 is stale at its first check. Take the number before
// calling Get: a change in between then costs one extra rebuild, while the other order could mark
// old data as current.
uint64_t Generation() { return St().generation.load(std::memory_order_acquire); }

SystemStatus SysStatus() { return static_cast<SystemStatus>(St().status.load(std::memory_order_acquire)); }
// Every key-store call sets the status (kv::Use): storing only a change keeps that cache line shared
// between the threads instead of written by each of them at every message.
void SetSysStatus(SystemStatus v) {
  auto& status = St().status;
  if (status.load(std::memory_order_relaxed) != static_cast<uint8_t>(v))
    status.store(static_cast<uint8_t>(v), std::memory_order_release);
}

std::string GetCacheKey(std::string_view key) {
  auto c = Get();
  // `prefix` refers into the record, which `c` keeps alive until the return. With the default
  // prefix, key `rsc` gives `vik:rsc`.
  const std::string& prefix = c->CachePrefix.empty() ? c->Sid : c->CachePrefix;
  std::string out;
  out.reserve(prefix.size() + 1 + key.size());
  out += prefix;
  out += ':';
  out += key;
  return out;
}

std::string GetSubscribeChannel() { return GetCacheKey(Get()->SubscribeChannel); }

std::string GetDataPath(std::string_view name) {
  // A leading slash is dropped from `name`, because joining an absolute path would replace the
  // data directory: `/a.png` gives a.png inside AbsDataPath.
  return (fs::path(Get()->AbsDataPath) / fs::path(std::string(name)).relative_path()).string();
}

Status SaveConfigToFile() {
  // One save at a time: two truncating writes of different lengths could leave a mixed file. The
  // snapshot is taken inside the lock, so the last save writes the newest record.
  static std::mutex saveMu;
  std::lock_guard lk(saveMu);
  auto c = Get();
  std::string text;
  // Encoding comes before the open, which truncates: if it throws, the file on disk is still
  // untouched.
  try {
    text = EncodeYaml(*c);
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
  // The mode given to open counts only when it creates the file, so fchmod narrows a file that
  // already existed with wider rights.
  int fd = ::open(c->AbsConfigFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error(fmt::format("open {}: {}", c->AbsConfigFile, std::strerror(errno)));
  ::fchmod(fd, 0600);
  ssize_t n = ::write(fd, text.data(), text.size());
  // Kept before close, which may overwrite errno.
  int werr = errno;
  ::close(fd);
  if (n < 0) return Status::Error(fmt::format("write {}: {}", c->AbsConfigFile, std::strerror(werr)));
  if (static_cast<size_t>(n) != text.size()) {
    return Status::Error(fmt::format("write {}: short write", c->AbsConfigFile));
  }
  return Status::Ok();
}

std::string InitInstallCode() {
  std::string code;
  // Test and creation run inside one Update, so callers on different threads get the same code.
  // The code is not among the described fields, so it is not saved and a restart starts without
  // one.
  Update([&](Config& c) {
    if (c.InstallCode.empty()) c.InstallCode = GetRandomString(39);
    code = c.InstallCode;
  });
  const std::string title = "====== 您的安装授权码 ======";
  log::Info(log::Red(title));
  log::Info(log::Red(code));
  log::Info(log::Cyan(code));
  log::Info(log::HiGreen(code));
  log::Info(log::Red(title));
  return code;
}

void ClearInstallCode() {
  Update([](Config& c) { c.InstallCode.clear(); });
}

std::string LogoVersion() {
  auto c = Get();
  if (c->Revision.empty()) return std::string(Version);
  // For example `4.0.12 (main-abc123)` from CommitVersion 12, Branch main and Revision abc123.
  return fmt::format("{}.{} ({}-{})", Version, c->CommitVersion, c->Branch, c->Revision);
}

}  // namespace kiv::config
