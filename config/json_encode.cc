#include "config/json_encode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <variant>

// Texts are copied 16 bytes at a time with SSE2 where the target has it;
// GATEWAY_NO_SIMD selects the portable path, which writes the same bytes.
#if defined(__SSE2__) && !defined(GATEWAY_NO_SIMD)
#define GATEWAY_JSON_SSE2 1
#include <emmintrin.h>
#endif

#include "absl/status/status.h"
#include "fmt/compile.h"
#include "fmt/format.h"

namespace gateway::config {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there
// does not start one (overlong forms, surrogates and values above U+10FFFF
// are not well formed).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return left >= 2 && cont(1) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
// Nonzero when some byte of `w` is below `n` (n <= 128).
constexpr uint64_t AnyLess(uint64_t w, uint8_t n) { return (w - kOnes * n) & ~w & kHighBits; }
constexpr uint64_t AnyEqual(uint64_t w, uint8_t b) { return AnyLess(w ^ (kOnes * b), 1); }

// Nonzero when the four bytes at `p` may hold one that is not copied as it
// is (see MayNeedEscape).
[[gnu::always_inline]] inline uint32_t MayNeedEscape4(const char* p) {
  constexpr uint32_t kOnes4 = 0x01010101U;
  constexpr uint32_t kHigh4 = 0x80808080U;
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  auto less = [&](uint32_t x, uint8_t n) { return (x - kOnes4 * n) & ~x & kHigh4; };
  auto equal = [&](uint8_t b) { return less(w ^ (kOnes4 * b), 1); };
  return less(w, 0x20) | (w & kHigh4) | equal('"') | equal('\\') | equal('<') | equal('>') | equal('&');
}

// Nonzero when the eight bytes at `p` may hold one that is not copied as it
// is: a control, '"', '\\', '<', '>', '&' or a non-ASCII byte.
[[gnu::always_inline]] inline uint64_t MayNeedEscape(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return AnyLess(w, 0x20) | (w & kHighBits) | AnyEqual(w, '"') | AnyEqual(w, '\\') |
         AnyEqual(w, '<') | AnyEqual(w, '>') | AnyEqual(w, '&');
}

// Bytes copied as they are: printable ASCII but '"', '\\', '<', '>', '&'.
constexpr std::array<bool, 256> kVerbatim = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Most bytes the JSON text of `s` takes: six for a byte written as \u00XX
// or \ufffd, and the quotes.
constexpr size_t MaxStringSize(size_t n) { return 6 * n + 2; }

#if defined(GATEWAY_JSON_SSE2)
// Bit k set when byte k of the 16 at `p` is not copied as it is.
int EscapeMask16(__m128i v) {
  const __m128i control_max = _mm_set1_epi8(0x1F);
  // Controls (signed compare: also every byte from 0x80, which reads as
  // negative) and the five printable bytes that are escaped.
  __m128i m = _mm_cmplt_epi8(v, _mm_add_epi8(control_max, _mm_set1_epi8(1)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return _mm_movemask_epi8(m);
}
#endif

// WriteString's general case, from right after the opening quote: texts
// of any length, escapes anywhere. Whatever has been written stays within
// six bytes per byte of `s` read, so the room left always covers a 16-byte
// store while 16 bytes remain to be read.
char* WriteEscaped(char* d, std::string_view s) {
  auto put = [&](std::string_view text) {
    std::memcpy(d, text.data(), text.size());
    d += text.size();
  };
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // The last few bytes: one word ending at the end of the text. When
    // none of its bytes needs escaping, those before `i` were written as
    // they are, right before `d`, and are written again with the same
    // values.
    if (n - i < 8 && n >= 8 && MayNeedEscape(s.data() + n - 8) == 0) {
      std::memcpy(d - (i - (n - 8)), s.data() + n - 8, 8);
      d += n - i;
      break;
    }
#if defined(GATEWAY_JSON_SSE2)
    if (n - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      const int mask = EscapeMask16(v);
      const size_t verbatim = mask == 0 ? 16 : static_cast<size_t>(__builtin_ctz(mask));
      d += verbatim;
      i += verbatim;
      if (mask == 0) continue;
    }
#endif
    if (n - i >= 8 && MayNeedEscape(s.data() + i) == 0) {
      std::memcpy(d, s.data() + i, 8);
      d += 8;
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (kVerbatim[c]) {
      *d++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t len = Utf8SequenceLength(s, i);
      if (len == 0) {
        put("\\ufffd");
        ++i;
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        put(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        continue;
      }
      put(s.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '"': put("\\\""); break;
      case '\\': put("\\\\"); break;
      case '\b': put("\\b"); break;
      case '\f': put("\\f"); break;
      case '\n': put("\\n"); break;
      case '\r': put("\\r"); break;
      case '\t': put("\\t"); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(std::string_view(esc, sizeof esc));
      }
    }
    ++i;
  }
  *d++ = '"';
  return d;
}

// Writes the JSON text of `s` at `d`, which has room for MaxStringSize
// bytes; gives the end of what was written. Short texts with nothing to
// escape, most of a batch's, are copied whole right here.
[[gnu::always_inline]] inline char* WriteString(char* d, std::string_view s) {
  *d++ = '"';
  const size_t n = s.size();
  const char* p = s.data();
  bool whole = false;
  if (n >= 8) {
    // Two overlapping words.
    if (n <= 16 && MayNeedEscape(p) == 0 && MayNeedEscape(p + n - 8) == 0) {
      std::memcpy(d, p, 8);
      std::memcpy(d + n - 8, p + n - 8, 8);
      whole = true;
    }
  } else if (n >= 4) {
    if (MayNeedEscape4(p) == 0 && MayNeedEscape4(p + n - 4) == 0) {
      std::memcpy(d, p, 4);
      std::memcpy(d + n - 4, p + n - 4, 4);
      whole = true;
    }
  } else {
    whole = true;
    for (size_t i = 0; i < n; ++i) {
      whole &= kVerbatim[static_cast<unsigned char>(p[i])];
      d[i] = p[i];
    }
  }
  if (!whole) return WriteEscaped(d, s);
  d += n;
  *d++ = '"';
  return d;
}

void AppendString(std::string& out, std::string_view s) {
  const size_t old = out.size();
  out.resize(old + MaxStringSize(s.size()));
  char* end = WriteString(out.data() + old, s);
  out.resize(static_cast<size_t>(end - out.data()));
}

// Room an integer takes at most.
constexpr size_t kMaxIntSize = 24;

char* WriteInt(char* d, int64_t v) { return fmt::format_to(d, FMT_COMPILE("{}"), v); }

void AppendInt(std::string& out, int64_t v) {
  char buf[kMaxIntSize];
  out.append(buf, WriteInt(buf, v));
}

absl::Status UnsupportedValue(double v) {
  const char* text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return absl::InvalidArgumentError(std::string("json: unsupported value: ") + text);
}

// Room a finite double takes at most.
constexpr size_t kMaxDoubleSize = 48;

// Powers of ten that are exact doubles.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The plain form of `a` (1e-4 <= a < 1e15) when its shortest digits are 15
// at most, else nullptr. Such digits are the only decimal of 15 digits or
// fewer that reads back as `a`: these lie at least 1e-15 apart relative to
// their size, while all decimals that read back as `a` lie within 2.3e-16
// of one another, relative to it. So the fewest fraction digits k for
// which the nearest decimal m / 10^k reads back as `a` give those digits.
// The division of two exact doubles rounds as reading the decimal back
// does, so comparing its result with `a` tells exactly.
char* WriteFewDigits(char* d, double a) {
  for (size_t k = 0; k < std::size(kPow10); ++k) {
    const double scaled = a * kPow10[k];
    if (scaled >= 1e15) return nullptr;
    // Below 2^50 adding one half is exact.
    const auto m = static_cast<uint64_t>(scaled + 0.5);
    if (static_cast<double>(m) / kPow10[k] != a) continue;
    uint64_t digits = m;
    size_t fraction = k;
    while (fraction > 0 && digits % 10 == 0) digits /= 10, --fraction;
    if (fraction == 0) return fmt::format_to(d, FMT_COMPILE("{}"), digits);
    const auto unit = static_cast<uint64_t>(kPow10[fraction]);
    d = fmt::format_to(d, FMT_COMPILE("{}"), digits / unit);
    // The fraction with its leading zeros: `unit` plus the fraction is
    // written, and its leading 1 then makes way for the point.
    char* point = d;
    d = fmt::format_to(point, FMT_COMPILE("{}"), unit + digits % unit);
    *point = '.';
    return d;
  }
  return nullptr;
}

// Shortest digits that read back as the finite `v`; plain notation for 0
// and for magnitudes in [1e-6, 1e21), exponent notation (1e-7, 1.5e-10,
// 1e+21) elsewhere.
char* WriteDouble(char* d, double v) {
  const double a = std::fabs(v);
  // Below 1e15 (under 2^53, where the integer part is exact) the plain form
  // is the shortest digits in plain notation: fmt's shortest form from
  // 1e-4 on (found directly when the digits are few), the standard
  // library's shortest fixed form below. Above, fixed notation would spell
  // out the exact integer where the shortest digits end in zeros.
  if (a >= 1e-4 && a < 1e15) {
    char* sign_end = d;
    if (v < 0) *sign_end++ = '-';
    if (char* end = WriteFewDigits(sign_end, a)) return end;
    return fmt::format_to(d, FMT_COMPILE("{}"), v);
  }
  if (a >= 1e-6 && a < 1e15) return std::to_chars(d, d + kMaxDoubleSize, v, std::chars_format::fixed).ptr;
  if (std::signbit(v)) *d++ = '-';
  if (a == 0) {
    *d++ = '0';
    return d;
  }
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  // buf holds d[.ddd]e±XX
  const std::string_view sci(buf, end - buf);
  const size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  char digits[24];
  size_t ndigits = 0;
  for (char ch : mantissa) {
    if (ch != '.') digits[ndigits++] = ch;
  }
  int exp = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  auto put = [&](const char* p, size_t n) {
    std::memcpy(d, p, n);
    d += n;
  };
  if (a < 1e-6 || a >= 1e21) {
    *d++ = digits[0];
    if (ndigits > 1) {
      *d++ = '.';
      put(digits + 1, ndigits - 1);
    }
    *d++ = 'e';
    *d++ = exp < 0 ? '-' : '+';
    return WriteInt(d, std::abs(exp));
  }
  const int n = static_cast<int>(ndigits);
  if (exp >= n - 1) {
    put(digits, ndigits);
    const size_t zeros = static_cast<size_t>(exp - (n - 1));
    std::memset(d, '0', zeros);
    d += zeros;
  } else if (exp >= 0) {
    put(digits, exp + 1);
    *d++ = '.';
    put(digits + exp + 1, n - exp - 1);
  } else {
    put("0.", 2);
    const size_t zeros = static_cast<size_t>(-exp - 1);
    std::memset(d, '0', zeros);
    d += zeros;
    put(digits, ndigits);
  }
  return d;
}

// Writes `,"key":` (without the comma for the first member of an object).
void AppendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void AppendStringList(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendString(out, list[i]);
  }
  out.push_back(']');
}

// The text of a batch, written straight into one buffer: each point first
// makes room for the most it can take, then writes without further checks.
class BatchWriter {
 public:
  explicit BatchWriter(size_t capacity) {
    out_.resize(capacity);
    d_ = out_.data();
  }

  // A pointer with room for `n` more bytes.
  char* Room(size_t n) {
    const size_t used = static_cast<size_t>(d_ - out_.data());
    if (out_.size() - used < n) {
      out_.resize(std::max(out_.size() * 2, used + n));
      d_ = out_.data() + used;
    }
    return d_;
  }
  void Advance(char* end) { d_ = end; }

  std::string Finish() && {
    out_.resize(static_cast<size_t>(d_ - out_.data()));
    return std::move(out_);
  }

 private:
  std::string out_;
  char* d_ = nullptr;
};

template <size_t N>
char* Put(char* d, const char (&text)[N]) {
  std::memcpy(d, text, N - 1);
  return d + N - 1;
}

// The text of a field value (std::string or std::string_view), or null.
template <class V>
const auto* TextOf(const V& value) {
  return std::get_if<std::variant_alternative_t<2, V>>(&value);
}

// Most bytes one point takes.
template <class Fields>
size_t MaxPointSize(std::string_view measurement, std::string_view anlage, std::string_view datapoint,
                    const Fields& fields) {
  size_t size = 128 + MaxStringSize(measurement.size()) + MaxStringSize(anlage.size()) +
                MaxStringSize(datapoint.size());
  for (const auto& [key, value] : fields) {
    size += 2 + MaxStringSize(key.size());
    const auto* text = TextOf(value);
    size += text != nullptr ? MaxStringSize(text->size()) : kMaxDoubleSize;
  }
  return size;
}

// Writes one point's object at `d`, which has room for MaxPointSize bytes;
// gives the end, or nullptr for a double that is not finite (`*error` then
// says which).
template <class Fields>
char* WritePoint(char* d, std::string_view measurement, std::string_view anlage, std::string_view datapoint,
                 const Fields& fields, int64_t timestamp, absl::Status* error) {
  d = Put(d, "{\"measurement\":");
  d = WriteString(d, measurement);
  d = Put(d, ",\"tags\":{\"Anlage\":");
  d = WriteString(d, anlage);
  d = Put(d, ",\"datapoint\":");
  d = WriteString(d, datapoint);
  d = Put(d, "},\"fields\":{");
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) *d++ = ',';
    first = false;
    d = WriteString(d, key);
    *d++ = ':';
    if (const auto* integer = std::get_if<int64_t>(&value)) {
      d = WriteInt(d, *integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
      if (!std::isfinite(*real)) {
        *error = UnsupportedValue(*real);
        return nullptr;
      }
      d = WriteDouble(d, *real);
    } else {
      d = WriteString(d, *TextOf(value));
    }
  }
  d = Put(d, "},\"timestamp\":");
  d = WriteInt(d, timestamp);
  *d++ = '}';
  return d;
}

struct PointFields {
  const PointView& p;
  const PointView::Field* begin() const { return p.fields; }
  const PointView::Field* end() const { return p.fields + p.field_count; }
};

}  // namespace

std::string EncodeJSONString(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

absl::StatusOr<std::string> EncodeJSON(const std::vector<InfluxDataFormat>& points) {
  // Room for the usual case, where few bytes need escaping.
  size_t estimate = 2;
  for (const InfluxDataFormat& p : points) {
    estimate += 96 + p.Measurement.size() + p.Tags.Anlage.size() + p.Tags.Datapoint.size();
    for (const auto& [key, value] : p.Fields) {
      estimate += key.size() + 28;
      if (const auto* text = std::get_if<std::string>(&value)) estimate += text->size();
    }
  }
  BatchWriter out(estimate);
  char* d = out.Room(1);
  *d++ = '[';
  out.Advance(d);
  absl::Status error;
  for (size_t i = 0; i < points.size(); ++i) {
    const InfluxDataFormat& p = points[i];
    d = out.Room(1 + MaxPointSize(p.Measurement, p.Tags.Anlage, p.Tags.Datapoint, p.Fields));
    if (i > 0) *d++ = ',';
    d = WritePoint(d, p.Measurement, p.Tags.Anlage, p.Tags.Datapoint, p.Fields, p.Timestamp, &error);
    if (d == nullptr) return error;
    out.Advance(d);
  }
  d = out.Room(1);
  *d++ = ']';
  out.Advance(d);
  return std::move(out).Finish();
}

PointsWriter::PointsWriter(size_t estimate) { out_.resize(std::max<size_t>(estimate, 2)); }

absl::Status PointsWriter::Add(const PointView& p) {
  const PointFields fields{p};
  const size_t room = 1 + MaxPointSize(p.measurement, p.anlage, p.datapoint, fields);
  if (out_.size() - used_ < room + 1) out_.resize(std::max(out_.size() * 2, used_ + room + 1));
  char* d = out_.data() + used_;
  *d++ = count_ == 0 ? '[' : ',';
  absl::Status error;
  d = WritePoint(d, p.measurement, p.anlage, p.datapoint, fields, p.timestamp, &error);
  if (d == nullptr) return error;  // nothing of it counts
  used_ = static_cast<size_t>(d - out_.data());
  ++count_;
  return absl::OkStatus();
}

std::string PointsWriter::Finish() && {
  if (count_ == 0) {
    out_.assign("[]");
    return std::move(out_);
  }
  out_[used_++] = ']';  // Add always leaves room for it
  out_.resize(used_);
  return std::move(out_);
}

absl::StatusOr<std::string> EncodeJSON(const std::vector<MqttDataFormat>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    const MqttDataFormat& r = records[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    bool first = true;
    if (!r.Value.empty()) AppendKey(out, first, "value"), AppendString(out, r.Value);
    if (!r.MongoId.empty()) AppendKey(out, first, "mongoId"), AppendString(out, r.MongoId);
    if (!r.Datapoint.empty()) AppendKey(out, first, "datapoint"), AppendString(out, r.Datapoint);
    if (r.Timestamp != 0) AppendKey(out, first, "timestamp"), AppendInt(out, r.Timestamp);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

absl::StatusOr<std::string> EncodeJSON(const std::vector<MqttAlarmFormat>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    const MqttAlarmFormat& r = records[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    bool first = true;
    if (!r.GatewayUID.empty()) AppendKey(out, first, "gatewayUid"), AppendString(out, r.GatewayUID);
    if (r.AlarmClassID != 0) AppendKey(out, first, "alarmClassId"), AppendInt(out, r.AlarmClassID);
    if (!r.AlarmClassName.empty()) {
      AppendKey(out, first, "alarmClassName"), AppendString(out, r.AlarmClassName);
    }
    if (r.RaiseTime != 0) AppendKey(out, first, "raiseTime"), AppendInt(out, r.RaiseTime);
    if (!r.EventText.empty()) AppendKey(out, first, "eventText"), AppendStringList(out, r.EventText);
    if (!r.StateText.empty()) AppendKey(out, first, "stateText"), AppendStringList(out, r.StateText);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace gateway::config
