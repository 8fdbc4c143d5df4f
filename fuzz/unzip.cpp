// An uploaded ZIP archive: it is extracted below the destination, or refused part-way; no entry is
// ever written outside the destination, no link is created, and every path it reports lies inside.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "fuzz.h"
#include "util/unzip.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path box = kiv::fuzz::ScratchDir() / "box";
  const fs::path dest = box / "dest";
  const fs::path archive = kiv::fuzz::ScratchDir() / "in.zip";
  std::error_code ec;
  fs::remove_all(box, ec);
  fs::create_directories(box);
  {
    int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    KIV_FUZZ_CHECK(fd >= 0, archive.string());
    KIV_FUZZ_CHECK(::write(fd, data, size) == ssize_t(size), archive.string());
    ::close(fd);
  }

  auto out = kiv::Unzip(archive.string(), dest.string());
  if (!out.ok()) KIV_FUZZ_CHECK(!out.status.message().empty(), "a refusal without a message");
  const std::string prefix = dest.string() + "/";
  for (const auto& p : out.value) KIV_FUZZ_CHECK(p.rfind(prefix, 0) == 0, p);

  // Nothing beside the destination, no link inside it.
  for (const auto& e : fs::directory_iterator(box)) KIV_FUZZ_CHECK(e.path() == dest, e.path().string());
  if (fs::exists(dest)) {
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it)
      KIV_FUZZ_CHECK(!it->is_symlink(), it->path().string());
  }
  return 0;
}
