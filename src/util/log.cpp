#include "util/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "util/json.h"
#include "util/rotating_file.h"

namespace kiv::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::string_view LevelColour(Level l) {
  switch (l) {
    case Level::Debug: return "\x1b[35m";
    case Level::Info: return "\x1b[34m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "\x1b[31m";
}

Level FromSpd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// "dir/file.cpp:42": the last directory and the file name of the calling position.
std::string ShortCaller(const char* file, int line) {
  std::string_view f = file;
  size_t last = f.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f.remove_prefix(prev + 1);
  }
  return fmt::format("{}:{}", f, line);
}

std::string LocalTime(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count() % 1000;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:03}", buf, ms);
}

// Fields as one JSON object with a blank after each colon and comma, written by the project's
// JSON encoder.
void AppendFields(std::string& out, const boost::json::object& fields) {
  if (fields.empty()) return;
  out += "\t{";
  bool first = true;
  for (const auto& kv : fields) {
    if (!first) out += ", ";
    first = false;
    json::EncodeTo(out, std::string(kv.key()));
    out += ": ";
    json::EncodeTo(out, kv.value());
  }
  out += '}';
}

// spdlog carries the message; fields and caller ride in thread-locals set by Write (the logger is
// synchronous, so the sinks format on the calling thread). Our formatters lay the lines out.
class LineFormatter final : public spdlog::formatter {
 public:
  LineFormatter(bool console, bool useCaller) : console_(console), useCaller_(useCaller) {}
  void format(const spdlog::details::log_msg& m, spdlog::memory_buf_t& dest) override {
    static const boost::json::object kNoFields;
    std::string line;
    std::string time = LocalTime(m.time);
    const boost::json::object& fields = current_fields ? *current_fields : kNoFields;
    std::string_view msg(m.payload.data(), m.payload.size());
    if (console_) {
      line = FormatConsoleLine(FromSpd(m.level), msg, fields, useCaller_ ? current_loc : nullptr, time);
    } else {
      line = FormatFileLine(msg, fields, useCaller_ ? current_loc : nullptr, time);
    }
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(console_, useCaller_);
  }

  static thread_local const boost::json::object* current_fields;
  static thread_local const std::source_location* current_loc;

 private:
  bool console_;
  bool useCaller_;
};
thread_local const boost::json::object* LineFormatter::current_fields = nullptr;
thread_local const std::source_location* LineFormatter::current_loc = nullptr;

class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingSink(RotatingFile::Options o) : file_(std::move(o)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    Status s = file_.Write(std::string_view(buf.data(), buf.size()));
    if (!s.ok() && !reported_) {
      reported_ = true;  // once, so a full disk does not flood the console
      std::fprintf(stderr, "log file: %s\n", s.message().c_str());
    }
  }
  void flush_() override { file_.Flush(); }

 private:
  RotatingFile file_;
  bool reported_ = false;
};

struct State {
  std::mutex mu;  // guards replacement of the logger
  std::shared_ptr<spdlog::logger> logger;
};

// Never destroyed: threads of other modules may log while the process exits.
State& St() {
  static State* s = new State;
  return *s;
}

std::shared_ptr<spdlog::logger> MakeLogger(const Options& o) {
  auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  console->set_formatter(std::make_unique<LineFormatter>(true, o.UseCaller));
  std::vector<spdlog::sink_ptr> sinks{console};
  if (!o.LogFile.empty()) {
    RotatingFile::Options ro;
    ro.Path = o.LogFile;
    ro.MaxBytes = static_cast<uint64_t>(o.MaxSize > 0 ? o.MaxSize : 100) << 20;
    ro.MaxBackups = o.MaxBackups;
    ro.MaxAgeDays = o.MaxAge;
    ro.Compress = o.Compress;
    auto file = std::make_shared<RotatingSink>(std::move(ro));
    file->set_formatter(std::make_unique<LineFormatter>(false, o.UseCaller));
    sinks.push_back(file);
  }
  auto logger = std::make_shared<spdlog::logger>("kiv", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::debug);
  return logger;
}

std::shared_ptr<spdlog::logger> Current() {
  auto& s = St();
  std::lock_guard lk(s.mu);
  if (!s.logger) s.logger = MakeLogger(Options{});
  return s.logger;
}

bool StdoutIsTerminal() {
  static const bool tty = ::isatty(STDOUT_FILENO) == 1;
  return tty;
}

std::string Wrap(std::string_view colour, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 12);
  out += colour;
  out += text;
  out += kReset;
  return out;
}

void Print(std::string_view colour, std::string_view text) {
  std::string out = StdoutIsTerminal() ? Wrap(colour, text) : std::string(text);
  if (text.empty() || text.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string FormatConsoleLine(Level level, std::string_view msg, const boost::json::object& fields,
                              const std::source_location* loc, std::string_view time) {
  std::string line;
  line.reserve(msg.size() + 64);
  line += time;
  line += '\t';
  line += LevelColour(level);
  line += LevelName(level);
  line += kReset;
  if (loc) {
    line += '\t';
    line += ShortCaller(loc->file_name(), static_cast<int>(loc->line()));
  }
  line += '\t';
  line += msg;
  AppendFields(line, fields);
  line += '\n';
  return line;
}

std::string FormatFileLine(std::string_view msg, const boost::json::object& fields,
                           const std::source_location* loc, std::string_view time) {
  std::string line;
  line.reserve(msg.size() + 64);
  line += time;
  if (loc) {
    line += '\t';
    line += fmt::format("{}:{}", loc->file_name(), loc->line());
  }
  line += '\t';
  line += msg;
  AppendFields(line, fields);
  line += '\n';
  return line;
}

void Configure(const Options& opts) {
  auto logger = MakeLogger(opts);
  std::shared_ptr<spdlog::logger> old;
  {
    auto& s = St();
    std::lock_guard lk(s.mu);
    old = std::move(s.logger);
    s.logger = std::move(logger);
  }
  if (old) old->flush();
}

void Shutdown() {
  auto& s = St();
  std::shared_ptr<spdlog::logger> old;
  {
    std::lock_guard lk(s.mu);
    old = std::move(s.logger);
  }
  if (old) old->flush();
}

void Write(Level level, std::string_view msg, const boost::json::object& fields,
           const std::source_location& loc) {
  auto logger = Current();
  LineFormatter::current_fields = &fields;
  LineFormatter::current_loc = &loc;
  logger->log(spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()},
              ToSpd(level), spdlog::string_view_t(msg.data(), msg.size()));
  LineFormatter::current_fields = nullptr;
  LineFormatter::current_loc = nullptr;
}

void PrintRed(std::string_view text) { Print("\x1b[31m", text); }
void PrintCyan(std::string_view text) { Print("\x1b[36m", text); }
void PrintMagenta(std::string_view text) { Print("\x1b[35m", text); }
void PrintGreen(std::string_view text) { Print("\x1b[32m", text); }

std::string Red(std::string_view text) { return Wrap("\x1b[31m", text); }
std::string Cyan(std::string_view text) { return Wrap("\x1b[36m", text); }
std::string Green(std::string_view text) { return Wrap("\x1b[32m", text); }
std::string HiGreen(std::string_view text) { return Wrap("\x1b[92m", text); }

}  // namespace kiv::log
