// The fast reader for compact JSON arrays: a bit-parallel pre-scan sends
// everything where JSON and YAML may differ to the general reader, and a
// JSON parser reads the rest.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The pre-scan classifies bytes 16 at a time with SSE2 where the target has
// it; GATEWAY_NO_SIMD selects the portable path, which gives the same masks.
#if defined(__SSE2__) && !defined(GATEWAY_NO_SIMD)
#define GATEWAY_PAYLOAD_SSE2 1
#include <emmintrin.h>
#endif

#include "absl/base/thread_annotations.h"
#include "internal/handler/grpc/payload.h"
#include "internal/handler/grpc/payload_common.h"
#include "simdjson.h"

namespace gateway::buffer::payload_internal {
namespace {

using config::Data;

// Deepest nesting the JSON parser takes.
constexpr size_t kFastMaxDepth = 1024;

// Longest key the fast reader takes: YAML limits an implicit key to 1024
// characters.
constexpr size_t kMaxKeySpan = 1000;

// The pre-scan classifies 64 bytes at a time into bit masks (bit k for
// byte k of the block) and decides almost everything with operations on
// whole masks; only rare bytes are looked at one by one.
struct BlockMasks {
  uint64_t quote = 0;
  uint64_t backslash = 0;
  uint64_t colon = 0;
  uint64_t slash = 0;
  uint64_t u = 0;
  // Bytes that always send the payload elsewhere: C0 controls other than
  // line feed (tab and carriage return may only stand between tokens in
  // JSON, where YAML reads them differently), and DEL.
  uint64_t bad = 0;
  // Lead bytes that need a look at what follows: C2 (C1 controls), E2
  // (U+2028, U+2029), EF (U+FEFF, U+FFFE, U+FFFF).
  uint64_t rare = 0;
};

#if defined(GATEWAY_PAYLOAD_SSE2)
BlockMasks Classify(const unsigned char* p) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i u = _mm_set1_epi8('u');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  const __m128i ef = _mm_set1_epi8(static_cast<char>(0xEF));
  auto bits = [](__m128i m, int k) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m))) << (16 * k);
  };
  BlockMasks m;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m.quote |= bits(_mm_cmpeq_epi8(v, quote), k);
    m.backslash |= bits(_mm_cmpeq_epi8(v, backslash), k);
    m.colon |= bits(_mm_cmpeq_epi8(v, colon), k);
    m.slash |= bits(_mm_cmpeq_epi8(v, slash), k);
    m.u |= bits(_mm_cmpeq_epi8(v, u), k);
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
    const __m128i bad = _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(v, line_feed), control),
                                     _mm_cmpeq_epi8(v, del));
    m.bad |= bits(bad, k);
    const __m128i rare = _mm_or_si128(_mm_cmpeq_epi8(v, c2),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, e2), _mm_cmpeq_epi8(v, ef)));
    m.rare |= bits(rare, k);
  }
  return m;
}
#else
BlockMasks Classify(const unsigned char* p) {
  BlockMasks m;
  for (int k = 0; k < 64; ++k) {
    const unsigned char c = p[k];
    const uint64_t bit = uint64_t{1} << k;
    if (c == '"') m.quote |= bit;
    if (c == '\\') m.backslash |= bit;
    if (c == ':') m.colon |= bit;
    if (c == '/') m.slash |= bit;
    if (c == 'u') m.u |= bit;
    if ((c < 0x20 && c != '\n') || c == 0x7F) m.bad |= bit;
    if (c == 0xC2 || c == 0xE2 || c == 0xEF) m.rare |= bit;
  }
  return m;
}
#endif

// Bit k of the result is the parity of bits 0..k of `x`.
uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The bytes escaped by a backslash: those right after a run of an odd
// number of backslashes. `carry` is 1 when the previous block ended in such
// a run, and is updated for the next block.
uint64_t EscapedBytes(uint64_t backslash, uint64_t& carry) {
  constexpr uint64_t kEvenBits = 0x5555555555555555ULL;
  constexpr uint64_t kOddBits = ~kEvenBits;
  // A run that goes on from the previous block with an odd count so far
  // starts, as far as escaping goes, one byte later: its parity flips.
  const uint64_t starts = backslash & ~(backslash << 1);
  const uint64_t even_start_mask = kEvenBits ^ carry;
  const uint64_t even_starts = starts & even_start_mask;
  const uint64_t odd_starts = starts & ~even_start_mask;
  // Adding a run's first bit carries to the byte just past the run.
  const uint64_t even_ends = (backslash + even_starts) & ~backslash;
  uint64_t odd_sums = 0;
  const bool odd_run_goes_on = __builtin_add_overflow(backslash, odd_starts, &odd_sums);
  const uint64_t odd_ends = (odd_sums | carry) & ~backslash;
  carry = odd_run_goes_on ? 1 : 0;
  // A run has odd length when its start and its end differ in parity.
  return (even_ends & kOddBits) | (odd_ends & kEvenBits);
}

// True when the two bytes after p[i] are `b1` and `b2` (false past the end).
bool BytesAre(const unsigned char* p, size_t n, size_t i, unsigned char b1, unsigned char b2) {
  return i + 2 < n && p[i + 1] == b1 && p[i + 2] == b2;
}

// False when the raw text holds something where JSON and YAML may differ,
// or that YAML refuses: tabs or carriage returns, a key not directly
// followed by its ':' (a line break or a long stretch may lie between),
// a very long key, line separators, a BOM, the `\/` escape, surrogate
// escapes. Also false for every input CheckCharacters refuses that a JSON
// parser could take (controls, DEL, C1 controls, U+FFFE and U+FFFF); the
// JSON parser refuses invalid UTF-8 and raw controls inside strings.
//
// Copies `s` to `copy` on the way.
bool FastScanOk(std::string_view s, char* copy) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  uint64_t escape_carry = 0;
  uint64_t in_string_carry = 0;  // all ones when a string goes on
  uint64_t closing_carry = 0;    // 1 when the previous block ended with a closing quote
  size_t open_pos = 0;           // opening quote of the string that goes on
  // The last partial block is read from a copy padded with spaces, which
  // are of no interest.
  alignas(16) unsigned char tail[64];
  for (size_t base = 0; base < n; base += 64) {
    const unsigned char* block = p + base;
    if (n - base < 64) {
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, block, n - base);
      std::memcpy(copy + base, block, n - base);
      block = tail;
    } else {
      std::memcpy(copy + base, block, 64);
    }
    const BlockMasks m = Classify(block);
    if (m.bad != 0) return false;
    for (uint64_t rare = m.rare; rare != 0; rare &= rare - 1) {
      const size_t i = base + static_cast<size_t>(__builtin_ctzll(rare));
      switch (p[i]) {
        case 0xC2:  // C1 controls: C2 80 to C2 9F
          if (i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) return false;
          break;
        case 0xE2:  // U+2028, U+2029
          if (BytesAre(p, n, i, 0x80, 0xA8) || BytesAre(p, n, i, 0x80, 0xA9)) return false;
          break;
        default:  // EF: U+FEFF, U+FFFE, U+FFFF
          if (BytesAre(p, n, i, 0xBB, 0xBF) || BytesAre(p, n, i, 0xBF, 0xBE) ||
              BytesAre(p, n, i, 0xBF, 0xBF)) {
            return false;
          }
      }
    }
    const uint64_t escaped = m.backslash != 0 || escape_carry != 0
                                 ? EscapedBytes(m.backslash, escape_carry)
                                 : 0;
    if ((escaped & m.slash) != 0) return false;
    for (uint64_t u = escaped & m.u; u != 0; u &= u - 1) {
      const size_t i = base + static_cast<size_t>(__builtin_ctzll(u));
      // \uD800 to \uDBFF and \uDC00 to \uDFFF
      if (i + 2 < n && (p[i + 1] | 0x20) == 'd') {
        const unsigned char h = p[i + 2] | 0x20;
        if ((h >= '8' && h <= '9') || (h >= 'a' && h <= 'f')) return false;
      }
    }
    const uint64_t quote = m.quote & ~escaped;
    const uint64_t in_string = PrefixXor(quote) ^ in_string_carry;
    const uint64_t closing = quote & ~in_string;
    const uint64_t colon = m.colon & ~in_string;
    if ((colon & ~((closing << 1) | closing_carry)) != 0) return false;
    // A string that began in an earlier block may be a long key.
    if (in_string_carry != 0 && closing != 0) {
      const size_t close = base + static_cast<size_t>(__builtin_ctzll(closing));
      if (close + 1 - open_pos > kMaxKeySpan && close + 1 < n && p[close + 1] == ':') return false;
    }
    const uint64_t opening = quote & in_string;
    if (opening != 0) open_pos = base + 63 - static_cast<size_t>(__builtin_clzll(opening));
    in_string_carry = static_cast<uint64_t>(static_cast<int64_t>(in_string) >> 63);
    closing_carry = closing >> 63;
  }
  return in_string_carry == 0;
}

// What the fast reader needs besides the payload: a JSON parser and a copy
// of the payload with the zero padding the parser reads past its end.
struct JsonReader {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> copy;
  size_t copy_capacity = 0;

  // Room for `n` bytes and the padding.
  char* Copy(size_t n) {
    if (copy == nullptr || copy_capacity < n) {
      copy = std::make_unique<char[]>(n + simdjson::SIMDJSON_PADDING);  // zeroed
      copy_capacity = n;
    } else {
      std::memset(copy.get() + n, 0, simdjson::SIMDJSON_PADDING);
    }
    return copy.get();
  }
};

// Readers kept for reuse: one sized for a batch holds about a megabyte of
// buffers, which would otherwise be mapped, faulted in and given back on
// every pull. Runs on several threads take one each.
class ReaderPool {
 public:
  std::unique_ptr<JsonReader> Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<JsonReader> r = std::move(free_.back());
        free_.pop_back();
        return r;
      }
    }
    return std::make_unique<JsonReader>();
  }

  // Readers grown for unusually large payloads are not kept.
  void Give(std::unique_ptr<JsonReader> r) {
    if (r->parser.capacity() > kKeepCapacity || r->copy_capacity > kKeepCapacity) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < kKeepReaders) free_.push_back(std::move(r));
  }

 private:
  static constexpr size_t kKeepCapacity = size_t{1} << 20;
  static constexpr size_t kKeepReaders = 4;
  std::mutex mu_;
  std::vector<std::unique_ptr<JsonReader>> free_ ABSL_GUARDED_BY(mu_);
};

ReaderPool& Readers() {
  static ReaderPool* pool = new ReaderPool;  // never destroyed: used until exit
  return *pool;
}

// Takes a pooled reader and gives it back at scope end.
class PooledReader {
 public:
  PooledReader() : reader_(Readers().Take()) {}
  ~PooledReader() { Readers().Give(std::move(reader_)); }
  PooledReader(const PooledReader&) = delete;
  PooledReader& operator=(const PooledReader&) = delete;
  JsonReader& operator*() { return *reader_; }

 private:
  std::unique_ptr<JsonReader> reader_;
};

// The timestamp of a JSON value, or nullopt when the DOM cannot tell.
std::optional<int64_t> JsonTimestamp(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::INT64:
      return value.get_int64().value_unsafe();
    case simdjson::dom::element_type::DOUBLE: {
      // An integer literal just below -2^63 also arrives as the double
      // -2^63, yet as an integer that does not fit it gives 0, while the
      // float literal -9223372036854775808.0 gives -2^63.
      const double d = value.get_double().value_unsafe();
      if (d == -kTwo63) return std::nullopt;
      return TruncateToInt64(d);
    }
    default:
      return 0;  // beyond int64, texts, booleans, null, collections
  }
}

}  // namespace

std::optional<std::vector<Data>> DecodeJsonFast(std::string_view msg) {
  if (msg.size() >= kMaxDecodedSize) return std::nullopt;  // the general reader refuses it
  PooledReader pooled;
  JsonReader& reader = *pooled;
  char* const copy = reader.Copy(msg.size());
  if (!FastScanOk(msg, copy)) return std::nullopt;
  simdjson::dom::parser& parser = reader.parser;
  // Deeper documents go to the general reader. Nothing that deep is read
  // by either: records sit at depths 1 to 3.
  if (parser.capacity() < msg.size() || parser.max_depth() != kFastMaxDepth) {
    if (parser.allocate(msg.size(), kFastMaxDepth) != simdjson::SUCCESS) return std::nullopt;
  }
  simdjson::dom::element root;
  if (parser.parse(copy, msg.size(), false).get(root) != simdjson::SUCCESS) return std::nullopt;
  std::vector<Data> records;
  simdjson::dom::array array;
  // Any other root gives no records; the general reader says why.
  if (root.get_array().get(array) != simdjson::SUCCESS) return std::nullopt;
  // JSON texts decode to at most their own size; only the records' own
  // cost can reach the budget, and the general reader then says so.
  const size_t budget = DecodedBudget(msg.size());
  if (msg.size() >= budget || array.size() > (budget - msg.size()) / kRecordCost) {
    return std::nullopt;
  }
  records.reserve(array.size());
  for (simdjson::dom::element element : array) {
    const simdjson::dom::element_type type = element.type();
    if (type == simdjson::dom::element_type::NULL_VALUE) {
      records.emplace_back();
      continue;
    }
    if (type != simdjson::dom::element_type::OBJECT) continue;
    simdjson::dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    Data& d = records.emplace_back();
    for (simdjson::dom::key_value_pair member : object) {
      const int f = FieldOf(member.key);
      if (f < 0) continue;
      if (f == kTimestamp) {
        const std::optional<int64_t> timestamp = JsonTimestamp(member.value);
        if (!timestamp) return std::nullopt;
        d.Timestamp = *timestamp;
        continue;
      }
      std::string* text = TextField(d, f);
      switch (member.value.type()) {
        case simdjson::dom::element_type::STRING:
          *text = member.value.get_string().value_unsafe();
          break;
        case simdjson::dom::element_type::BOOL:
          *text = member.value.get_bool().value_unsafe() ? "true" : "false";
          break;
        case simdjson::dom::element_type::NULL_VALUE:
        case simdjson::dom::element_type::ARRAY:
        case simdjson::dom::element_type::OBJECT:
          text->clear();
          break;
        default:
          // A number as text needs its digits as written, which the DOM
          // no longer has.
          return std::nullopt;
      }
    }
  }
  return records;
}


}  // namespace gateway::buffer::payload_internal
