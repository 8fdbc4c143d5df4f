/*
 * Renders plain-text pages about the running process from /proc/self, getrusage and the heap
 * helpers, read anew for each call. Render picks the builder by page name. Sections registered
 * from elsewhere sit in one map behind a mutex and are appended to the index and to the
 * "goroutine" page.
 */
#include "http/diagnostics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "util/heap.h"
#include "util/tasks.h"

namespace kiv::http::diagnostics {
namespace {

struct PageInfo {
  std::string_view name, title;
};
// The length is written out, so a new page needs a higher count here and a branch in Render, which
// otherwise returns an empty text. The empty name is the index: Known accepts it, the index
// listing leaves it out.
constexpr std::array<PageInfo, 11> kPages{{
    {"cmdline", "命令行参数"},
    {"profile", "CPU 用量"},
    {"symbol", "可执行文件"},
    {"trace", "运行跟踪"},
    {"allocs", "内存分配统计"},
    {"block", "阻塞统计"},
    {"goroutine", "线程与任务"},
    {"heap", "堆内存"},
    {"mutex", "锁统计"},
    {"threadcreate", "线程"},
    {"", "索引"},
}};

std::mutex gMu;
// Built on first use, so a section added during another file's static initialisation finds a live
// map. Callers hold gMu.
std::map<std::string, std::function<std::string()>>& Sections() {
  static std::map<std::string, std::function<std::string()>> s;
  return s;
}

// Reads to the end of the stream instead of asking for a size, since /proc files report 0. A file
// that cannot be opened gives an empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Lines come out in the kernel's order, not in the order of the keys. The colon keeps a key from
// matching a longer name that starts with it.
std::string StatusLines(std::initializer_list<std::string_view> keys) {
  std::istringstream in(ReadFile("/proc/self/status"));
  std::string line, out;
  while (std::getline(in, line)) {
    for (auto k : keys)
      if (line.rfind(std::string(k) + ":", 0) == 0) out += line + "\n";
  }
  return out;
}

std::string Threads() {
  std::string out;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string base = std::string("/proc/self/task/") + e->d_name;
      std::string comm = ReadFile(base + "/comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      std::string stat = ReadFile(base + "/stat");
      char state = '?';
      // The thread name stands in parentheses and may itself contain one, so the last ')' is
      // taken: in "12 (a) b) S 1" the state is the S two characters on. A thread that ended
      // meanwhile leaves an empty text and '?'.
      if (auto p = stat.rfind(')'); p != std::string::npos && p + 2 < stat.size()) state = stat[p + 2];
      out += std::string(e->d_name) + "\t" + state + "\t" + comm + "\n";
      ++n;
    }
    closedir(d);
  }
  return "threads: " + std::to_string(n) + "\n" + out;
}

// The render functions run with gMu held, so none of them may call AddSection: the mutex is not
// recursive.
std::string CustomSections() {
  std::lock_guard lock(gMu);
  std::string out;
  for (const auto& [name, render] : Sections()) out += "\n[" + name + "]\n" + (render ? render() : "");
  return out;
}

std::string Rusage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "user_cpu_seconds: %ld.%06ld\nsystem_cpu_seconds: %ld.%06ld\nmax_rss_kb: %ld\n"
                "voluntary_switches: %ld\ninvoluntary_switches: %ld\n",
                static_cast<long>(ru.ru_utime.tv_sec), static_cast<long>(ru.ru_utime.tv_usec),
                static_cast<long>(ru.ru_stime.tv_sec), static_cast<long>(ru.ru_stime.tv_usec),
                ru.ru_maxrss, ru.ru_nvcsw, ru.ru_nivcsw);
  return buf;
}

std::string Allocator() {
  HeapFigures h = ReadHeap();
  if (h.allocator != "jemalloc") return GlibcHeapReport();
  return fmt::format(
      "allocator: jemalloc\nin_use_bytes: {}\nactive_bytes: {}\nresident_bytes: {}\nmapped_bytes: {}\n"
      "retained_bytes: {}\narenas: {}\n",
      h.allocated, h.active, h.resident, h.mapped, h.retained, h.arenas);
}

}  // namespace

bool Known(std::string_view page) {
  for (const auto& p : kPages)
    if (p.name == page) return true;
  return false;
}

void AddSection(std::string name, std::function<std::string()> render) {
  std::lock_guard lock(gMu);
  Sections()[std::move(name)] = std::move(render);
}

std::string Render(std::string_view page) {
  if (page == "") {
    std::string out = "/debug/pprof/\n\n";
    for (const auto& p : kPages)
      if (!p.name.empty()) out += std::string(p.name) + "\t" + std::string(p.title) + "\n";
    out += "\n" + StatusLines({"Threads", "VmRSS", "VmSize"}) + CustomSections();
    return out;
  }
  if (page == "cmdline") {
    // The kernel separates the arguments with NUL bytes; they become one line each.
    std::string c = ReadFile("/proc/self/cmdline");
    for (auto& ch : c)
      if (ch == '\0') ch = '\n';
    return c;
  }
  if (page == "profile") return Rusage();
  if (page == "symbol") {
    char exe[4096];
    // readlink writes no terminator, so the text is built from the returned length; a failure (-1)
    // gives an empty path.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    return "executable: " + std::string(exe, n > 0 ? static_cast<size_t>(n) : 0) + "\npid: " +
           std::to_string(getpid()) + "\n";
  }
  if (page == "goroutine") return "live_tasks: " + std::to_string(LiveTasks()) + "\n" + Threads() + CustomSections();
  if (page == "threadcreate") return StatusLines({"Threads"});
  if (page == "heap" || page == "allocs")
    return StatusLines({"VmPeak", "VmSize", "VmHWM", "VmRSS", "RssAnon", "RssFile", "VmData"}) + "\n" +
           Allocator();
  if (page == "trace" || page == "block" || page == "mutex")
    return "not collected by this process\n" + Rusage();
  return {};
}

}  // namespace kiv::http::diagnostics
