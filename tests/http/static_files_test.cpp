/*
 * Serves files from a disk folder or from trees embedded in the program and checks status, headers
 * and body without a network. Path cleaning, hashed names and HTTP dates are tested on their own
 * first; the remaining tests build a request with Get and pass it to ServeStatic with a source.
 * Disk tests create their files in a TempDir that removes itself, while embedded tests rely on the
 * real bundled content. Since each call returns a complete reply, later requests can reuse the
 * validators of an earlier one.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "web/embed.h"

namespace {
namespace fs = std::filesystem;
using kiv::http::FileSource;
using kiv::http::ServeStatic;
using kiv::http::StaticQuery;
using kiv::http::StaticReply;

// Compares names with exact case and returns the first match. An empty optional means the header
// is absent, which differs from a header with an empty value.
std::optional<std::string> Header(const StaticReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the trailing X characters in place, so the template must be a writable
    // string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "kiv-static-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the test with a link
  // back to its parent folder can be cleaned up too.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void Write(const std::string& rel, const std::string& data) const {
    fs::create_directories((path_ / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // request reads it. Binary mode keeps the bytes unchanged.
    std::ofstream(path_ / rel, std::ios::binary) << data;
  }

 private:
  fs::path path_;
};

TEST(CleanPath, NormalisesOrRefuses) {
  struct Case {
    const char* raw;
    std::optional<std::string> want;
  };
  // An empty string means the root folder, and nullopt means refused. Empty and single-dot
  // segments are dropped, so //a/./b// becomes a/b. A parent segment is refused, not resolved:
  // /a/.. fails although it would stay inside the root. Encoded slashes are refused as well,
  // because decoding them would add segments.
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"/a/b.txt", "a/b.txt"},
      {"//a/./b//", "a/b"},
      {"/%E4%BD%A0.txt", "你.txt"},
      {"/a%20b", "a b"},
      {"/../etc/passwd", std::nullopt},
      {"/a/../../b", std::nullopt},
      {"/a/..", std::nullopt},
      {"/%2e%2e/x", std::nullopt},
      {"/%2E%2E%2Fx", std::nullopt},
      {"/a%2fb", std::nullopt},
      {"/a%2Fb", std::nullopt},
      {"/a%5cb", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/..\\x", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/a%0ab", std::nullopt},
      {"/bad%zz", std::nullopt},
      {"/trunc%2", std::nullopt},
      {"/trunc%", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kiv::http::CleanPath(c.raw), c.want) << c.raw;
  // The length of 4 is given because the literal would otherwise end at the zero byte, and this
  // row would only test "/a".
  EXPECT_EQ(kiv::http::CleanPath(std::string("/a\0b", 4)), std::nullopt);
}

// A hashed name changes with its content, so it can be cached for long. The hash has to stand next
// to a name and an extension: 3f2a9c1b7d4e alone does not count, nor does a long plain word such
// as notification.
TEST(HashedNames, CacheableOnlyWithContentHash) {
  EXPECT_TRUE(kiv::http::IsHashedName("app.3f2a9c1b.js"));
  EXPECT_TRUE(kiv::http::IsHashedName("index-BzX3kL9a.css"));
  EXPECT_TRUE(kiv::http::IsHashedName("chunk-vendors.3f2a9c1b.js.gz"));
  EXPECT_FALSE(kiv::http::IsHashedName("bundle.js"));
  EXPECT_FALSE(kiv::http::IsHashedName("favicon.ico"));
  EXPECT_FALSE(kiv::http::IsHashedName("3f2a9c1b7d4e"));
  EXPECT_FALSE(kiv::http::IsHashedName("notification.js"));
}

TEST(HttpDate, RoundTrip) {
  // A whole number of seconds, since the HTTP date format holds no fractions and the round trip
  // would lose them.
  auto t = std::chrono::system_clock::from_time_t(784111777);
  EXPECT_EQ(kiv::http::HttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(kiv::http::ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(kiv::http::ParseHttpDate("yesterday"), std::nullopt);
  // Years the clock cannot hold and fields out of range are no date (the header is then ignored).
  for (const char* bad : {"Fri, 31 Dec 9999 23:59:59 GMT", "Sun, 06 Nov -2147483648 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 00 Nov 1994 08:49:37 GMT"})
    EXPECT_EQ(kiv::http::ParseHttpDate(bad), std::nullopt) << bad;
}

// full is the path as the client sent it and rest is the part below the mount point:
// /uploads/images/a.png gives /images/a.png. Files are looked up by rest, while redirects need the
// last segment of full.
StaticQuery Get(std::string_view full, std::string_view rest) {
  StaticQuery q;
  q.method = "GET";
  q.fullPath = full;
  q.rest = rest;
  return q;
}

TEST(StaticDisk, ServesFilesWithTypeAndValidators) {
  TempDir d;
  d.Write("images/a.png", "\x89PNG\r\n\x1a\nrest");
  d.Write("noext", "<html><body>hi</body></html>");
  auto src = kiv::http::DiskSource(d.path());
  auto r = ServeStatic(*src, {}, Get("/uploads/images/a.png", "/images/a.png"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "Content-Type"), "image/png");
  EXPECT_EQ(r.body, "\x89PNG\r\n\x1a\nrest");
  ASSERT_TRUE(Header(r, "ETag"));
  ASSERT_TRUE(Header(r, "Last-Modified"));

  auto q = Get("/uploads/images/a.png", "/images/a.png");
  std::string etag = *Header(r, "ETag");
  q.ifNoneMatch = etag;
  auto nm = ServeStatic(*src, {}, q);
  EXPECT_EQ(nm.status, 304);
  EXPECT_TRUE(nm.body.empty());
  // The 304 repeats the ETag, so the client knows which stored copy is still current.
  EXPECT_EQ(Header(nm, "ETag"), etag);

  q.ifNoneMatch = "\"other\"";
  EXPECT_EQ(ServeStatic(*src, {}, q).status, 200);

  auto q2 = Get("/uploads/images/a.png", "/images/a.png");
  std::string lm = *Header(r, "Last-Modified");
  // Sending back the same date must count as unchanged. The file time may carry a fraction of a
  // second that the header cannot, so the two are compared in whole seconds.
  q2.ifModifiedSince = lm;
  EXPECT_EQ(ServeStatic(*src, {}, q2).status, 304);
  // This date lies before the file was written, so the file counts as modified and is sent in
  // full.
  q2.ifModifiedSince = "Sun, 06 Nov 1994 08:49:37 GMT";
  EXPECT_EQ(ServeStatic(*src, {}, q2).status, 200);

  // No extension: the content decides.
  auto sniffed = ServeStatic(*src, {}, Get("/uploads/noext", "/noext"));
  EXPECT_EQ(Header(sniffed, "Content-Type"), "text/html; charset=utf-8");
}

TEST(StaticDisk, FoldersAndMissingFiles) {
  TempDir d;
  d.Write("site/index.html", "<p>index</p>");
  d.Write("empty/x/y.txt", "y");
  auto src = kiv::http::DiskSource(d.path());

  auto idx = ServeStatic(*src, {}, Get("/csp/site/", "/site/"));
  EXPECT_EQ(idx.status, 200);
  EXPECT_EQ(idx.body, "<p>index</p>");
  EXPECT_EQ(Header(idx, "Cache-Control"), "no-cache");

  auto q = Get("/csp/site", "/site");
  q.query = "a=1";
  auto redirect = ServeStatic(*src, {}, q);
  EXPECT_EQ(redirect.status, 301);
  // The location is relative: from /csp/site a browser resolves site/ to /csp/site/. The slash is
  // needed for relative links in the index page to work, and the query has to be carried along.
  EXPECT_EQ(Header(redirect, "Location"), "site/?a=1");

  EXPECT_EQ(ServeStatic(*src, {}, Get("/csp/empty/", "/empty/")).status, 404);  // no listing
  EXPECT_EQ(ServeStatic(*src, {}, Get("/csp/", "/")).status, 404);
  EXPECT_EQ(ServeStatic(*src, {}, Get("/csp/nothing.txt", "/nothing.txt")).status, 404);
}

TEST(StaticDisk, TraversalAndLinksOutsideTheRootAreRefused) {
  TempDir outer;
  outer.Write("secret.txt", "secret");
  outer.Write("root/in.txt", "in");
  // Only root is served. The link up leads back to its parent and s.txt points at the file beside
  // root, so both paths look normal as text and only resolving the links shows that they leave the
  // root.
  fs::create_directory_symlink(outer.path(), outer.path() / "root" / "up");
  fs::create_symlink(outer.path() / "secret.txt", outer.path() / "root" / "s.txt");
  auto src = kiv::http::DiskSource(outer.path() / "root");

  for (const char* rest : {"/../secret.txt", "/%2e%2e/secret.txt", "/%2e%2e%2fsecret.txt",
                           "/..%5csecret.txt", "/..\\secret.txt", "/in.txt%00", "/up/secret.txt",
                           "/s.txt", "/up/root/../secret.txt"}) {
    auto r = ServeStatic(*src, {}, Get(std::string("/uploads") + rest, rest));
    EXPECT_NE(r.status, 200) << rest;
    // The file names contain the same word, so an error page that repeated the requested path
    // would fail here too.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << rest;
  }
  // Shows that the source does work, so the refusals above are not just a folder that serves
  // nothing.
  EXPECT_EQ(ServeStatic(*src, {}, Get("/uploads/in.txt", "/in.txt")).status, 200);
}

TEST(StaticDisk, UntrustedTreeHeadersOnEveryReply) {
  TempDir d;
  d.Write("x.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
  auto src = kiv::http::DiskSource(d.path());
  kiv::http::StaticOptions opt;
  opt.untrusted = true;
  // One served file, one missing file and one refused path: the headers must be set before the
  // outcome is known, not only on success.
  for (const char* rest : {"/x.svg", "/missing.html", "/../x"}) {
    auto r = ServeStatic(*src, opt, Get(std::string("/uploads") + rest, rest));
    EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff") << rest;
    EXPECT_EQ(Header(r, "Content-Security-Policy"), "sandbox") << rest;
  }
  auto plain = ServeStatic(*src, {}, Get("/csp/x.svg", "/x.svg"));
  EXPECT_FALSE(Header(plain, "Content-Security-Policy"));
}

TEST(StaticEmbedded, WidgetTreeGzipHeadAndConditional) {
  auto src = kiv::http::EmbeddedSource(kiv::embed::Widget());
  auto plain = ServeStatic(*src, {}, Get("/client/bundle.js", "/bundle.js"));
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(Header(plain, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(Header(plain, "Content-Encoding"));
  // Sent on the uncompressed reply too, because a shared cache must know that the answer depends
  // on Accept-Encoding before it stores either form.
  EXPECT_EQ(Header(plain, "Vary"), "Accept-Encoding");

  auto q = Get("/client/bundle.js", "/bundle.js");
  q.acceptEncoding = "deflate, gzip;q=0.8, br";
  auto gz = ServeStatic(*src, {}, q);
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(Header(gz, "Content-Encoding"), "gzip");
  // The type comes from the requested name, not from the .gz copy whose bytes are sent.
  EXPECT_EQ(Header(gz, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(gz.body.substr(0, 2), "\x1f\x8b");
  // The two forms differ in their bytes, so they need different tags; otherwise a cached copy of
  // one could be confirmed as the other.
  EXPECT_NE(Header(gz, "ETag"), Header(plain, "ETag"));

  // A weight of zero means the client refuses gzip, so finding the word in the header is not
  // enough.
  q.acceptEncoding = "gzip;q=0";
  EXPECT_FALSE(Header(ServeStatic(*src, {}, q), "Content-Encoding"));

  auto h = Get("/client/bundle.js", "/bundle.js");
  h.method = "HEAD";
  auto head = ServeStatic(*src, {}, h);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.headOnly);
  EXPECT_EQ(head.body, plain.body);  // the server sends the length, not the body

  auto c = Get("/client/bundle.js", "/bundle.js");
  std::string etag = *Header(plain, "ETag");
  // If-None-Match may hold a list, and one matching tag at any place in it is enough for a 304.
  const std::string list = "\"x\", " + etag;
  c.ifNoneMatch = list;
  EXPECT_EQ(ServeStatic(*src, {}, c).status, 304);

  auto entry = ServeStatic(*src, {}, Get("/client/entry.html", "/entry.html"));
  EXPECT_EQ(entry.status, 200);
  EXPECT_EQ(Header(entry, "Cache-Control"), "no-cache");
  EXPECT_NE(entry.body.find("'bundle.js' + location.search + location.hash"), std::string::npos);
  EXPECT_NE(entry.body.find("<title>在线客服</title>"), std::string::npos);

  EXPECT_EQ(ServeStatic(*src, {}, Get("/client/nope.js", "/nope.js")).status, 404);
  // A refused path gives 400, unlike the 404 for a well-formed name that is not in the tree.
  EXPECT_EQ(ServeStatic(*src, {}, Get("/client/%2e%2e/entry.html", "/%2e%2e/entry.html")).status, 400);
}

TEST(StaticEmbedded, ConsoleFolderServesIndex) {
  auto src = kiv::http::EmbeddedSource(kiv::embed::Console());
  auto r = ServeStatic(*src, {}, Get("/ui/", "/"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("id=\"app\""), std::string::npos);
  // The mount point without a slash leaves rest empty, and the answer is a redirect to ui/ instead
  // of the index page.
  auto redirect = ServeStatic(*src, {}, Get("/ui", ""));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(Header(redirect, "Location"), "ui/");
  EXPECT_EQ(ServeStatic(*src, {}, Get("/ui/js/none.js", "/js/none.js")).status, 404);
}

TEST(EmbeddedTree, SortedAndByteExact) {
  for (const auto* tree : {&kiv::embed::Console(), &kiv::embed::Widget()}) {
    auto files = tree->Files();
    ASSERT_FALSE(files.empty());
    // Strictly less, so this also rules out two entries with the same path.
    for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
  }
  const auto* f = kiv::embed::Widget().Find("bundle.js");
  ASSERT_NE(f, nullptr);
  // The widget's script travels with its pre-compressed copy.
  const auto* gz = kiv::embed::Widget().Find("bundle.js.gz");
  ASSERT_NE(gz, nullptr);
  EXPECT_EQ(gz->data.substr(0, 2), "\x1f\x8b");
  EXPECT_TRUE(kiv::embed::Widget().IsDir(""));
  EXPECT_FALSE(kiv::embed::Widget().IsDir("bundle.js"));
}

}  // namespace

namespace {

TEST(StaticRanges, OneRangeIsServedPartially) {
  auto src = kiv::http::EmbeddedSource(kiv::embed::Widget());
  auto whole = ServeStatic(*src, {}, Get("/client/bundle.js", "/bundle.js"));
  const std::string& body = whole.body;
  const std::string size = std::to_string(body.size());
  struct Case {
    std::string range;
    int status;
    std::string part;
    std::string contentRange;
  };
  // Both ends of a range count, so 0-9 is ten bytes; -4 means the last four. An end past the file
  // is cut to its last byte, but a start past it gives 416. Several ranges, a reversed range or an
  // unknown unit are ignored and the whole file is sent. The two rows with 99999 need a bundle of
  // at most 99999 bytes.
  const Case cases[] = {
      {"bytes=0-9", 206, body.substr(0, 10), "bytes 0-9/" + size},
      {"bytes=5-", 206, body.substr(5), "bytes 5-" + std::to_string(body.size() - 1) + "/" + size},
      {"bytes=-4", 206, body.substr(body.size() - 4),
       "bytes " + std::to_string(body.size() - 4) + "-" + std::to_string(body.size() - 1) + "/" + size},
      {"bytes=0-99999", 206, body, "bytes 0-" + std::to_string(body.size() - 1) + "/" + size},
      {"bytes=99999-", 416, "", "bytes */" + size},
      {"bytes=0-1,4-5", 200, body, ""},
      {"bytes=9-3", 200, body, ""},
      {"items=0-3", 200, body, ""},
  };
  for (const auto& c : cases) {
    auto q = Get("/client/bundle.js", "/bundle.js");
    q.range = c.range;
    auto r = ServeStatic(*src, {}, q);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.part) << c.range;
    // Replies of status 200 carry no Content-Range, which value_or turns into the empty string of
    // the table.
    EXPECT_EQ(Header(r, "Content-Range").value_or(""), c.contentRange) << c.range;
  }
  auto stale = Get("/client/bundle.js", "/bundle.js");
  stale.range = "bytes=0-3";
  // The tag no longer matches, so the range is dropped and the whole file sent. Otherwise the
  // client would join parts of two different versions.
  stale.ifRange = "\"old\"";
  EXPECT_EQ(ServeStatic(*src, {}, stale).status, 200);
}

}  // namespace
