#include <fcntl.h>
#include <gtest/gtest.h>

#include <random>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "support/temp_dir.h"
#include "util/log.h"
#include "util/mask.h"
#include "util/rotating_file.h"

namespace {
namespace fs = std::filesystem;
using kiv::test::ReadFile;
using kiv::test::TempDir;

TEST(LogLine, ConsoleLayout) {
  boost::json::object fields{{"error", "连接失败"}, {"n", 3}};
  auto loc = std::source_location::current();
  std::string line =
      kiv::log::FormatConsoleLine(kiv::log::Level::Warn, "消息", fields, &loc, "2024-03-15 09:30:05.123");
  std::string want = "2024-03-15 09:30:05.123\t\x1b[33mWARN\x1b[0m\tutil/log_test.cpp:" + std::to_string(loc.line()) +
                     "\t消息\t{\"error\": \"连接失败\", \"n\": 3}\n";
  EXPECT_EQ(line, want);
  EXPECT_EQ(kiv::log::FormatConsoleLine(kiv::log::Level::Info, "m", {}, nullptr, "T"), "T\t\x1b[34mINFO\x1b[0m\tm\n");
  EXPECT_EQ(kiv::log::FormatConsoleLine(kiv::log::Level::Debug, "m", {}, nullptr, "T"), "T\t\x1b[35mDEBUG\x1b[0m\tm\n");
  EXPECT_EQ(kiv::log::FormatConsoleLine(kiv::log::Level::Error, "m", {}, nullptr, "T"), "T\t\x1b[31mERROR\x1b[0m\tm\n");
}

TEST(LogLine, FileLayoutHasNoLevelAndTheFullCaller) {
  auto loc = std::source_location::current();
  std::string line = kiv::log::FormatFileLine("m", {{"k", "v"}}, &loc, "T");
  EXPECT_EQ(line, std::string("T\t") + loc.file_name() + ":" + std::to_string(loc.line()) + "\tm\t{\"k\": \"v\"}\n");
  EXPECT_EQ(kiv::log::FormatFileLine("m", {}, nullptr, "T"), "T\tm\n");
}

TEST(Log, WritesBothFormsToTheFileFromManyThreads) {
  TempDir dir("kiv-log");
  kiv::log::Options o;
  o.LogFile = dir / "logs/run.log";
  o.UseCaller = true;
  kiv::log::Configure(o);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; i++) {
        kiv::log::Info("结构化", {{"t", t}, {"i", i}});
        kiv::log::Errorf("格式化 {} {}", t, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  kiv::log::Shutdown();
  std::string text = ReadFile(dir / "logs/run.log");
  std::regex structured(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t[^\t]*log_test\.cpp:\d+\t结构化\t\{"t": \d, "i": \d+\}$)");
  std::regex formatted(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t[^\t]*log_test\.cpp:\d+\t格式化 \d \d+$)");
  int s = 0, f = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, structured)) s++;
    else if (std::regex_match(line, formatted)) f++;
    else ADD_FAILURE() << "unexpected line: " << line;
  }
  EXPECT_EQ(s, 200);
  EXPECT_EQ(f, 200);
}

// More lines than the writer's queue holds: callers are held back, nothing is dropped, and each
// thread's lines keep their order. Flush alone (the file stays open) makes them readable.
TEST(Log, BurstBeyondTheQueueKeepsEveryLineInOrderPerThread) {
  TempDir dir("kiv-log");
  kiv::log::Options o;
  o.LogFile = dir / "run.log";
  kiv::log::Configure(o);
  // More threads than the logger has queues, so some share one.
  constexpr int kThreads = 12, kLines = 4000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++) kiv::log::Infof("burst {} {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  kiv::log::Flush();
  std::string text = ReadFile(dir / "run.log");
  kiv::log::Shutdown();
  std::vector<int> next(kThreads, 0);
  std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\tburst (\d+) (\d+)$)");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    next[t]++;
  }
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

// A frame's line is masked and cut by the writer: the same text as if the caller had done it.
TEST(Log, MaskedLinesAreMaskedAndCutByTheWriter) {
  TempDir dir("kiv-log");
  kiv::log::Options o;
  o.LogFile = dir / "run.log";
  kiv::log::Configure(o);
  const auto here = std::source_location::current();
  struct Case {
    std::string prefix, frame;
    size_t limit;
    std::string want;
  } cases[] = {
      {"1.2.3.4:5 <- ", R"({"action":"login","data":{"password":"hunter2"}})", 300,
       R"(1.2.3.4:5 <- {"action":"login","data":{"password":"***"}})"},
      // The prefix is never masked ("token=" there is not the frame's).
      {"token=x ", "plain", 300, "token=x plain"},
      // Cut after masking, never inside a UTF-8 sequence: "消" is three bytes.
      {"p ", std::string(7, 'a') + "消息", 10, "p aaaaaaa..."},
      {"p ", "short", 7, "p short"},
      // The same frame to several connections (masked once, reused): each line keeps its own prefix
      // and cut, also after other frames came between.
      {"a:1 -> ", R"({"token":"t1","n":1})", 300, R"(a:1 -> {"token":"***","n":1})"},
      {"b:2 -> ", R"({"token":"t1","n":1})", 300, R"(b:2 -> {"token":"***","n":1})"},
      {"c ", R"({"token":"t1","n":1})", 12, R"(c {"token":"...)"},
      {"d ", R"({"token":"t2"})", 300, R"(d {"token":"***"})"},
      {"e ", R"({"n":"t3"})", 300, R"(e {"n":"t3"})"},
      {"f ", R"({"pwd":"t4"})", 300, R"(f {"pwd":"***"})"},
      {"g ", R"({"n":"t5"})", 300, R"(g {"n":"t5"})"},
      {"h ", R"({"token":"t1","n":1})", 300, R"(h {"token":"***","n":1})"},
      {"i ", R"({"n":"t5"})", 300, R"(i {"n":"t5"})"},
      // As long as a frame just masked, with the same middle and end: not the same frame.
      {"j ", R"({"token":"t1","n":1})", 300, R"(j {"token":"***","n":1})"},
      {"k ", R"({"tokex":"t1","n":1})", 300, R"(k {"tokex":"t1","n":1})"},
  };
  // The console gets the same lines (laid out from the file's).
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) kiv::log::WriteMasked(kiv::log::Level::Info, c.prefix + c.frame, c.prefix.size(), c.limit, here);
  kiv::log::Flush();
  std::string console = ::testing::internal::GetCapturedStdout();
  std::string text = ReadFile(dir / "run.log");
  kiv::log::Shutdown();
  std::istringstream in(text), con(console);
  for (const auto& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line.substr(line.find('\t') + 1), c.want);
    ASSERT_TRUE(std::getline(con, line));
    EXPECT_EQ(line.substr(line.rfind("\x1b[0m\t") + 5), c.want);
  }
}

// The writer masks only what a line keeps of a frame and masks a repeated frame once: at every
// limit, for prefixes of several lengths and for a frame seen again with more of it kept, each line
// is the whole frame masked and then cut.
TEST(Log, MaskedLinesEqualTheWholeFrameMaskedThenCut) {
  TempDir dir("kiv-log");
  kiv::log::Options o;
  o.LogFile = dir / "run.log";
  kiv::log::Configure(o);
  const auto here = std::source_location::current();
  const std::string frames[] = {
      R"({"action":"login","params":{"username":"admin","password":"Adm1n-pass"},"n":1})",
      R"({"code":0,"data":{"token":"eyJ.a.b","nickname":"客服1","text":"x?token=q"}})",
      R"({"action":"login","params":"{\"username\":\"a\",\"password\":\"secret1\"}"})",
      "{\"password\":\"" + std::string(40, 'p') + "\",\"消息\":\"你好\"}",
  };
  const std::string prefixes[] = {"1.2.3.4:5 -> ", "127.0.0.1:40000 -> [visitor-default] ", ""};
  // The old layout: the whole text masked, then cut at the limit outside a UTF-8 sequence.
  auto expected = [](const std::string& prefix, const std::string& frame, size_t limit) {
    std::string body = prefix + kiv::mask::Secrets(frame);
    if (body.size() <= limit) return body;
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
    return body.substr(0, n) + "...";
  };
  std::vector<std::string> want;
  for (const auto& frame : frames) {
    for (size_t limit = 0; limit <= frame.size() + 45; limit += 3) {
      // Short limits first, so the memo holds a part of the frame when a longer one comes.
      for (const auto& prefix : prefixes) {
        kiv::log::WriteMasked(kiv::log::Level::Info, prefix + frame, prefix.size(), limit, here);
        want.push_back(expected(prefix, frame, limit));
      }
    }
    kiv::log::WriteMasked(kiv::log::Level::Info, prefixes[0] + frame, prefixes[0].size(), 300, here);
    want.push_back(expected(prefixes[0], frame, 300));
  }
  kiv::log::Flush();
  std::string text = ReadFile(dir / "run.log");
  kiv::log::Shutdown();
  std::istringstream in(text);
  for (const auto& w : want) {
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line.substr(line.find('\t') + 1), w);
  }
}

// Threads may go on logging while the process exits (the logger is never torn down for that
// reason): static objects are destroyed while the writer still writes, and the exit flush still
// writes what was queued before exit(). A writer touching a destroyed object fails the process
// under the sanitizer builds (a non-zero exit).
TEST(Log, ThreadsLoggingThroughExitAndTheExitFlush) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: its own logger and writer
  // The child runs this test again from the start: it finds the parent's file in its environment.
  constexpr const char* kVar = "KIV_TEST_EXIT_LOG";
  std::optional<TempDir> dir;
  std::string file;
  if (const char* inherited = std::getenv(kVar)) {
    file = inherited;
  } else {
    dir.emplace("kiv-log");
    file = *dir / "run.log";
    ::setenv(kVar, file.c_str(), 1);
  }
  EXPECT_EXIT(
      {
        ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);  // the console copy is not needed
        kiv::log::Options o;
        o.LogFile = file;
        kiv::log::Configure(o);
        std::thread([] {
          for (int i = 0;; i++) kiv::log::Infof("busy {}", i);
        }).detach();
        for (int i = 0; i < 2000; i++) kiv::log::Infof("main {}", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv(kVar);
  std::string text = ReadFile(file);
  EXPECT_NE(text.find("\tmain 1999\n"), std::string::npos);
}

// A forked child has the logger's state but not its writer thread: its lines, a flush and a full
// queue must not wait for a writer that never comes.
TEST(Log, ForkedChildWritesItsOwnLines) {
  TempDir dir("kiv-log");
  std::string out = dir / "child.out";
  kiv::log::Info("parent before fork");
  kiv::log::Flush();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
    for (int i = 0; i < 20000; i++) kiv::log::Infof("child {}", i);  // more than the queue holds
    kiv::log::Flush();
    ::_exit(0);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1000 && done == 0; i++) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the child hung in the logger";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string text = ReadFile(out);
  EXPECT_NE(text.find("\tchild 0\n"), std::string::npos);
  EXPECT_NE(text.find("\tchild 19999\n"), std::string::npos);
}

std::string Gunzip(const std::string& path) {
  gzFile g = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(g, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(g);
  return out;
}

std::vector<fs::path> Backups(const TempDir& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename() != "run.log") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RotatingFile, RotatesAtTheSizeAndCompressesOldFiles) {
  TempDir dir("kiv-rotate");
  kiv::RotatingFile::Options o;
  o.Path = dir / "run.log";
  o.MaxBytes = 100;
  o.MaxBackups = 5;
  o.Compress = true;
  kiv::RotatingFile f(o);
  std::string a(60, 'a'), b(60, 'b');
  ASSERT_TRUE(f.Write(a).ok());
  ASSERT_TRUE(f.Write(b).ok());  // would pass 100 bytes: the first file is rotated
  f.Flush();
  f.WaitIdle();
  EXPECT_EQ(ReadFile(dir / "run.log"), b);
  auto backups = Backups(dir);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].string().ends_with(".log.gz")) << backups[0];
  EXPECT_TRUE(backups[0].filename().string().starts_with("run-")) << backups[0];
  EXPECT_EQ(Gunzip(backups[0]), a);
}

// A process stopped while compressing leaves its half-written copy under a temporary name, never
// as a cut-off .gz; the next rotation removes it and compresses that log again.
TEST(RotatingFile, HalfCompressedCopiesOfAStoppedProcessAreRedone) {
  TempDir dir("kiv-rotate");
  const std::string old = "run-2026-12-30T10-00-00.000.log";
  {
    std::ofstream(dir / old) << "the old log\n";
    std::ofstream(dir / (old + ".gz.part")) << "cut off";
  }
  kiv::RotatingFile::Options o;
  o.Path = dir / "run.log";
  o.MaxBytes = 100;
  o.MaxAgeDays = 0;
  kiv::RotatingFile f(o);
  ASSERT_TRUE(f.Write(std::string(60, 'a')).ok());
  ASSERT_TRUE(f.Write(std::string(60, 'b')).ok());  // rotates, and the backups are seen to
  f.Flush();
  f.WaitIdle();
  auto backups = Backups(dir);
  ASSERT_EQ(backups.size(), 2u);
  for (const auto& b : backups) EXPECT_TRUE(b.string().ends_with(".log.gz")) << b;
  EXPECT_EQ(Gunzip(dir / (old + ".gz")), "the old log\n");
}

// A rotated file larger than one compression chunk comes back byte for byte, through zlib's reader
// as through any gzip reader: log text, and bytes that do not compress (an uploaded picture logged by
// mistake, say), which must still make whole members.
TEST(RotatingFile, CompressesFilesOfManyChunksWhole) {
  constexpr size_t kSize = (3u << 20) - 200;
  std::string lines;
  for (int i = 0; lines.size() < kSize; ++i) lines += "2026-12-31 12:00:00.000\tline " + std::to_string(i) + "\n";
  std::mt19937_64 rng(7);
  std::string noise;
  while (noise.size() < kSize) {
    uint64_t v = rng();
    noise.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  struct Case {
    const char* name;
    const std::string& text;
    bool compresses;
  };
  for (const Case& c : {Case{"log lines", lines, true}, Case{"incompressible", noise, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir("kiv-rotate");
    kiv::RotatingFile::Options o;
    o.Path = dir / "run.log";
    o.MaxBytes = 3u << 20;
    o.MaxBackups = 5;
    o.Compress = true;
    kiv::RotatingFile f(o);
    ASSERT_TRUE(f.Write(c.text).ok());
    ASSERT_TRUE(f.Write(std::string(300, 'z')).ok());  // rotates the first file
    f.Flush();
    f.WaitIdle();
    auto backups = Backups(dir);
    ASSERT_EQ(backups.size(), 1u);
    ASSERT_TRUE(backups[0].string().ends_with(".log.gz")) << backups[0];
    if (c.compresses) {
      EXPECT_LT(fs::file_size(backups[0]), c.text.size() / 4);
    }
    EXPECT_EQ(Gunzip(backups[0]), c.text);
  }
}

TEST(RotatingFile, KeepsOnlyMaxBackupsAndRemovesOldOnes) {
  TempDir dir("kiv-rotate");
  kiv::RotatingFile::Options o;
  o.Path = dir / "run.log";
  o.MaxBytes = 10;
  o.MaxBackups = 2;
  o.MaxAgeDays = 0;
  o.Compress = false;
  kiv::RotatingFile f(o);
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(f.Write(std::string(8, static_cast<char>('0' + i))).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct backup names
  }
  f.WaitIdle();
  auto backups = Backups(dir);
  ASSERT_EQ(backups.size(), 2u);
  // The newest two of the rotated files (2 and 3) are kept; 4 is the current file.
  EXPECT_EQ(ReadFile(backups[0]), std::string(8, '2'));
  EXPECT_EQ(ReadFile(backups[1]), std::string(8, '3'));
  f.Flush();
  EXPECT_EQ(ReadFile(dir / "run.log"), std::string(8, '4'));
}

TEST(RotatingFile, RemovesBackupsOlderThanMaxAge) {
  TempDir dir("kiv-rotate");
  kiv::RotatingFile::Options o;
  o.Path = dir / "run.log";
  o.MaxBytes = 10;
  o.MaxBackups = 0;  // no count limit
  o.MaxAgeDays = 30;
  o.Compress = false;
  kiv::RotatingFile f(o);
  auto now = std::chrono::system_clock::now();
  std::string old = f.BackupName(now - std::chrono::hours(24 * 31)).filename().string();
  std::string young = f.BackupName(now - std::chrono::hours(24 * 29)).filename().string();
  dir.Write(old, "old");
  dir.Write(young, "young");
  ASSERT_TRUE(f.Write(std::string(8, 'x')).ok());
  ASSERT_TRUE(f.Write(std::string(8, 'y')).ok());
  f.WaitIdle();
  EXPECT_FALSE(fs::exists(dir / old));
  EXPECT_TRUE(fs::exists(dir / young));
  EXPECT_EQ(Backups(dir).size(), 2u);  // the young one and the rotated one
}

TEST(RotatingFile, AppendsToAnExistingFile) {
  TempDir dir("kiv-rotate");
  dir.Write("run.log", "earlier\n");
  {
    kiv::RotatingFile f({dir / "run.log", 1 << 20, 5, 30, true});
    ASSERT_TRUE(f.Write("later\n").ok());
  }
  EXPECT_EQ(ReadFile(dir / "run.log"), "earlier\nlater\n");
}

}  // namespace
