// Heap settings for a process that handles a batch of a few hundred
// kilobytes on every pull.
//
//   gateway::KeepHeapForBatches();  // first thing in main
#ifndef GATEWAY_INTERNAL_UTILS_HEAP_H_
#define GATEWAY_INTERNAL_UTILS_HEAP_H_

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace gateway {

// glibc's malloc gives the top of its heap back to the kernel as soon as
// more than 128 KiB lie free there, and maps blocks from 128 KiB on one by
// one. A pull frees a few hundred kilobytes at its end, which the next pull
// then faults in again. Instead, up to 8 MiB of free heap are kept, and
// blocks up to 4 MiB (the largest reply the buffer service may send) come
// from the heap. Memory stays bounded by the largest batch seen.
//
// glibc also gives each thread that allocates at the same time as another
// an arena of its own, up to eight per core, and an arena keeps what its
// largest batch took. Runs decode on whichever worker is free, so with
// many large replies every worker's arena grew to a whole decode and
// stayed so (nine 4 MB replies: 160 MB). Two arenas are shared by all
// threads, so what one run freed serves the next.
inline void KeepHeapForBatches() {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace gateway

#endif  // GATEWAY_INTERNAL_UTILS_HEAP_H_
