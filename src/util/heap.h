#pragma once
// The allocator's own figures: jemalloc's when the process runs on it (the server does), glibc's
// otherwise. Read by the diagnostics pages and the runtime statistics alike.
#include <cstdint>
#include <string>

namespace kiv {

struct HeapFigures {
  std::string allocator;  // "jemalloc" or "glibc"
  uint64_t allocated = 0;  // bytes handed out to live objects
  uint64_t active = 0;     // bytes in pages that hold live objects
  uint64_t resident = 0;   // bytes of the allocator that are resident (0 when unknown)
  uint64_t mapped = 0;     // bytes the allocator holds from the operating system
  uint64_t retained = 0;   // bytes kept mapped but given back (jemalloc only)
  unsigned arenas = 0;     // jemalloc's configured arena count (0 when unknown)
};

// Fresh figures (jemalloc's statistics are refreshed first).
HeapFigures ReadHeap();

// glibc's own report (malloc_info) when glibc is the allocator, else empty.
std::string GlibcHeapReport();

}  // namespace kiv
