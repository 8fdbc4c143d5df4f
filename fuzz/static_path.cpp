// A request for a served file, as any browser may send it: the raw path, a byte range, the cache
// validators and the accepted encodings, one per input line. The path is cleaned or refused, the
// answer is one of the statuses a file server gives, a range answer is that part of the file, and
// nothing outside the served folder is ever answered (the folder holds links that lead out of it).
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzz.h"
#include "http/static_files.h"
#include "web/embed.h"

namespace fs = std::filesystem;
using namespace kiv;

namespace {

// Planted in the files outside the root and searched for in each reply body, so it must not occur
// in any file that may rightly be served, kFiles included.
constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-ROOT";

const embed::File kFiles[] = {
    {"app.3f2a9c1b.js", "console.log('app');\n"},
    {"app.3f2a9c1b.js.gz", "\x1f\x8b\x08\x00gzipped"},
    {"dir/a.txt", "plain text in a folder\n"},
    {"dir/index.html", "<!doctype html><p>folder</p>"},
    {"img/logo.png", "\x89PNG\r\n\x1a\n....IHDR"},
    {"index.html", "<!doctype html><title>root</title>"},
    {"noext", "%PDF-1.7 sniffed"},
};

void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const http::FileSource& Disk() {
  static const auto src = [] {
    fs::path base = kiv::fuzz::ScratchDir() / "static";
    fs::path root = base / "root";
    Write(base / "secret.txt", kSecret);
    Write(base / "outside" / "index.html", kSecret);
    Write(root / "index.html", "<p>root</p>");
    Write(root / "dir" / "a.txt", "a");
    Write(root / "hello.txt", "hello");
    // A relative target is resolved from the folder that holds the link: from root,
    // "../secret.txt" is base/secret.txt.
    fs::create_symlink("../secret.txt", root / "link.txt");
    fs::create_directory_symlink("../outside", root / "out");
    fs::create_symlink("hello.txt", root / "inside.txt");
    fs::create_symlink(base, root / "up");
    return http::DiskSource(root);
  }();
  return *src;
}

const http::FileSource& Embedded() {
  // The tree is static as well and declared first, so it is built before the source made from it
  // and destroyed after it.
  static const embed::Tree tree{std::span<const embed::File>(kFiles)};
  static const auto src = http::EmbeddedSource(tree);
  return *src;
}

// Names are compared exactly and the first match wins. A missing header gives an empty view, which
// CheckReply's sscanf then rejects.
std::string_view Header(const http::StaticReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

void CheckCleaned(std::string_view raw) {
  auto clean = http::CleanPath(raw);
  if (!clean) return;
  const std::string& p = *clean;
  KIV_FUZZ_CHECK(p.empty() || (p.front() != '/' && p.back() != '/'), p);
  KIV_FUZZ_CHECK(p.find("//") == std::string::npos && p.find('\\') == std::string::npos, p);
  // The bytes are read as unsigned: as signed char, the bytes of UTF-8 text from 0x80 up would be
  // negative and fail the lower bound.
  for (unsigned char c : p) KIV_FUZZ_CHECK(c >= 0x20 && c != 0x7f, p);
  std::string_view rest = p;
  // Whole segments are compared, so "a..b" passes while "a/../b" fails at its second segment. The
  // last segment has no slash after it and empties rest, which ends the loop.
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    KIV_FUZZ_CHECK(seg != "." && seg != "..", p);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
}

void CheckReply(const http::StaticReply& r, const http::StaticQuery& q) {
  switch (r.status) {
    case 200: case 206: case 301: case 304: case 400: case 404: case 405: case 416: break;
    default: KIV_FUZZ_CHECK(false, std::to_string(r.status));
  }
  // Checked for each status, so an error or redirect body may not carry the secret either.
  KIV_FUZZ_CHECK(r.body.find(kSecret) == std::string::npos, std::string(q.rest));
  if (r.status == 206) {
    auto clean = http::CleanPath(q.rest);
    KIV_FUZZ_CHECK(clean.has_value(), std::string(q.rest));
    std::string_view range = Header(r, "Content-Range");
    unsigned long long first = 0, last = 0, total = 0;
    KIV_FUZZ_CHECK(std::sscanf(std::string(range).c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3,
                   std::string(range));
    // Both ends are inclusive: "bytes 1-3/5" needs a body of 3 bytes. The order of the ends is
    // tested first, so the unsigned subtraction cannot wrap.
    KIV_FUZZ_CHECK(first <= last && last < total && r.body.size() == last - first + 1, std::string(range));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = kiv::fuzz::Split(kiv::fuzz::Text(data, size), 8);
  CheckCleaned(f[0]);
  (void)http::IsHashedName(f[0]);
  if (auto t = http::ParseHttpDate(f[4])) {
    // Times are compared, not texts, because HTTP allows more than one spelling of the same date.
    auto back = http::ParseHttpDate(http::HttpDate(*t));
    KIV_FUZZ_CHECK(back && *back == *t, http::HttpDate(*t));
  }

  http::StaticQuery q;
  // An empty line stands for GET, so short inputs still reach the serving code.
  q.method = f[7].empty() ? std::string_view("GET") : f[7];
  q.rest = f[0];
  std::string full = "/ui/" + std::string(f[0]);
  q.fullPath = full;
  q.query = f[6];
  q.range = f[1];
  q.ifRange = f[2];
  q.ifNoneMatch = f[3];
  q.ifModifiedSince = f[4];
  q.acceptEncoding = f[5];
  for (bool untrusted : {false, true}) {
    http::StaticOptions opt{untrusted};
    CheckReply(http::ServeStatic(Embedded(), opt, q), q);
    CheckReply(http::ServeStatic(Disk(), opt, q), q);
  }
  return 0;
}
