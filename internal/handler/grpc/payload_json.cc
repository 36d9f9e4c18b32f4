// The fast reader for JSON arrays: one pass over the payload that reads
// strict JSON and refuses, besides malformed JSON, everything where JSON
// and YAML may differ or that YAML refuses. The general reader then decides.
//
// What it takes is JSON with these limits:
//   - white space between tokens is spaces and line feeds only (YAML reads
//     tabs and carriage returns differently in places);
//   - a key is followed by its ':' at once, and spans at most kMaxKeySpan
//     bytes (YAML limits an implicit key to 1024 characters);
//   - strings hold neither raw controls nor DEL, no `\/` escape (YAML has
//     none), no escaped surrogates, and, raw, no C1 controls, U+2028,
//     U+2029, U+FEFF, U+FFFE or U+FFFF;
//   - collections nest at most kFastMaxDepth deep.
// Bytes outside strings can only be ASCII here, so checking the multi-byte
// characters inside strings checks the whole payload's UTF-8.
//
// Read as YAML, such a payload is flow text with the same structure: keys
// and strings are double-quoted scalars with the same escapes, numbers and
// true, false and null are plain scalars spelled as in the JSON text.
// Records therefore take exactly what the general reader gives them.
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Strings are scanned 16 bytes at a time with SSE2 where the target has it;
// GATEWAY_NO_SIMD selects the portable path, which stops at the same bytes.
#if defined(__SSE2__) && !defined(GATEWAY_NO_SIMD)
#define GATEWAY_PAYLOAD_SSE2 1
#include <emmintrin.h>
#endif

#include "absl/base/thread_annotations.h"
#include "internal/handler/grpc/payload.h"
#include "internal/handler/grpc/payload_common.h"

namespace gateway::buffer::payload_internal {
namespace {

using config::Data;

// Deepest nesting the fast reader takes, the root array counting as 1.
// Nothing that deep is read by either reader: records sit at depths 1 to 3.
constexpr size_t kFastMaxDepth = 1024;

// Longest key the fast reader takes, quotes included.
constexpr size_t kMaxKeySpan = 1000;

uint64_t Load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
uint32_t Load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The payload keys as they stand in the text, in the order of the fields:
// quoted and followed by ':'.
constexpr std::string_view kKeyTexts[kFieldCount] = {
    R"("nodeid":)", R"("value":)", R"("mongoid":)", R"("timestamp":)", R"("path":)", R"("category":)",
};

// Short stretches are copied as one block of this many bytes, where there
// is room for it on both sides.
constexpr size_t kCopySlack = 16;

// The texts of one record as found, before they are copied into it.
struct RecordTexts {
  std::string_view texts[kFieldCount];  // kTimestamp unused
  int64_t timestamp = 0;
};

// What a read needs besides the payload. Kept for reuse between reads (see
// ScratchPool): a batch's worth would otherwise be allocated every time.
struct Scratch {
  std::vector<RecordTexts> records;
  // Strings with escapes, undone, one after another. Room for the whole
  // payload is made before the first: a string never grows undone, so the
  // buffer does not move while texts refer to it. The room goes on for
  // kCopySlack bytes more.
  std::unique_ptr<char[]> unescaped;
  size_t unescaped_capacity = 0;
  size_t unescaped_size = 0;
  bool unescaped_ready = false;
  std::string open;  // kinds of the collections open while one is passed over

  // Where the next undone string goes, with room for `payload_size` bytes
  // in all.
  char* Unescaped(size_t payload_size) {
    if (!unescaped_ready) {
      if (unescaped_capacity < payload_size) {
        unescaped = std::make_unique_for_overwrite<char[]>(payload_size + kCopySlack);
        unescaped_capacity = payload_size;
      }
      unescaped_size = 0;
      unescaped_ready = true;
    }
    return unescaped.get() + unescaped_size;
  }

  void Clear() {
    records.clear();
    unescaped_ready = false;
    open.clear();
  }
};

// Bytes a string's plain stretch stops at: '"', '\\', controls, DEL and
// every non-ASCII byte.
constexpr bool IsSpecial(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x7F; }

#if !defined(GATEWAY_PAYLOAD_SSE2)
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
// Nonzero when some byte of `w` is below `n` (n <= 128).
constexpr uint64_t AnyLess(uint64_t w, uint8_t n) { return (w - kOnes * n) & ~w & kHighBits; }
constexpr uint64_t AnyEqual(uint64_t w, uint8_t b) { return AnyLess(w ^ (kOnes * b), 1); }
#endif

// The first special byte in [p, end), or end.
inline const char* NextSpecial(const char* p, const char* end) {
#if defined(GATEWAY_PAYLOAD_SSE2)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes from 0x80 on read as negative, below 0x20.
    __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
    const int mask = _mm_movemask_epi8(m);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if ((AnyLess(w, 0x20) | (w & kHighBits) | AnyEqual(w, '"') | AnyEqual(w, '\\') |
         AnyEqual(w, 0x7F)) != 0) {
      break;
    }
    p += 8;
  }
#endif
  while (p < end && !IsSpecial(static_cast<unsigned char>(*p))) ++p;
  return p;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// One JSON number as written, and whether it is in integer form (no
// fraction, no exponent).
struct NumberToken {
  std::string_view text;
  bool integer = false;
};

// Eight bytes at `p` with the first in the lowest byte.
uint64_t LoadLittleEndian64(const char* p) {
  const uint64_t w = Load64(p);
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(w);
  return w;
}

// The value of eight decimal digits, the first in the lowest byte of `w`,
// all at once: pairs, then quads, then the whole.
uint64_t EightDigits(uint64_t w) {
  w -= 0x3030303030303030ULL;
  w = w * 10 + (w >> 8);
  return (((w & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
          (((w >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
         32;
}

// The value of `digits` (19 at most, so that it fits in 64 bits), eight
// at a time. At least eight bytes of the payload lie before `digits`: the
// first digits short of a multiple of eight are read as the end of eight
// bytes, the bytes before them counted as zeros.
uint64_t DecimalValue(std::string_view digits) {
  const size_t head = digits.size() % 8;
  uint64_t value = 0;
  if (head > 0) {
    const uint64_t before = (uint64_t{1} << (8 * (8 - head))) - 1;  // low bytes not digits
    const uint64_t w = LoadLittleEndian64(digits.data() + head - 8);
    value = EightDigits((w & ~before) | (0x3030303030303030ULL & before));
  }
  for (size_t i = head; i < digits.size(); i += 8) {
    value = value * 100000000 + EightDigits(LoadLittleEndian64(digits.data() + i));
  }
  return value;
}

// A timestamp as the general reader reads the same plain scalar: an
// integer that does not fit in 64 bits gives 0, a float is cut toward
// zero, and gives 0 beyond the double range. Within a record, at least
// eight bytes of the payload lie before `n` (its key, to begin with).
int64_t TimestampOf(const NumberToken& n) {
  if (n.integer) {
    const bool negative = n.text[0] == '-';
    const std::string_view digits = n.text.substr(negative ? 1 : 0);
    // Up to 19 digits fit in 64 bits unsigned; more never fit in 64 bits
    // signed, since JSON has no leading zeros.
    if (digits.size() > 19) return 0;
    const uint64_t magnitude = DecimalValue(digits);
    if (negative) return magnitude <= uint64_t{1} << 63 ? static_cast<int64_t>(0 - magnitude) : 0;
    return magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? static_cast<int64_t>(magnitude)
               : 0;
  }
  double v = 0;
  const auto [ptr, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (ec != std::errc() || ptr != n.text.data() + n.text.size()) return 0;
  return TruncateToInt64(v);
}

class JsonReader {
 public:
  JsonReader(std::string_view msg, size_t max_records, Scratch& scratch)
      : begin_(msg.data()),
        p_(msg.data()),
        end_(msg.data() + msg.size()),
        max_records_(max_records),
        s_(scratch) {}

  // Reads the whole payload into the scratch records; false for anything
  // refused.
  bool Read() {
    SkipSpace();
    if (!Take('[')) return false;
    SkipSpace();
    if (Take(']')) return AtEnd();
    for (;;) {
      if (Peek() == '{') {
        if (!Record()) return false;
      } else if (Word("null")) {
        if (!NewRecord()) return false;
      } else if (!SkipValue(1)) {
        return false;
      }
      SkipSpace();
      if (Take(',')) {
        SkipSpace();
        continue;
      }
      return Take(']') && AtEnd();
    }
  }

 private:
  char Peek() const { return p_ < end_ ? *p_ : '\0'; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++p_;
    return true;
  }
  template <size_t N>
  bool Word(const char (&word)[N]) {
    if (static_cast<size_t>(end_ - p_) < N - 1 || std::memcmp(p_, word, N - 1) != 0) return false;
    p_ += N - 1;
    return true;
  }
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n')) ++p_;
  }
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }

  RecordTexts* NewRecord() {
    if (s_.records.size() >= max_records_) return nullptr;
    return &s_.records.emplace_back();
  }

  // At '{' of an element of the root array.
  bool Record() {
    RecordTexts* r = NewRecord();
    if (r == nullptr) return false;
    ++p_;
    SkipSpace();
    if (Take('}')) return true;
    int expected = kNodeId;  // the key that usually comes next
    for (;;) {
      int f;
      if (AtKey(expected)) {
        p_ += kKeyTexts[expected].size();
        SkipSpace();
        f = expected;
      } else {
        std::string_view key;
        if (!Key(&key)) return false;
        f = FieldOf(key);
      }
      if (f >= 0) expected = f + 1 < kFieldCount ? f + 1 : kNodeId;
      if (f == kTimestamp) {
        if (!Timestamp(&r->timestamp)) return false;
      } else if (f >= 0) {
        if (!Text(&r->texts[f])) return false;
      } else if (!SkipValue(2)) {
        return false;
      }
      SkipSpace();
      if (Take(',')) {
        SkipSpace();
        continue;
      }
      return Take('}');
    }
  }

  // True when the payload goes on with the key of `field`, quoted and
  // followed by ':', in full. Records usually list their keys in the order
  // of the fields, and the next one is tried first, as a whole: two words
  // compared, rather than a string scanned and looked up.
  bool AtKey(int field) const {
    const std::string_view text = kKeyTexts[field];
    const size_t n = text.size();
    if (end_ - p_ < 16) return false;
    if (n >= 8) return Load64(p_) == Load64(text.data()) && Load64(p_ + n - 8) == Load64(text.data() + n - 8);
    return Load32(p_) == Load32(text.data()) && Load32(p_ + n - 4) == Load32(text.data() + n - 4);
  }

  // A key with its ':' and the space after it.
  bool Key(std::string_view* key) {
    const char* start = p_;
    if (Peek() != '"' || !String(key)) return false;
    if (static_cast<size_t>(p_ - start) > kMaxKeySpan || !Take(':')) return false;
    SkipSpace();
    return true;
  }

  // A text field's value: a string, or a plain scalar as written (null
  // gives an empty text), or a collection, which also gives an empty one.
  bool Text(std::string_view* text) {
    const char c = Peek();
    if (c == '"') return String(text);
    if (c == '-' || (c >= '0' && c <= '9')) {
      NumberToken n;
      if (!Number(&n)) return false;
      *text = n.text;
      return true;
    }
    *text = {};
    if (c == '[' || c == '{') return SkipValue(2);
    if (Word("true")) {
      *text = "true";
      return true;
    }
    if (Word("false")) {
      *text = "false";
      return true;
    }
    return Word("null");
  }

  // A timestamp: a number, or 0 for anything else.
  bool Timestamp(int64_t* timestamp) {
    const char c = Peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      NumberToken n;
      if (!Number(&n)) return false;
      *timestamp = TimestampOf(n);
      return true;
    }
    *timestamp = 0;
    return SkipValue(2);
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  [[gnu::always_inline]] bool Number(NumberToken* n) {
    const char* start = p_;
    Take('-');
    auto digits = [&] {
      const char* from = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != from;
    };
    if (Take('0')) {
      // no more digits: JSON has no leading zeros
    } else if (!digits()) {
      return false;
    }
    n->integer = true;
    if (Take('.')) {
      n->integer = false;
      if (!digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++p_;
      n->integer = false;
      if (!Take('+')) Take('-');
      if (!digits()) return false;
    }
    n->text = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  // Passes over one value of any kind, checking it. `depth` is the number
  // of collections around it. Nested collections are walked with a stack of
  // their kinds rather than by recursion.
  [[gnu::noinline]] bool SkipValue(size_t depth) {
    std::string& open = s_.open;
    open.clear();
    for (;;) {
      // At the start of a value.
      const char c = Peek();
      if (c == '[' || c == '{') {
        if (depth + open.size() >= kFastMaxDepth) return false;
        ++p_;
        SkipSpace();
        if (!Take(c == '[' ? ']' : '}')) {
          open.push_back(c);
          if (c == '{' && !Key(nullptr)) return false;
          continue;
        }
      } else if (c == '"') {
        if (!String(nullptr)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        NumberToken n;
        if (!Number(&n)) return false;
      } else if (!Word("true") && !Word("false") && !Word("null")) {
        return false;
      }
      // After a value: close what ends here, then go on with the next
      // element or member.
      for (;;) {
        if (open.empty()) return true;
        SkipSpace();
        if (Take(',')) {
          SkipSpace();
          if (open.back() == '{' && !Key(nullptr)) return false;
          break;
        }
        if (!Take(open.back() == '[' ? ']' : '}')) return false;
        open.pop_back();
      }
    }
  }

  // At an opening quote: moves past the string, checking it. `text`, when
  // given, gets its content with escapes undone: a view of the payload, or
  // of the scratch buffer when there were escapes.
  [[gnu::always_inline]] bool String(std::string_view* text) {
    const char* start = ++p_;
    for (;;) {
      p_ = NextSpecial(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (text != nullptr) *text = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') return Escaped(start, text);
      if (c < 0x80 || !Character()) return false;  // controls, DEL
    }
  }

  // String's remainder from its first escape, at p_; `start` is where its
  // content began.
  [[gnu::noinline]] bool Escaped(const char* start, std::string_view* text) {
    char* const out = text != nullptr ? s_.Unescaped(static_cast<size_t>(end_ - begin_)) : nullptr;
    char* w = out;
    // Copies [from, to) of the payload to `w`, which has kCopySlack bytes
    // of room beyond what it is given.
    auto put = [this, &w](const char* from, const char* to) {
      if (w == nullptr) return;
      const auto n = static_cast<size_t>(to - from);
      if (n <= kCopySlack && static_cast<size_t>(end_ - from) >= kCopySlack) {
        std::memcpy(w, from, kCopySlack);
      } else {
        std::memcpy(w, from, n);
      }
      w += n;
    };
    put(start, p_);
    for (;;) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out != nullptr) {
          *text = std::string_view(out, static_cast<size_t>(w - out));
          s_.unescaped_size += static_cast<size_t>(w - out);
        }
        ++p_;
        return true;
      }
      const char* from = p_;
      if (c == '\\') {
        char decoded[3];
        const size_t n = Escape(decoded);
        if (n == 0) return false;
        if (w != nullptr) {
          for (size_t k = 0; k < n; ++k) *w++ = decoded[k];
        }
      } else {
        if (c < 0x80 || !Character()) return false;  // controls, DEL
        put(from, p_);
      }
      const char* plain = p_;
      p_ = NextSpecial(p_, end_);
      if (p_ == end_) return false;
      put(plain, p_);
    }
  }

  // At a backslash: one escape, undone into `out`; gives the length undone,
  // or 0 for an escape refused.
  size_t Escape(char (&out)[3]) {
    if (end_ - p_ < 2) return 0;
    switch (p_[1]) {
      case '"': out[0] = '"'; break;
      case '\\': out[0] = '\\'; break;
      case 'b': out[0] = '\b'; break;
      case 'f': out[0] = '\f'; break;
      case 'n': out[0] = '\n'; break;
      case 'r': out[0] = '\r'; break;
      case 't': out[0] = '\t'; break;
      case 'u': return Unicode(out);
      default: return 0;  // `\/` among them
    }
    p_ += 2;
    return 1;
  }

  // At `\uXXXX`, which may not be a surrogate.
  size_t Unicode(char (&out)[3]) {
    if (end_ - p_ < 6) return 0;
    uint32_t code = 0;
    for (int i = 2; i < 6; ++i) {
      const int d = HexDigit(p_[i]);
      if (d < 0) return 0;
      code = code << 4 | static_cast<uint32_t>(d);
    }
    if (code >= 0xD800 && code <= 0xDFFF) return 0;
    p_ += 6;
    if (code < 0x80) {
      out[0] = static_cast<char>(code);
      return 1;
    }
    if (code < 0x800) {
      out[0] = static_cast<char>(0xC0 | code >> 6);
      out[1] = static_cast<char>(0x80 | (code & 0x3F));
      return 2;
    }
    out[0] = static_cast<char>(0xE0 | code >> 12);
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }

  // At a non-ASCII byte: moves past one well-formed UTF-8 character
  // (overlong forms, surrogates and values above U+10FFFF are not well
  // formed) that is none of C1 controls, U+2028, U+2029, U+FEFF, U+FFFE,
  // U+FFFF.
  [[gnu::noinline]] bool Character() {
    const auto* p = reinterpret_cast<const unsigned char*>(p_);
    const unsigned char c = p[0];
    const size_t len = Utf8SequenceLength(p, static_cast<size_t>(end_ - p_));
    if (len == 0) return false;
    if (c == 0xC2 && p[1] < 0xA0) return false;  // C2 80 to C2 9F: C1 controls
    if (c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) return false;
    if (c == 0xEF && ((p[1] == 0xBB && p[2] == 0xBF) || (p[1] == 0xBF && p[2] >= 0xBE))) {
      return false;
    }
    p_ += len;
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const size_t max_records_;
  Scratch& s_;
};

// Scratch kept for reuse, so that a batch's worth of it is not allocated
// and given back on every pull. Runs on several threads take one each.
class ScratchPool {
 public:
  std::unique_ptr<Scratch> Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<Scratch> s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    return std::make_unique<Scratch>();
  }

  // Scratch grown for unusually large payloads is not kept.
  void Give(std::unique_ptr<Scratch> s) {
    if (s->records.capacity() * sizeof(RecordTexts) > kKeepCapacity ||
        s->unescaped_capacity > kKeepCapacity || s->open.capacity() > kKeepCapacity) {
      return;
    }
    s->Clear();
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < kKeepScratch) free_.push_back(std::move(s));
  }

 private:
  static constexpr size_t kKeepCapacity = size_t{1} << 20;
  static constexpr size_t kKeepScratch = 4;
  std::mutex mu_;
  std::vector<std::unique_ptr<Scratch>> free_ ABSL_GUARDED_BY(mu_);
};

ScratchPool& Pool() {
  static ScratchPool* pool = new ScratchPool;  // never destroyed: used until exit
  return *pool;
}

// Takes pooled scratch and gives it back at scope end.
class PooledScratch {
 public:
  PooledScratch() : scratch_(Pool().Take()) {}
  ~PooledScratch() { Pool().Give(std::move(scratch_)); }
  PooledScratch(const PooledScratch&) = delete;
  PooledScratch& operator=(const PooledScratch&) = delete;
  Scratch& operator*() { return *scratch_; }

 private:
  std::unique_ptr<Scratch> scratch_;
};

// The fast reader's records of `msg` into `scratch`; false when it does
// not decide `msg`.
bool ReadRecords(std::string_view msg, Scratch& scratch) {
  if (msg.size() >= kMaxDecodedSize) return false;  // the general reader refuses it
  // JSON texts decode to at most their own size, so only the records' own
  // cost can reach the budget; the general reader then says so.
  const size_t budget = DecodedBudget(msg.size());
  if (msg.size() >= budget) return false;
  JsonReader reader(msg, (budget - msg.size()) / kRecordCost, scratch);
  return reader.Read();
}

}  // namespace

std::optional<std::vector<Data>> DecodeJsonFast(std::string_view msg) {
  PooledScratch pooled;
  Scratch& scratch = *pooled;
  if (!ReadRecords(msg, scratch)) return std::nullopt;
  std::vector<Data> records;
  records.reserve(scratch.records.size());
  for (const RecordTexts& r : scratch.records) AddRecord(records, r.texts, r.timestamp);
  return records;
}

}  // namespace gateway::buffer::payload_internal

namespace gateway::buffer {

bool ForEachJsonRecord(std::string_view msg, absl::FunctionRef<void(const RecordView&)> each) {
  using namespace payload_internal;
  PooledScratch pooled;
  Scratch& scratch = *pooled;
  if (!ReadRecords(msg, scratch)) return false;
  for (const RecordTexts& r : scratch.records) {
    each(RecordView{r.texts[kNodeId], r.texts[kValue], r.texts[kMongoId], r.timestamp, r.texts[kPath],
                    r.texts[kCategory]});
  }
  return true;
}

}  // namespace gateway::buffer
