/*
 * Keeps count of the C++ heap's live bytes and aborts the process when a measured stretch of work
 * needed too many. The operator new forms end in Allocate and the operator delete forms in
 * Release, which keep `live` current, while Count raises `peak` along with it. ResetPeak has to
 * come before the work and CheckPeak after it, because the result is the distance of `peak` from
 * the `base` that ResetPeak stored.
 */
#include "internal/handler/grpc/fuzz/peak_memory.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace gateway::fuzz {
namespace {

// Constant-initialised, so allocations made by static constructors are counted too. Sizes are
// those requested, without headers.
std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};
std::atomic<size_t> base{0};

// Each block carries its size in a header in front of what the caller
// gets; the header is as wide as the block's alignment, and at least 16
// bytes so that plain blocks keep malloc's alignment.
constexpr size_t kPlainHeader = 16;

void Count(size_t size) {
  const size_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  size_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once `peak` is at least `now`, whoever
  // stored it.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void* Allocate(size_t size, size_t align, bool nothrow) {
  const size_t header = align > kPlainHeader ? align : kPlainHeader;
  void* block = nullptr;
  // Header and rounding together add less than 2 * header, so the sums below cannot wrap. A larger
  // request leaves `block` null and fails like an exhausted heap.
  if (size <= SIZE_MAX - 2 * header) {
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 take (100 + 64 + 63) / 64 *
    // 64 = 192.
    block = align > kPlainHeader
                ? std::aligned_alloc(align, (size + header + align - 1) / align * align)
                : std::malloc(size + header);
  }
  if (block == nullptr) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  char* user = static_cast<char*>(block) + header;
  reinterpret_cast<size_t*>(user)[-1] = size;
  Count(size);
  return user;
}

// `align` must give the same header width as in Allocate, or the pointer handed to free is not the
// block's start.
void Release(void* p, size_t align) {
  if (p == nullptr) return;
  const size_t header = align > kPlainHeader ? align : kPlainHeader;
  char* user = static_cast<char*>(p);
  live.fetch_sub(reinterpret_cast<size_t*>(user)[-1], std::memory_order_relaxed);
  std::free(user - header);
}

}  // namespace

void ResetPeak() {
  const size_t now = live.load(std::memory_order_relaxed);
  base.store(now, std::memory_order_relaxed);
  peak.store(now, std::memory_order_relaxed);
}

size_t PeakSinceReset() {
  return peak.load(std::memory_order_relaxed) - base.load(std::memory_order_relaxed);
}

void CheckPeak(size_t input_size, size_t per_input_byte, size_t fixed, size_t most) {
  const size_t used = PeakSinceReset();
  size_t limit = most;
  // Dividing first keeps the product from overflowing. With 1024, 64 MiB and 320 MiB, inputs from
  // 262,144 bytes on get `most`; 1,000 bytes get 68,132,864. `fixed` must not exceed `most`.
  if (input_size < (most - fixed) / per_input_byte) limit = per_input_byte * input_size + fixed;
  if (used <= limit) return;
  std::fprintf(stderr, "memory amplification: %zu bytes at peak for %zu input bytes (limit %zu)\n",
               used, input_size, limit);
  std::abort();
}

}  // namespace gateway::fuzz

using gateway::fuzz::Allocate;
using gateway::fuzz::Release;

void* operator new(size_t n) { return Allocate(n, 0, false); }
void* operator new[](size_t n) { return Allocate(n, 0, false); }
// The nothrow forms must get null back: an exception leaving a noexcept function would end the
// process.
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0, true); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0, true); }
void* operator new(size_t n, std::align_val_t a) { return Allocate(n, static_cast<size_t>(a), false); }
void* operator new[](size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<size_t>(a), false);
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<size_t>(a), true);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<size_t>(a), true);
}

void operator delete(void* p) noexcept { Release(p, 0); }
void operator delete[](void* p) noexcept { Release(p, 0); }
void operator delete(void* p, size_t) noexcept { Release(p, 0); }
void operator delete[](void* p, size_t) noexcept { Release(p, 0); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p, 0); }
void operator delete(void* p, std::align_val_t a) noexcept { Release(p, static_cast<size_t>(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { Release(p, static_cast<size_t>(a)); }
void operator delete(void* p, size_t, std::align_val_t a) noexcept {
  Release(p, static_cast<size_t>(a));
}
void operator delete[](void* p, size_t, std::align_val_t a) noexcept {
  Release(p, static_cast<size_t>(a));
}
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  Release(p, static_cast<size_t>(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  Release(p, static_cast<size_t>(a));
}
