#include "util/rotating_file.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>

namespace kiv {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTimeLayout = "%Y-%m-%dT%H-%M-%S";  // then ".mmm"

std::string Stem(const fs::path& p) { return p.stem().string(); }
std::string Ext(const fs::path& p) { return p.extension().string(); }

// Parses the time stamp out of "stem-<time>.ext[.gz]"; false when the name is not one of ours.
bool BackupTime(const std::string& name, const std::string& prefix, const std::string& ext,
                std::chrono::system_clock::time_point& out) {
  std::string_view n = name;
  if (n.size() > 3 && n.substr(n.size() - 3) == ".gz") n.remove_suffix(3);
  if (n.substr(0, prefix.size()) != prefix) return false;
  if (n.size() < prefix.size() + ext.size() || n.substr(n.size() - ext.size()) != ext) return false;
  std::string ts(n.substr(prefix.size(), n.size() - prefix.size() - ext.size()));
  std::tm tm{};
  const char* end = strptime(ts.c_str(), "%Y-%m-%dT%H-%M-%S", &tm);
  if (!end) return false;
  int ms = 0;
  if (*end == '.') ms = std::atoi(end + 1);
  std::time_t t = timegm(&tm);
  out = std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(ms);
  return true;
}

// The file is compressed a chunk at a time, each chunk one gzip member: gzip, zcat and every
// gzip reader read the members back as the one original text. A busy server writes a full file
// every second or two, so compressing must stay far cheaper than serving: ISA-L's igzip at level 1
// packs these files as small as libdeflate's fastest level in 40 % of its time (1.2 GB/s against
// 0.5 GB/s here), which took about 3 % of the server's CPU off a full-load chat run.
// Written under a temporary name and renamed when whole: a process stopped while compressing (a
// busy server compresses most of the time) left a cut-off .gz beside its log, which gzip readers
// report as broken.
constexpr std::string_view kPartial = ".part";

Status GzipFile(const fs::path& src, const fs::path& dst) {
  constexpr size_t kChunk = 1 << 20;
  std::FILE* in = std::fopen(src.c_str(), "rb");
  if (!in) return Status::Error(fmt::format("open {}: {}", src.string(), std::strerror(errno)));
  fs::path part = dst;
  part += kPartial;
  std::FILE* out = std::fopen(part.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    return Status::Error(fmt::format("create {}: {}", part.string(), std::strerror(errno)));
  }
  std::vector<unsigned char> plain(kChunk), packed(kChunk + kChunk / 8 + 1024),
      levelBuf(ISAL_DEF_LVL1_DEFAULT);
  bool ok = true;
  size_t n;
  while (ok && (n = std::fread(plain.data(), 1, kChunk, in)) > 0) {
    isal_zstream z;
    isal_deflate_init(&z);
    z.gzip_flag = IGZIP_GZIP;
    z.level = 1;
    z.level_buf = levelBuf.data();
    z.level_buf_size = uint32_t(levelBuf.size());
    z.end_of_stream = 1;
    z.flush = NO_FLUSH;
    z.next_in = plain.data();
    z.avail_in = uint32_t(n);
    z.next_out = packed.data();
    z.avail_out = uint32_t(packed.size());
    // The output room exceeds deflate's worst case for a chunk, so one call writes the whole member.
    ok = isal_deflate(&z) == COMP_OK && z.internal_state.state == ZSTATE_END &&
         std::fwrite(packed.data(), 1, z.total_out, out) == z.total_out;
  }
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  if (std::fclose(out) != 0) ok = false;
  std::error_code ec;
  if (ok) fs::rename(part, dst, ec);
  if (!ok || ec) {
    fs::remove(part, ec);
    return Status::Error(fmt::format("compress {}", src.string()));
  }
  fs::remove(src, ec);
  return Status::Ok();
}

}  // namespace

RotatingFile::RotatingFile(Options opts) : opts_(std::move(opts)) {
  // Opened at once so that the file and its folder exist from the start; a failure is retried on
  // the first write, which reports it.
  (void)OpenLocked();
  miller_ = std::thread([this] { MillLoop(); });
}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lk(mu_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }
  {
    std::lock_guard lk(millMu_);
    stopping_ = true;
  }
  millCv_.notify_all();
  miller_.join();
}

fs::path RotatingFile::BackupName(std::chrono::system_clock::time_point at) const {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, std::string(kTimeLayout).c_str(), &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
  return opts_.Path.parent_path() /
         fmt::format("{}-{}.{:03}{}", Stem(opts_.Path), buf, ms, Ext(opts_.Path));
}

Status RotatingFile::OpenLocked() {
  std::error_code ec;
  auto dir = opts_.Path.parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) return Status::Error(fmt::format("can't make directories for new logfile: {}", ec.message()));
  file_ = std::fopen(opts_.Path.c_str(), "ab");
  if (!file_) return Status::Error(fmt::format("open {}: {}", opts_.Path.string(), std::strerror(errno)));
  ::fchmod(fileno(file_), 0644);
  struct stat st{};
  size_ = ::fstat(fileno(file_), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return Status::Ok();
}

Status RotatingFile::RotateLocked() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  if (fs::exists(opts_.Path, ec)) {
    fs::rename(opts_.Path, BackupName(std::chrono::system_clock::now()), ec);
    if (ec) return Status::Error(fmt::format("can't rename log file: {}", ec.message()));
  }
  Status s = OpenLocked();
  {
    std::lock_guard lk(millMu_);
    millPending_ = true;
  }
  millCv_.notify_all();
  return s;
}

Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (!file_) {
    Status s = OpenLocked();
    if (!s.ok()) return s;
  }
  if (size_ > 0 && size_ + data.size() > opts_.MaxBytes) {
    Status s = RotateLocked();
    if (!s.ok()) return s;
  }
  size_t n = std::fwrite(data.data(), 1, data.size(), file_);
  size_ += n;
  if (n != data.size()) return Status::Error(fmt::format("write {}: {}", opts_.Path.string(), std::strerror(errno)));
  return Status::Ok();
}

void RotatingFile::Flush() {
  std::lock_guard lk(mu_);
  if (file_) std::fflush(file_);
}

void RotatingFile::WaitIdle() {
  std::unique_lock lk(millMu_);
  millCv_.wait(lk, [&] { return !millPending_ && !millBusy_; });
}

void RotatingFile::MillLoop() {
  // Compressing old files is background work: it yields the cores to the requests.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  ::pthread_setname_np(::pthread_self(), "kiv-logzip");
  std::unique_lock lk(millMu_);
  for (;;) {
    millCv_.wait(lk, [&] { return millPending_ || stopping_; });
    if (!millPending_ && stopping_) return;
    millPending_ = false;
    millBusy_ = true;
    lk.unlock();
    Mill();
    lk.lock();
    millBusy_ = false;
    millCv_.notify_all();
  }
}

void RotatingFile::Mill() {
  struct Backup {
    fs::path path;
    std::chrono::system_clock::time_point at;
    bool compressed;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  auto dir = opts_.Path.parent_path();
  std::string prefix = Stem(opts_.Path) + "-";
  std::string ext = Ext(opts_.Path);
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    // What an earlier process left half compressed; its log is still there and compressed again.
    if (name.starts_with(prefix) && name.ends_with(std::string(".gz") + std::string(kPartial))) {
      fs::remove(it->path(), ec);
      continue;
    }
    std::chrono::system_clock::time_point at;
    if (!BackupTime(name, prefix, ext, at)) continue;
    backups.push_back({it->path(), at, name.size() > 3 && name.ends_with(".gz")});
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.at > b.at; });

  std::vector<Backup> keep;
  if (opts_.MaxBackups > 0) {
    // A plain file and its compressed copy count once.
    std::vector<std::string> seen;
    for (auto& b : backups) {
      std::string key = b.path.filename().string();
      if (b.compressed) key.resize(key.size() - 3);
      bool dup = std::find(seen.begin(), seen.end(), key) != seen.end();
      if (!dup) seen.push_back(key);
      if (seen.size() > static_cast<size_t>(opts_.MaxBackups)) {
        fs::remove(b.path, ec);
      } else {
        keep.push_back(b);
      }
    }
  } else {
    keep = backups;
  }
  if (opts_.MaxAgeDays > 0) {
    auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * opts_.MaxAgeDays;
    std::vector<Backup> young;
    for (auto& b : keep) {
      if (b.at < cutoff) fs::remove(b.path, ec);
      else young.push_back(b);
    }
    keep = std::move(young);
  }
  if (opts_.Compress) {
    for (auto& b : keep) {
      if (b.compressed) continue;
      fs::path gz = b.path;
      gz += ".gz";
      (void)GzipFile(b.path, gz);
    }
  }
}

}  // namespace kiv
