// Heap accounting for the benchmarks' peak-memory figures: replaces the
// global operator new and delete of the benchmark binary that includes it
// (include it in one file of a binary only).
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

inline size_t g_heap_now = 0;
inline size_t g_heap_peak = 0;
// Off, allocations cost what they cost without the accounting: a benchmark
// that times many small allocations turns it on only for a pass of its own.
// The figures hold for blocks allocated and freed in the same state.
inline bool g_heap_counting = true;

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  if (!g_heap_counting) return p;
  g_heap_now += malloc_usable_size(p);
  if (g_heap_now > g_heap_peak) g_heap_peak = g_heap_now;
  return p;
}
// Not inlined: seen inline next to a new-expression, free() would be taken
// for a mismatched release.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (g_heap_counting) g_heap_now -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
