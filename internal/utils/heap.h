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
inline void KeepHeapForBatches() {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

}  // namespace gateway

#endif  // GATEWAY_INTERNAL_UTILS_HEAP_H_
