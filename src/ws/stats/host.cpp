// Readings of the host (libstatgrab) and of this process (/proc/self, getrusage, the allocator).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include <statgrab.h>

#include "util/heap.h"
#include "util/tasks.h"
#include "ws/stats/stats.h"

namespace kiv::ws::stats {
namespace {

bool InitStatgrab() {
  static const bool ok = sg_init(1) == SG_ERROR_NONE;
  return ok;
}

// One libstatgrab reading; the buffer is the caller's (the _r calls) and freed here.
template <class T, class Fn>
auto WithStats(T* (*get)(size_t*), Fn&& fn) -> std::optional<decltype(fn(static_cast<const T*>(nullptr), size_t(0)))> {
  size_t n = 0;
  T* p = get(&n);
  if (!p) return std::nullopt;
  auto v = fn(static_cast<const T*>(p), n);
  sg_free_stats_buf(p);
  if (n == 0) return std::nullopt;
  return v;
}

std::optional<Reading::Cpu> HostCpu() {
  return WithStats(sg_get_cpu_stats_r, [](const sg_cpu_stats* c, size_t) {
    return Reading::Cpu{c->total, c->idle + c->iowait};
  });
}

double ProcessCpuSeconds() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The whole of a small /proc file.
std::string ReadSmall(const char* path) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

std::optional<Reading::Process> ProcessFigures() {
  Reading::Process p;
  p.cpuSeconds = ProcessCpuSeconds();
  // statm: size resident ... in pages
  std::string statm = ReadSmall("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(statm.c_str(), "%llu %llu", &size, &resident) != 2) return std::nullopt;
  p.rss = resident * uint64_t(::sysconf(_SC_PAGESIZE));
  // stat: the 20th field is the thread count; the name (2nd, in parentheses) may hold blanks.
  std::string stat = ReadSmall("/proc/self/stat");
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    const char* q = stat.c_str() + close + 1;
    long long threads = 0;
    // fields 3..19 skipped
    if (std::sscanf(q, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %lld", &threads) == 1)
      p.threads = threads;
  }
  return p;
}

// Sockets of every kind this process holds: its descriptors that name a socket.
std::optional<int64_t> SocketCount() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  int dfd = ::dirfd(d);
  int64_t n = 0;
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t len = ::readlinkat(dfd, e->d_name, target, sizeof target);
    if (len > 7 && std::memcmp(target, "socket:", 7) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

class HostReader final : public Source {
 public:
  std::optional<Reading::Cpu> ReadCpu() override {
    if (!InitStatgrab()) return std::nullopt;
    return HostCpu();
  }
  double ReadProcessCpuSeconds() override { return ProcessCpuSeconds(); }
  Reading Read() override {
    Reading r;
    if (InitStatgrab()) {
      r.cpu = HostCpu();
      r.load = WithStats(sg_get_load_stats_r, [](const sg_load_stats* l, size_t) {
        return Reading::Load{l->min1, l->min5};
      });
      // In use: neither free nor page cache (which the kernel gives up when asked).
      r.memory = WithStats(sg_get_mem_stats_r, [](const sg_mem_stats* m, size_t) {
        uint64_t used = m->used > m->cache ? m->used - m->cache : m->used;
        return Reading::Memory{m->total, used};
      });
      r.net = WithStats(sg_get_network_io_stats_r, [](const sg_network_io_stats* s, size_t n) {
        Reading::Net t;
        for (size_t i = 0; i < n; ++i) {
          t.sent += s[i].tx;
          t.recv += s[i].rx;
        }
        return t;
      });
    }
    r.process = ProcessFigures();
    r.connections = SocketCount();
    r.tasks = LiveTasks();
    r.heap = ReadHeap();
    return r;
  }
};

}  // namespace

std::unique_ptr<Source> HostSource() { return std::make_unique<HostReader>(); }

}  // namespace kiv::ws::stats
