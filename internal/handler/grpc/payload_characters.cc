// The character check of payloads: UTF-8, without raw controls other than
// tab, line feed and carriage return, and without U+FFFE or U+FFFF.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

// Bytes are looked at 16 at a time with SSE2 where the target has it;
// GATEWAY_NO_SIMD selects the portable path, which finds the same bytes.
#if defined(__SSE2__) && !defined(GATEWAY_NO_SIMD)
#define GATEWAY_CHARACTERS_SSE2 1
#include <emmintrin.h>
#endif

#include "internal/handler/grpc/payload.h"
#include "internal/handler/grpc/payload_common.h"
#include "simdjson.h"

namespace gateway::buffer::payload_internal {
namespace {

#if !defined(GATEWAY_CHARACTERS_SSE2)
// The portable path passes over eight bytes at a time: whole words of
// plain printable ASCII.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

uint64_t LoadWord(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// Nonzero when some byte of `w` is below `n` (n <= 128).
constexpr uint64_t AnyLess(uint64_t w, uint8_t n) { return (w - kOnes * n) & ~w & kHighBits; }
// Nonzero when some byte of `w` equals `b`.
constexpr uint64_t AnyEqual(uint64_t w, uint8_t b) { return AnyLess(w ^ (kOnes * b), 1); }
#endif

// Bytes that need a closer look: C0 controls other than tab, line feed and
// carriage return, DEL, and the lead bytes of C1 controls (C2) and of
// U+FFFE/U+FFFF (EF).
constexpr std::array<bool, 256> kSuspectByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t' && c != '\n' && c != '\r';
  t[0x7F] = t[0xC2] = t[0xEF] = true;
  return t;
}();

// The offset of the first suspect byte in p[i, end), or end.
size_t NextSuspect(const unsigned char* p, size_t i, size_t end) {
#if defined(GATEWAY_CHARACTERS_SSE2)
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (i + 16 <= end) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
    const __m128i allowed = _mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    const __m128i other = _mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC2))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xEF)))));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(allowed, control), other));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  while (i + 8 <= end) {
    const uint64_t w = LoadWord(p + i);
    if ((AnyLess(w, 0x20) | AnyEqual(w, 0x7F) | (w & kHighBits)) != 0) break;
    i += 8;
  }
#endif
  while (i < end && !kSuspectByte[p[i]]) ++i;
  return i;
}

// Offset of the first byte that does not belong to a well-formed UTF-8
// sequence (overlong forms, surrogates and values above U+10FFFF are not
// well formed), or msg.size().
size_t FirstInvalidUtf8(std::string_view msg) {
  const auto* p = reinterpret_cast<const unsigned char*>(msg.data());
  const size_t n = msg.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

}  // namespace

size_t FirstBadCharacter(std::string_view msg) {
  // The common case, valid UTF-8, is decided by the fast validator; only a
  // payload that fails it is walked again to find where.
  const size_t end =
      simdjson::validate_utf8(msg.data(), msg.size()) ? msg.size() : FirstInvalidUtf8(msg);
  const auto* p = reinterpret_cast<const unsigned char*>(msg.data());
  for (size_t i = 0; i < end; ++i) {
    i = NextSuspect(p, i, end);
    if (i >= end) break;
    const unsigned char c = p[i];
    if (c == 0xC2) {
      if (i + 1 < end && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) return i;  // C1 control
    } else if (c == 0xEF) {
      if (i + 2 < end && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) return i;
    } else {
      return i;
    }
  }
  return end == msg.size() ? std::string_view::npos : end;
}

bool CheckCharacters(std::string_view msg) {
  return FirstBadCharacter(msg) == std::string_view::npos;
}

}  // namespace gateway::buffer::payload_internal
