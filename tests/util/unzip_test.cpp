/*
 * Builds small archives with libzip in a temporary directory, runs kiv::Unzip on them, and
 * compares both the returned path list and the files on disk. MakeZip can give an entry a hostile
 * name or a Unix file type, which lets the tests show that extraction stops at the first entry it
 * refuses and keeps what it wrote before.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "util/unzip.h"

namespace {
namespace fs = std::filesystem;
using kiv::test::ReadFile;
using kiv::test::TempDir;

struct Entry {
  std::string name;
  std::string content;  // ignored for directories
  // The file type is in the top bits: 0100644 is a regular file, 040755 a directory and 0120777 a
  // symbolic link, whose content is then the link target.
  mode_t mode = 0100644;  // Unix mode with file type
};

std::string MakeZip(const TempDir& dir, const std::vector<Entry>& entries) {
  std::string path = dir / "test.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  // The loop must bind by reference: libzip reads the content buffers in zip_close, so a
  // per-iteration copy would be gone by then.
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves ownership of the buffer with the entry, so libzip does not free it.
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    // Unix tools keep the mode in the upper 16 bits of the external attributes: 0100755 is 0x81ED
    // and is stored as 0x81ED0000.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  // The archive is written to disk here, so the path is of no use to a reader before this call
  // succeeds.
  EXPECT_EQ(zip_close(z), 0);
  return path;
}

TEST(Unzip, ExtractsFilesAndFoldersInOrder) {
  TempDir dir("kiv-unzip");
  std::string zip = MakeZip(dir, {{"bin/", "", 040755},
                                  {"bin/kiv", "#!/bin/sh\n", 0100755},
                                  {"README.md", "hello", 0100644},
                                  {"deep/er/file.txt", "x", 0100600}});
  std::string dest = dir / "out";
  auto r = kiv::Unzip(zip, dest);
  ASSERT_TRUE(r.ok()) << r.message();
  // The list follows archive order and names entries, not all that was created: deep/er is made on
  // the way but is absent, and bin/ loses its slash.
  std::vector<std::string> want{dest + "/bin", dest + "/bin/kiv", dest + "/README.md", dest + "/deep/er/file.txt"};
  EXPECT_EQ(r.value, want);
  EXPECT_EQ(ReadFile(dest + "/bin/kiv"), "#!/bin/sh\n");
  EXPECT_EQ(ReadFile(dest + "/README.md"), "hello");
  EXPECT_EQ(ReadFile(dest + "/deep/er/file.txt"), "x");
  struct stat st{};
  ASSERT_EQ(::stat((dest + "/bin/kiv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);  // executable bits kept
}

TEST(Unzip, RefusesEntriesThatLeaveTheDestination) {
  struct Case {
    const char* what;
    Entry bad;
  };
  const Case cases[] = {
      {"parent path", {"../outside.txt", "evil"}},
      {"nested parent path", {"a/../../outside.txt", "evil"}},
      {"absolute name", {"/tmp/kiv-unzip-absolute.txt", "evil"}},
      {"symbolic link", {"link", "/etc/passwd", 0120777}},
      {"the destination itself", {"./", "", 040755}},
  };
  for (const auto& c : cases) {
    TempDir dir("kiv-unzip");
    std::string zip = MakeZip(dir, {{"first.txt", "one"}, c.bad, {"after.txt", "two"}});
    std::string dest = dir / "out";
    auto r = kiv::Unzip(zip, dest);
    EXPECT_FALSE(r.ok()) << c.what;
    // rfind with position 0 can match just at the start, so this tests for a prefix.
    EXPECT_EQ(r.message().rfind("illegal file path: ", 0), 0u) << c.what << ": " << r.message();
    // What came before the refused entry stays; nothing after it is written.
    EXPECT_EQ(ReadFile(dest + "/first.txt"), "one") << c.what;
    // The list is filled in on failure too, so a caller can see what was extracted before the
    // error.
    EXPECT_EQ(r.value, std::vector<std::string>{dest + "/first.txt"}) << c.what;
    EXPECT_FALSE(fs::exists(dest + "/after.txt")) << c.what;
    EXPECT_FALSE(fs::exists(dir / "outside.txt")) << c.what;
    EXPECT_FALSE(fs::exists(dest + "/link")) << c.what;
  }
  EXPECT_FALSE(fs::exists("/tmp/kiv-unzip-absolute.txt"));
}

TEST(Unzip, ReportsAMissingOrBrokenArchive) {
  TempDir dir("kiv-unzip");
  EXPECT_FALSE(kiv::Unzip(dir / "missing.zip", dir / "out").ok());
  std::string junk = dir.Write("junk.zip", "not a zip archive");
  EXPECT_FALSE(kiv::Unzip(junk, dir / "out").ok());
}

TEST(Unzip, ARelativeDestinationWorks) {
  TempDir dir("kiv-unzip");
  std::string zip = MakeZip(dir, {{"a.txt", "A"}});
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto r = kiv::Unzip(zip, ".");
  // The working directory belongs to the whole process, so it is restored before the ASSERT, which
  // would leave the function on failure.
  fs::current_path(cwd);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(ReadFile(dir / "a.txt"), "A");
}

}  // namespace
