/*
 * Answers GET and HEAD requests for files below a URL prefix, with caching, gzip and byte-range
 * support. ServeFiles wraps a source in a handler that fills a StaticQuery with views into the
 * request; ServeStatic cleans the path, asks the source what it names, reads it and picks the
 * status, headers and body. The two sources, a folder on disk and an embedded tree, receive only
 * paths that CleanPath has normalised. The disk source changes nothing after construction, while
 * the embedded one shares a tag cache among threads under a mutex.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "util/mime.h"
#include "web/embed.h"

namespace kiv::http {
namespace fs = std::filesystem;
namespace {

// Returns -1 for a character that is not a hex digit; CleanPath tests for that sign before it
// combines two digits into a byte.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Sixteen digits and the terminator fill the 17 bytes exactly. There are no leading zeros: 255
// gives "ff".
std::string HexU64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The product wraps modulo 2^64 by design of unsigned arithmetic. Reading bytes as unsigned char
// keeps the result the same on platforms where char is signed. Embedded files take their ETag from
// this value, so changing the function changes their tags.
uint64_t Fnv1a(std::string_view d) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : d) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Looks at the last segment only, so "v1.2/readme" has no extension, and neither has a dot file
// such as ".env". The dot is part of the result: "a.tar.gz" gives ".gz". The view points into the
// argument.
std::string_view Extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return base.substr(dot);
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// The first item naming gzip or "*" decides, and an empty header means no. In "br;q=1, gzip;q=0.5"
// the first item is skipped and the second accepts.
bool AcceptsGzip(std::string_view ae) {
  // A list such as "gzip, deflate, br" or "gzip;q=0"; q=0 means refused.
  size_t pos = 0;
  while (pos <= ae.size()) {
    size_t comma = ae.find(',', pos);
    std::string_view item = ae.substr(pos, comma == std::string_view::npos ? ae.npos : comma - pos);
    // After the last item pos goes one past the size, which ends the loop; the "<=" in its
    // condition still admits an empty header or an empty last item.
    pos = comma == std::string_view::npos ? ae.size() + 1 : comma + 1;
    std::string low = Lower(item);
    std::string_view it(low);
    while (!it.empty() && it.front() == ' ') it.remove_prefix(1);
    auto semi = it.find(';');
    std::string_view coding = it.substr(0, semi);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (coding != "gzip" && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view params = it.substr(semi + 1);
    auto q = params.find("q=");
    if (q == std::string_view::npos) return true;
    std::string_view qv = params.substr(q + 2);
    // atof needs a terminated string, hence the copy. Text that is no number reads as 0 and so
    // counts as a refusal.
    double v = std::atof(std::string(qv).c_str());
    return v > 0;
  }
  return false;
}

// A weak comparison: "W/" is dropped on both sides, so a tag that a proxy has weakened still
// matches. Splitting on commas works because the tags made here hold only hex digits, dashes and
// letters.
bool EtagMatches(std::string_view header, std::string_view etag) {
  auto strip = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  std::string_view want = strip(etag);
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    std::string_view item =
        strip(header.substr(pos, comma == std::string_view::npos ? header.npos : comma - pos));
    pos = comma == std::string_view::npos ? header.size() + 1 : comma + 1;
    if (item == "*" || item == want) return true;
  }
  return false;
}

// The root is resolved again on each call, so a root that is a link follows its target when the
// link is switched.
class Disk final : public FileSource {
 public:
  explicit Disk(fs::path root) : root_(std::move(root)) {}

  Kind Stat(const std::string& rel) const override {
    auto p = Resolve(rel);
    if (!p) return Kind::None;
    struct stat st {};
    if (::stat(p->c_str(), &st) != 0) return Kind::None;
    if (S_ISDIR(st.st_mode)) return Kind::Dir;
    if (S_ISREG(st.st_mode)) return Kind::File;
    return Kind::None;
  }

  std::optional<Entry> Read(const std::string& rel) const override {
    auto p = Resolve(rel);
    if (!p) return std::nullopt;
    int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Type, size and time come from the open descriptor rather than the path, so they describe the
    // very file being read even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    Entry e;
    e.data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < e.data.size()) {
      ssize_t n = ::read(fd, e.data.data() + got, e.data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    // A file that shrank after fstat yields fewer bytes than its stated size; cutting the buffer
    // keeps the zero filling out of the body, and the tag below uses the real count.
    e.data.resize(got);
    auto secs = std::chrono::seconds(st.st_mtim.tv_sec);
    e.modified = std::chrono::system_clock::time_point(secs);
    // Nanoseconds tell apart two writes within one second, which Last-Modified cannot. A time of 2
    // s and 5 ns with 10 bytes gives the stamp 2000000005 and the tag "77359405-a".
    uint64_t stamp = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                     static_cast<uint64_t>(st.st_mtim.tv_nsec);
    e.etag = "\"" + HexU64(stamp) + "-" + HexU64(got) + "\"";
    return e;
  }

 private:
  // The real path of rel when it exists and lies inside the real root.
  std::optional<fs::path> Resolve(const std::string& rel) const {
    std::error_code ec;
    fs::path root = fs::canonical(root_, ec);
    if (ec) return std::nullopt;
    // canonical follows links and fails for a path that does not exist, so the check below sees
    // the final location and a missing file ends here.
    fs::path p = fs::canonical(rel.empty() ? root : root / rel, ec);
    if (ec) return std::nullopt;
    auto r = root.begin();
    auto i = p.begin();
    // Compares whole components, not text: with the root /srv/ui, the path /srv/ui2/a shares the
    // leading characters but differs at "ui2" and is refused.
    for (; r != root.end(); ++r, ++i) {
      if (i == p.end() || *i != *r) return std::nullopt;
    }
    return p;
  }

  fs::path root_;
};

// Keeps a reference, so the tree must outlive the source. Entries carry no modification time, so
// their replies have no Last-Modified and If-Modified-Since has no effect on them.
class Embedded final : public FileSource {
 public:
  explicit Embedded(const embed::Tree& t) : tree_(t) {}

  Kind Stat(const std::string& rel) const override {
    if (tree_.Find(rel)) return Kind::File;
    if (tree_.IsDir(rel)) return Kind::Dir;
    return Kind::None;
  }

  std::optional<Entry> Read(const std::string& rel) const override {
    const embed::File* f = tree_.Find(rel);
    if (!f) return std::nullopt;
    Entry e;
    e.data.assign(f->data);
    // Read is const but fills the cache, and handlers run on several worker threads. The cache is
    // keyed by the file's address, so a file is hashed on its first read and looked up afterwards.
    std::lock_guard lock(mu_);
    auto [it, added] = etags_.try_emplace(f);
    if (added) it->second = "\"" + HexU64(Fnv1a(f->data)) + "\"";
    e.etag = it->second;
    return e;
  }

 private:
  const embed::Tree& tree_;
  mutable std::mutex mu_;
  mutable std::unordered_map<const embed::File*, std::string> etags_;
};

// Both flags false means the header is ignored and the whole body sent. first and last are
// inclusive and count only when valid is set.
struct Span {
  bool valid = false;
  bool unsatisfiable = false;
  size_t first = 0, last = 0;
};

// One byte range of "bytes=a-b", "bytes=a-" or "bytes=-n"; anything else is ignored (whole body).
Span ParseRange(std::string_view h, size_t size) {
  Span s;
  if (h.substr(0, 6) != "bytes=") return s;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return s;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return s;
  auto num = [](std::string_view t, size_t& out) {
    // Eighteen digits fit a 64-bit size_t, so the sum below cannot overflow; a longer number makes
    // the header ignored.
    if (t.empty() || t.size() > 18) return false;
    out = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<size_t>(c - '0');
    }
    return true;
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  size_t x = 0, y = 0;
  if (a.empty()) {
    if (!num(b, y)) return s;
    // Zero bytes from the end, or a range of an empty file, selects nothing. The test also keeps
    // size - 1 below from wrapping.
    if (y == 0 || size == 0) {
      s.unsatisfiable = true;
      return s;
    }
    // "bytes=-500" of 1000 bytes gives 500 to 999; of 200 bytes it gives the whole file, 0 to 199.
    s.first = y >= size ? 0 : size - y;
    s.last = size - 1;
  } else {
    if (!num(a, x)) return s;
    // A reversed range such as "bytes=9-3" is malformed and ignored, while a start beyond the end
    // is well formed and leads to 416.
    if (!b.empty() && (!num(b, y) || y < x)) return s;
    if (x >= size) {
      s.unsatisfiable = true;
      return s;
    }
    s.first = x;
    // An open or too large end is cut to the last byte: "bytes=100-5000" of 1000 bytes becomes 100
    // to 999.
    s.last = b.empty() || y >= size ? size - 1 : y;
  }
  s.valid = true;
  return s;
}

// The body is kept for HEAD too, so that its length can still be announced; headOnly tells the
// server not to send it.
StaticReply Plain(int status, std::string body, const StaticOptions& opt, bool head) {
  StaticReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (opt.untrusted) r.headers.emplace_back("Content-Security-Policy", "sandbox");
  r.body = std::move(body);
  r.headOnly = head;
  return r;
}

}  // namespace

std::unique_ptr<FileSource> DiskSource(fs::path root) { return std::make_unique<Disk>(std::move(root)); }
std::unique_ptr<FileSource> EmbeddedSource(const embed::Tree& tree) {
  return std::make_unique<Embedded>(tree);
}

// Decodes once and only then splits into segments, so "%2e%2e" is refused like "..", while "%252e"
// stays the literal text "%2e". Empty and "." segments vanish: "/a//./b%20c/" becomes "a/b c". An
// empty result is the root.
std::optional<std::string> CleanPath(std::string_view raw) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return std::nullopt;
      int h = Hex(raw[i + 1]), l = Hex(raw[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      char d = static_cast<char>(h * 16 + l);
      // An encoded separator would let one segment stand for several.
      if (d == '/' || d == '\\') return std::nullopt;
      c = d;
      i += 2;
    }
    unsigned char u = static_cast<unsigned char>(c);
    // Tests the decoded byte, so "%00" is caught as well. Bytes from 0x80 up pass, which lets
    // UTF-8 names through.
    if (u < 0x20 || u == 0x7f || c == '\\') return std::nullopt;
    decoded += c;
  }
  std::string out;
  size_t pos = 0;
  while (pos <= decoded.size()) {
    size_t slash = decoded.find('/', pos);
    std::string_view seg = std::string_view(decoded).substr(
        pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? decoded.size() + 1 : slash + 1;
    if (seg.empty() || seg == ".") continue;
    // Refused rather than resolved, even where the path would stay inside, as in "a/../b".
    if (seg == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

// In "app.3f2a9c1b.js" the part "app" is too short and "3f2a9c1b" qualifies; in
// "bootstrap-icons.css" the first part is long enough but has no digit.
bool IsHashedName(std::string_view name) {
  // Split the base name on "." and "-" and look for a part of at least 8 word characters that
  // mixes digits and letters, as bundlers write content hashes.
  size_t pos = 0;
  while (pos < name.size()) {
    size_t end = name.find_first_of(".-", pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(pos, end - pos);
    pos = end + 1;
    if (end == name.size()) break;  // the extension itself
    if (part.size() < 8) continue;
    bool digit = false, alpha = false, word = true;
    for (char c : part) {
      if (std::isdigit(static_cast<unsigned char>(c)))
        digit = true;
      else if (std::isalpha(static_cast<unsigned char>(c)))
        alpha = true;
      else if (c != '_')
        word = false;
    }
    if (word && digit && alpha) return true;
  }
  return false;
}

// The names come from fixed tables, so the process locale cannot change them, and gmtime_r fills a
// local struct, which keeps concurrent calls apart.
std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // IMF-fixdate only: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::string str(s);
  char wd[4] = {}, mon[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  // The widths of 3 leave room for the terminator in the 4-byte arrays. The weekday is read but
  // not used.
  if (std::sscanf(str.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", wd, &day, mon, &year, &hh, &mm, &ss) != 7)
    return std::nullopt;
  int m = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(mon) == kMonths[i]) m = i;
  if (m < 0) return std::nullopt;
  // Fields out of their ranges make no date, nor do years the clock cannot count in nanoseconds
  // (a client's "31 Dec 9999" would overflow it).
  if (year < 1678 || year > 2261 || day < 1 || day > 31 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 ||
      ss > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = m;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm takes the fields as UTC, where mktime would apply the local zone. Its error value -1 is
  // also the second before 1970, which therefore counts as no date.
  std::time_t tt = timegm(&tm);
  if (tt == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(tt);
}

StaticReply ServeStatic(const FileSource& src, const StaticOptions& opt, const StaticQuery& q) {
  bool head = q.method == "HEAD";
  if (q.method != "GET" && !head) return Plain(405, "405 method not allowed", opt, head);
  auto clean = CleanPath(q.rest);
  if (!clean) return Plain(400, "400 bad request", opt, head);
  std::string rel = *clean;

  auto kind = src.Stat(rel);
  if (kind == FileSource::Kind::Dir) {
    // Relative links of an index page need the folder's trailing "/".
    if (q.fullPath.empty() || q.fullPath.back() != '/') {
      StaticReply r;
      r.status = 301;
      // The target is relative: for "/ui/docs" it is "docs/", which the browser resolves to
      // "/ui/docs/". It is cut from the path as received, so its escapes stay intact.
      std::string loc(BaseName(q.fullPath));
      loc += '/';
      if (!q.query.empty()) loc += "?" + std::string(q.query);
      r.headers.emplace_back("Location", loc);
      if (opt.untrusted) {
        r.headers.emplace_back("X-Content-Type-Options", "nosniff");
        r.headers.emplace_back("Content-Security-Policy", "sandbox");
      }
      r.headOnly = head;
      return r;
    }
    rel = rel.empty() ? "index.html" : rel + "/index.html";
    kind = src.Stat(rel);
  }
  if (kind != FileSource::Kind::File) return Plain(404, "404 page not found", opt, head);

  std::string ext = Lower(Extension(rel));
  // Looked up even when the client refuses gzip, because Vary must go out with both variants or a
  // shared cache could hand one to the wrong client.
  bool hasGz = ext != ".gz" && src.Stat(rel + ".gz") == FileSource::Kind::File;
  bool useGz = hasGz && AcceptsGzip(q.acceptEncoding);
  auto entry = src.Read(useGz ? rel + ".gz" : rel);
  // The file can vanish between Stat and Read.
  if (!entry) return Plain(404, "404 page not found", opt, head);

  std::string type(mime::TypeByExtension(ext));
  if (type.empty()) {
    if (useGz) {
      // Sniffing needs the uncompressed bytes, so the plain file is read just for its type.
      auto orig = src.Read(rel);
      type = mime::Sniff(orig ? std::string_view(orig->data) : std::string_view());
    } else {
      type = mime::Sniff(entry->data);
    }
  }
  std::string etag = entry->etag;
  // The two encodings are different bytes and need different tags. The suffix goes inside the
  // closing quote: "5f-a" becomes "5f-a-gz".
  if (useGz && etag.size() >= 2) etag.insert(etag.size() - 1, "-gz");

  StaticReply r;
  r.headOnly = head;
  std::string_view base = BaseName(rel);
  bool page = ext == ".html" || ext == ".htm";
  // A hashed name changes with its content, so a copy may be kept for 31536000 seconds, 365 days.
  // Pages are excluded because they name the current assets and must be revalidated.
  r.headers.emplace_back("Cache-Control", !page && IsHashedName(base)
                                              ? "public, max-age=31536000, immutable"
                                              : "no-cache");
  r.headers.emplace_back("ETag", etag);
  if (entry->modified) r.headers.emplace_back("Last-Modified", HttpDate(*entry->modified));
  if (hasGz) r.headers.emplace_back("Vary", "Accept-Encoding");
  if (opt.untrusted) {
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Content-Security-Policy", "sandbox");
  }

  bool notModified = false;
  // If-None-Match takes precedence: when it is present, the date is not consulted even if no tag
  // matches.
  if (!q.ifNoneMatch.empty()) {
    notModified = EtagMatches(q.ifNoneMatch, etag);
  } else if (!q.ifModifiedSince.empty() && entry->modified) {
    auto since = ParseHttpDate(q.ifModifiedSince);
    // Last-Modified carries whole seconds, so a file changed at 10.7 s was announced as 10;
    // without the floor it would look newer than the client's copy on every request.
    notModified = since && std::chrono::floor<std::chrono::seconds>(*entry->modified) <= *since;
  }
  // Decided before the range, and after the cache headers are added, since a 304 must carry them
  // but has no content to describe.
  if (notModified) {
    r.status = 304;
    return r;
  }
  r.headers.emplace_back("Content-Type", type);
  if (useGz) r.headers.emplace_back("Content-Encoding", "gzip");
  r.headers.emplace_back("Accept-Ranges", "bytes");
  // If-Range must equal the tag exactly. Anything else, a date included, gets the whole body with
  // 200, so a client never joins parts of two versions.
  if (!q.range.empty() && (q.ifRange.empty() || q.ifRange == etag)) {
    size_t size = entry->data.size();
    auto span = ParseRange(q.range, size);
    if (span.unsatisfiable) {
      r.status = 416;
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return r;
    }
    if (span.valid) {
      r.status = 206;
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                                  std::to_string(span.last) + "/" + std::to_string(size));
      // Offsets count the bytes being sent, compressed ones if gzip was chosen. The end is
      // inclusive, hence + 1: 0 to 99 is 100 bytes.
      r.body = entry->data.substr(span.first, span.last - span.first + 1);
      return r;
    }
  }
  r.body = std::move(entry->data);
  return r;
}

}  // namespace kiv::http

namespace kiv::http {

// The handler shares ownership of the source and holds its own prefix and options, so it does not
// depend on the caller's objects. The views in the query stay valid because the request outlives
// the call.
Handler ServeFiles(std::string prefix, std::shared_ptr<const FileSource> src, StaticOptions opt) {
  return [prefix = std::move(prefix), src = std::move(src), opt](const Request& req, Response& res) {
    // The raw path (still percent-encoded), so that encoded separators can be told apart.
    std::string_view raw = req.rawTarget;
    if (auto q = raw.find('?'); q != std::string_view::npos) raw = raw.substr(0, q);
    if (auto h = raw.find('#'); h != std::string_view::npos) raw = raw.substr(0, h);
    // With the prefix "/ui", "/ui/app.js" leaves "/app.js", whose leading slash CleanPath drops.
    std::string_view rest = raw.substr(0, prefix.size()) == prefix ? raw.substr(prefix.size()) : raw;
    StaticQuery q;
    q.method = req.method;
    q.fullPath = raw;
    q.rest = rest;
    q.query = req.query;
    q.acceptEncoding = req.Header("Accept-Encoding");
    q.ifNoneMatch = req.Header("If-None-Match");
    q.ifModifiedSince = req.Header("If-Modified-Since");
    q.range = req.Header("Range");
    q.ifRange = req.Header("If-Range");
    StaticReply r = ServeStatic(*src, opt, q);
    res.status = r.status;
    for (auto& [k, v] : r.headers) res.Add(k, v);
    res.body = std::move(r.body);
    res.head_only = r.headOnly;
  };
}

}  // namespace kiv::http
