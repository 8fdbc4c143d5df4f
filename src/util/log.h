#pragma once
// The process logger: structured (message + named fields) and printf-style forms over the same two
// outputs, standard output and a rotating file. Safe from every thread, usable before Configure
// (console only until then). Lines are written by a background writer in the order each thread
// logged them; a full queue makes callers wait, never drops lines. Error lines are flushed to the
// file at once, others within a fraction of a second; Flush/Shutdown and process exit write the rest.

#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace kiv::log {

enum class Level { Debug, Info, Warn, Error };

struct Options {
  std::string LogFile;     // empty: console only
  bool UseCaller = false;  // lines name the calling source position
  int MaxSize = 100;       // megabytes at which the file is rotated
  int MaxBackups = 5;      // rotated files kept
  int MaxAge = 30;         // days after which rotated files are removed
  bool Compress = true;    // gzip rotated files
};

// Sets both outputs. May be called again (tests); lines logged before go to the previous outputs,
// whose file is then closed.
void Configure(const Options& opts);
// Flushes and closes the file output; the console stays.
void Shutdown();
// Returns once every line logged before the call is written and flushed to both outputs.
void Flush();

void Write(Level level, std::string_view msg, const boost::json::object& fields,
           const std::source_location& loc);
// The same without fields, taking over a message the caller has already built (hot paths).
void Write(Level level, std::string msg, const std::source_location& loc);
// A message ending in text a client sent or was sent (a frame): the writer thread masks its secrets
// (mask::AppendSecrets) from byte `maskFrom` on and then cuts the message to `limit` bytes, ending
// it with "..." (never inside a UTF-8 sequence). The line is the one the caller would have laid out
// itself; the masking just runs off the caller's thread (per-frame lines cost the chat path a copy
// and a queue push).
void WriteMasked(Level level, std::string msg, size_t maskFrom, size_t limit, const std::source_location& loc);
// The same with the unmasked head given in pieces and the text after it: the caller builds no
// string at all (its pieces are copied straight into the logger's queue).
void WriteMasked(Level level, std::initializer_list<std::string_view> head, std::string_view text, size_t limit,
                 const std::source_location& loc);

inline void Debug(std::string_view msg, boost::json::object fields = {},
                  std::source_location loc = std::source_location::current()) {
  Write(Level::Debug, msg, fields, loc);
}
inline void Info(std::string_view msg, boost::json::object fields = {},
                 std::source_location loc = std::source_location::current()) {
  Write(Level::Info, msg, fields, loc);
}
inline void Warn(std::string_view msg, boost::json::object fields = {},
                 std::source_location loc = std::source_location::current()) {
  Write(Level::Warn, msg, fields, loc);
}
inline void Error(std::string_view msg, boost::json::object fields = {},
                  std::source_location loc = std::source_location::current()) {
  Write(Level::Error, msg, fields, loc);
}

// A format string that also records where the logger was called.
template <class... A>
struct FormatAt {
  fmt::format_string<A...> fmt;
  std::source_location loc;
  template <class S>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(s), loc(l) {}
};

template <class... A>
void Debugf(FormatAt<std::type_identity_t<A>...> f, A&&... a) {
  Write(Level::Debug, fmt::format(f.fmt, std::forward<A>(a)...), {}, f.loc);
}
template <class... A>
void Infof(FormatAt<std::type_identity_t<A>...> f, A&&... a) {
  Write(Level::Info, fmt::format(f.fmt, std::forward<A>(a)...), {}, f.loc);
}
template <class... A>
void Warnf(FormatAt<std::type_identity_t<A>...> f, A&&... a) {
  Write(Level::Warn, fmt::format(f.fmt, std::forward<A>(a)...), {}, f.loc);
}
template <class... A>
void Errorf(FormatAt<std::type_identity_t<A>...> f, A&&... a) {
  Write(Level::Error, fmt::format(f.fmt, std::forward<A>(a)...), {}, f.loc);
}

// Console messages of their own colour, a line end added when missing (start-up and command output).
// Colours are used only when standard output is a terminal.
void PrintRed(std::string_view text);
void PrintCyan(std::string_view text);
void PrintMagenta(std::string_view text);
void PrintGreen(std::string_view text);

// Wraps text in the colour codes (always), for messages that are logged in colour.
std::string Red(std::string_view text);
std::string Cyan(std::string_view text);
std::string Green(std::string_view text);
std::string HiGreen(std::string_view text);

// The line layouts, exposed for tests: console (coloured level, short caller) and file (no level,
// full caller path).
std::string FormatConsoleLine(Level level, std::string_view msg, const boost::json::object& fields,
                              const std::source_location* loc, std::string_view time);
std::string FormatFileLine(std::string_view msg, const boost::json::object& fields,
                           const std::source_location* loc, std::string_view time);

}  // namespace kiv::log
