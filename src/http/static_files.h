#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/server.h"

namespace kiv::embed {
class Tree;
}

// Served file trees: a folder on disk or a tree embedded in the executable, below a URL prefix.
namespace kiv::http {

class FileSource {
 public:
  enum class Kind { None, File, Dir };
  struct Entry {
    std::string data;
    std::optional<std::chrono::system_clock::time_point> modified;  // disk files only
    std::string etag;                                                // quoted
  };
  virtual ~FileSource() = default;
  // rel is a cleaned relative path ("" is the root, no "." or ".." segments).
  virtual Kind Stat(const std::string& rel) const = 0;
  virtual std::optional<Entry> Read(const std::string& rel) const = 0;
};

// Files below root; anything that resolves (through links) outside root does not exist.
std::unique_ptr<FileSource> DiskSource(std::filesystem::path root);
std::unique_ptr<FileSource> EmbeddedSource(const embed::Tree& tree);

struct StaticOptions {
  // Replies carry "X-Content-Type-Options: nosniff" and "Content-Security-Policy: sandbox", so a
  // user-supplied HTML or SVG file cannot run script on our origin.
  bool untrusted = false;
};

struct StaticQuery {
  std::string_view method;    // GET or HEAD
  std::string_view fullPath;  // the request path as received, for redirects
  std::string_view rest;      // the raw (still percent-encoded) path below the route prefix
  std::string_view query;     // raw query text, kept on redirects
  std::string_view acceptEncoding;
  std::string_view ifNoneMatch;
  std::string_view ifModifiedSince;
  std::string_view range;    // "bytes=0-99": one range is honoured, several are answered whole
  std::string_view ifRange;  // an ETag: the range applies only while it still matches
};

struct StaticReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool headOnly = false;
};

StaticReply ServeStatic(const FileSource& src, const StaticOptions& opt, const StaticQuery& q);

// Decodes and normalises a raw path below a prefix. Refuses (nullopt) encoded separators ("%2f",
// "%5c"), backslashes, NUL and other control bytes, bad escapes and any ".." segment.
std::optional<std::string> CleanPath(std::string_view raw);

// Long-term cacheable: a file name carrying a content hash (app.3f2a9c1b.js, index-BzX3kL9a.css).
bool IsHashedName(std::string_view name);

std::string HttpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s);

// A GET/HEAD handler serving src for the paths below prefix ("/ui" serves "/ui/..." from the root).
Handler ServeFiles(std::string prefix, std::shared_ptr<const FileSource> src, StaticOptions opt = {});

}  // namespace kiv::http
