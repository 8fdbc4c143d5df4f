#include "util/heap.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

namespace kiv {
namespace {

// The server is linked with jemalloc (the test programs are not): its figures then come from
// jemalloc's control interface, since glibc's would describe an allocator nobody uses.
using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);

Mallctl FindMallctl() {
  static const Mallctl ctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  return ctl;
}

}  // namespace

HeapFigures ReadHeap() {
  HeapFigures h;
  if (Mallctl ctl = FindMallctl()) {
    h.allocator = "jemalloc";
    uint64_t epoch = 1;
    size_t len = sizeof epoch;
    ctl("epoch", &epoch, &len, &epoch, len);  // refreshes the statistics
    auto get = [&](const char* name, uint64_t& out) {
      size_t v = 0, n = sizeof v;
      if (ctl(name, &v, &n, nullptr, 0) == 0) out = v;
    };
    get("stats.allocated", h.allocated);
    get("stats.active", h.active);
    get("stats.resident", h.resident);
    get("stats.mapped", h.mapped);
    get("stats.retained", h.retained);
    unsigned arenas = 0;
    size_t n = sizeof arenas;
    if (ctl("opt.narenas", &arenas, &n, nullptr, 0) == 0) h.arenas = arenas;
    return h;
  }
  h.allocator = "glibc";
  struct mallinfo2 mi = mallinfo2();
  // Small blocks come from the arenas, large ones are mapped one by one.
  h.allocated = mi.uordblks + mi.hblkhd;
  h.active = h.allocated;
  h.mapped = mi.arena + mi.hblkhd;
  return h;
}

std::string GlibcHeapReport() {
  if (FindMallctl()) return {};
  struct mallinfo2 mi = mallinfo2();
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "arena_bytes: %zu\nmmap_bytes: %zu\nin_use_bytes: %zu\nfree_bytes: %zu\n"
                "releasable_bytes: %zu\nfree_chunks: %zu\n",
                mi.arena, mi.hblkhd, mi.uordblks, mi.fordblks, mi.keepcost, mi.ordblks);
  std::string out = buf;
  char* text = nullptr;
  size_t len = 0;
  if (FILE* f = open_memstream(&text, &len)) {
    malloc_info(0, f);
    std::fclose(f);
    out += "\n" + std::string(text, len);
    std::free(text);
  }
  return out;
}

}  // namespace kiv
