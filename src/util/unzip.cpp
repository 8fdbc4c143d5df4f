#include "util/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

namespace kiv {
namespace fs = std::filesystem;
namespace {

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr uint8_t kOpsysUnix = 3;  // ZIP_OPSYS_UNIX

// Permission bits and kind of an entry, read as the archiver wrote them: Unix mode bits when the
// archive came from a Unix system, else the MS-DOS read-only flag.
struct EntryMode {
  mode_t perm = 0644;
  bool symlink = false;
};

EntryMode ModeOf(zip_t* z, zip_uint64_t index, bool isDir) {
  EntryMode m;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attr) == 0 && opsys == kOpsysUnix &&
      (attr >> 16) != 0) {
    mode_t mode = static_cast<mode_t>(attr >> 16);
    m.perm = mode & 07777 & ~static_cast<mode_t>(06000);  // no set-id bits from an archive
    m.symlink = S_ISLNK(mode);
    return m;
  }
  bool readOnly = (attr & 0x01) != 0;
  m.perm = isDir ? 0777 : (readOnly ? 0444 : 0666);
  return m;
}

// filepath.Join semantics: join, then remove ".", ".." and repeated separators lexically.
std::string CleanJoin(const fs::path& dest, std::string_view name) {
  std::string out = (dest / fs::path(std::string(name)).relative_path()).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string ZipError(zip_t* z) { return zip_strerror(z); }

}  // namespace

Result<std::vector<std::string>> Unzip(const std::string& archive, const std::string& dest) {
  int err = 0;
  std::unique_ptr<zip_t, ArchiveCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &err));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = fmt::format("open {}: {}", archive, zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return Status::Error(msg);
  }
  std::error_code ec;
  bool created = fs::create_directories(dest, ec);
  if (ec) return Status::Error(fmt::format("mkdir {}: {}", dest, ec.message()));
  if (created) ::chmod(dest.c_str(), 0755);

  // The containment check works on absolute paths, so a destination such as "." is handled too.
  std::string root = fs::absolute(dest, ec).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string rootPrefix = root == "/" ? root : root + "/";

  std::vector<std::string> written;
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; i++) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(z.get(), index, ZIP_FL_ENC_GUESS);
    if (!rawName) return {Status::Error(ZipError(z.get())), std::move(written)};
    std::string name = rawName;
    bool isDir = !name.empty() && name.back() == '/';
    std::string target = CleanJoin(dest, name);
    std::string absTarget = CleanJoin(root, name);
    EntryMode mode = ModeOf(z.get(), index, isDir);
    // An absolute name or a link would place data outside the destination (directly, or through a
    // later entry written via the link), so both are refused like an escaping path.
    bool absolute = !name.empty() && (name[0] == '/' || name[0] == '\\');
    if (absolute || mode.symlink || absTarget.rfind(rootPrefix, 0) != 0) {
      return {Status::Error(fmt::format("illegal file path: {}", target)), std::move(written)};
    }
    if (isDir) {
      bool made = fs::create_directories(absTarget, ec);
      if (ec) return {Status::Error(fmt::format("mkdir {}: {}", target, ec.message())), std::move(written)};
      // The owner keeps full access, or the entries inside could not be written.
      if (made) ::chmod(absTarget.c_str(), mode.perm | 0700);
      written.push_back(target);
      continue;
    }
    // Parent folders need search permission whatever the file's own bits are, or the file could
    // not be created in them.
    fs::create_directories(fs::path(absTarget).parent_path(), ec);
    if (ec) return {Status::Error(fmt::format("mkdir {}: {}", target, ec.message())), std::move(written)};
    Fd out;
    out.fd = ::open(absTarget.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode.perm);
    if (out.fd < 0) {
      return {Status::Error(fmt::format("open {}: {}", target, std::strerror(errno))), std::move(written)};
    }
    std::unique_ptr<zip_file_t, EntryCloser> in(zip_fopen_index(z.get(), index, 0));
    if (!in) return {Status::Error(ZipError(z.get())), std::move(written)};
    char buf[64 * 1024];
    for (;;) {
      zip_int64_t n = zip_fread(in.get(), buf, sizeof buf);
      if (n < 0) {
        return {Status::Error(fmt::format("read {}: {}", name, zip_file_strerror(in.get()))), std::move(written)};
      }
      if (n == 0) break;
      char* p = buf;
      auto left = static_cast<size_t>(n);
      while (left > 0) {
        ssize_t w = ::write(out.fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          return {Status::Error(fmt::format("write {}: {}", target, std::strerror(errno))), std::move(written)};
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    written.push_back(target);
  }
  return written;
}

}  // namespace kiv
