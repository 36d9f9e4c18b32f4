#include "internal/handler/grpc/convert.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "absl/strings/ascii.h"
#include "config/config.h"

namespace gateway::buffer {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return absl::ascii_isxdigit(static_cast<unsigned char>(c)); }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (absl::ascii_tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

std::optional<int64_t> ParseInteger(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  while (i < s.size() && s[i] == '0') ++i;
  // 19 digits always fit in 64 bits unsigned; more never fit in 64 bits
  // signed, and neither does a text that long with something else in it.
  if (s.size() - i > 19) return std::nullopt;
  uint64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  constexpr uint64_t kMost = uint64_t{1} << 63;  // one beyond INT64_MAX
  if (negative) return magnitude <= kMost ? static_cast<int64_t>(0 - magnitude) : std::optional<int64_t>();
  return magnitude < kMost ? static_cast<int64_t>(magnitude) : std::optional<int64_t>();
}

std::optional<double> ParseSpecialWord(std::string_view s) {
  bool negative = false;
  bool signed_word = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    signed_word = true;
    s.remove_prefix(1);
  }
  if (EqualsIgnoreCase(s, "inf") || EqualsIgnoreCase(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (!signed_word && EqualsIgnoreCase(s, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return std::nullopt;
}

// Checks the shape of an unsigned float literal (the text after the sign)
// and gives it without underscores and without a "0x" prefix, or nullopt.
// `hex` tells which form it is. The result views `s`, or `scratch` when
// underscores had to go.
std::optional<std::string_view> FloatLiteral(std::string_view s, bool& hex, std::string& scratch) {
  hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const size_t first = hex ? 2 : 0;
  size_t i = first;
  auto is_digit = [&](char c) { return hex ? IsHexDigit(c) : IsDigit(c); };
  // An underscore needs a digit (or the "0x" prefix) right before it and a
  // digit right after it.
  bool prev_digit = hex;
  size_t mantissa_digits = 0;
  bool seen_point = false;
  bool underscores = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (is_digit(c)) {
      ++mantissa_digits;
      prev_digit = true;
    } else if (c == '_') {
      if (!prev_digit || i + 1 >= s.size() || !is_digit(s[i + 1])) return std::nullopt;
      prev_digit = false;
      underscores = true;
    } else if (c == '.') {
      if (seen_point) return std::nullopt;
      seen_point = true;
      prev_digit = false;
    } else {
      break;
    }
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < s.size()) {
    const char marker = s[i];
    if (hex ? (marker != 'p' && marker != 'P') : (marker != 'e' && marker != 'E')) {
      return std::nullopt;
    }
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent_digits = 0;
    prev_digit = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (IsDigit(c)) {
        ++exponent_digits;
        prev_digit = true;
      } else if (c == '_') {
        if (!prev_digit || i + 1 >= s.size() || !IsDigit(s[i + 1])) return std::nullopt;
        prev_digit = false;
        underscores = true;
      } else {
        return std::nullopt;
      }
    }
    if (exponent_digits == 0) return std::nullopt;
  } else if (hex) {
    return std::nullopt;  // the binary exponent is required
  }
  const std::string_view literal = s.substr(first);
  if (!underscores) return literal;
  scratch.clear();
  for (char c : literal) {
    if (c != '_') scratch.push_back(c);
  }
  return std::string_view(scratch);
}

// For a literal that from_chars found out of range: true when its magnitude
// lies above 1 (an overflow), false when below (an underflow).
bool AboveOne(std::string_view clean, bool hex) {
  const size_t marker = clean.find_first_of(hex ? "pP" : "eE");
  std::string_view mantissa = clean.substr(0, marker);
  // Exponent of the leading non-zero digit, in digit positions.
  int64_t lead = 0;
  const size_t point = mantissa.find('.');
  const size_t int_digits = point == std::string_view::npos ? mantissa.size() : point;
  const size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return false;
  lead = first < int_digits ? static_cast<int64_t>(int_digits - first - 1)
                            : -static_cast<int64_t>(first - int_digits);
  int64_t exponent = 0;
  if (marker != std::string_view::npos) {
    std::string_view e = clean.substr(marker + 1);
    const bool negative = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
    for (char c : e) {
      exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  const int64_t scale = hex ? 4 : 1;  // a hex digit is four binary places
  return lead * scale + exponent >= 0;
}

std::optional<double> ParseFloat(std::string_view s) {
  // Words start with a letter (after the sign), literals never do.
  const size_t lead = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (lead < s.size() && ((s[lead] | 0x20) == 'i' || (s[lead] | 0x20) == 'n')) return ParseSpecialWord(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool hex = false;
  std::string scratch;
  const std::optional<std::string_view> clean = FloatLiteral(s, hex, scratch);
  if (!clean) return std::nullopt;
  const std::string_view text = *clean;  // without the "0x"
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    if (AboveOne(text, hex)) return std::nullopt;
    v = 0;
  } else if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// The last '/'-separated piece of `path`, or "value" for an empty path.
std::string_view FieldNameOf(std::string_view path) {
  if (path.empty()) return "value";
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

config::FieldValue parseValue(std::string_view value) {
  if (auto i = ParseInteger(value)) return *i;
  if (auto d = ParseFloat(value)) return *d;
  return std::string(value);
}

namespace {

// Offset of the first ";s=" in `nodeId`, or npos.
size_t StringIdAt(std::string_view nodeId) {
  // Ids are short and name their namespace first ("ns=3;s=..."): a plain
  // loop finds it sooner than a library search would start.
  for (size_t at = 0; at + 3 <= nodeId.size(); ++at) {
    if (nodeId[at] == ';' && nodeId[at + 1] == 's' && nodeId[at + 2] == '=') return at;
  }
  return std::string_view::npos;
}

// High bit of each byte of `w` that equals `b`, exactly.
uint64_t BytesEqual(uint64_t w, uint8_t b) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t t = w ^ (0x0101010101010101ULL * b);
  return ~(((t & kLow7) + kLow7) | t | kLow7);
}

// Writes "/" and `rest` without '"' and with '.' as '/' to `out`, which has
// room for 1 + rest.size() bytes and may be where `rest` lies, two or more
// bytes before it; gives the length written.
size_t WritePath(std::string_view rest, char* out) {
  out[0] = '/';
  size_t n = 1;
  size_t i = 0;
  // Eight bytes at a time while they hold no quote; '/' is '.' + 1. What
  // is written never reaches past the word just read.
  for (; rest.size() - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, rest.data() + i, sizeof w);
    if (BytesEqual(w, '"') != 0) {
      for (size_t k = i; k < i + 8; ++k) {
        const char c = rest[k];
        out[n] = c == '.' ? '/' : c;  // a quote is overwritten by what follows
        n += c != '"';
      }
      continue;
    }
    w += BytesEqual(w, '.') >> 7;
    std::memcpy(out + n, &w, sizeof w);
    n += 8;
  }
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    out[n] = c == '.' ? '/' : c;
    n += c != '"';
  }
  return n;
}

// normalizeNodeId, in the id's own buffer: the path is never longer.
void NormalizeNodeIdInPlace(std::string& nodeId) {
  const size_t at = StringIdAt(nodeId);
  if (at == std::string::npos) return;
  nodeId.resize(WritePath(std::string_view(nodeId).substr(at + 3), nodeId.data()));
}

}  // namespace

namespace {

// The path form of `nodeId` into `out`; false, with `out` untouched, for an
// id without ";s=", which is kept as it is.
bool WriteNodeIdPath(std::string_view nodeId, std::string& out) {
  const size_t at = StringIdAt(nodeId);
  if (at == std::string_view::npos) return false;
  const std::string_view rest = nodeId.substr(at + 3);
  out.resize(rest.size() + 1);
  out.resize(WritePath(rest, out.data()));
  return true;
}

}  // namespace

std::string normalizeNodeId(std::string_view nodeId) {
  std::string path;
  if (!WriteNodeIdPath(nodeId, path)) return std::string(nodeId);
  return path;
}

std::string extractFieldName(std::string_view path) { return std::string(FieldNameOf(path)); }

namespace {

// The value published for `text`, as a `Value` (an integer, a double or a
// text): what parseValue gives, except that a double that is NaN or an
// infinity is published as the text. Takes the text over when handed it.
template <class Value = config::FieldValue, class S>
Value PublishedValue(S&& text) {
  if (std::optional<int64_t> i = ParseInteger(text)) return *i;
  if (std::optional<double> d = ParseFloat(text); d && std::isfinite(*d)) return *d;
  return Value(std::in_place_index<2>, std::forward<S>(text));
}

constexpr std::string_view kValueKey = "value";

// Where a point's field `field_name` goes beside its "value" field: before
// it (< 0), after it (> 0) or nowhere, being it (0); ordered as
// std::string_view orders them. Most names differ from "value" in their
// first byte already.
int FieldOrder(std::string_view field_name) {
  if (!field_name.empty() && field_name[0] != 'v') {
    return static_cast<unsigned char>(field_name[0]) < 'v' ? -1 : 1;
  }
  return field_name.compare(kValueKey);
}

// Takes the record's path, or its node id as a path, when handed the
// record itself.
template <class D>
void ConvertInto(D&& data, config::InfluxDataFormat& point) {
  point.Measurement.assign("data", 4);
  if (config::GlobalConfig != nullptr) point.Tags.Anlage = config::GlobalConfig->Plant;
  if (data.Path.empty() && !data.NodeId.empty()) {
    if constexpr (std::is_same_v<D, config::Data>) {  // handed the record itself
      NormalizeNodeIdInPlace(data.NodeId);
      point.Tags.Datapoint = std::move(data.NodeId);
    } else {
      point.Tags.Datapoint = normalizeNodeId(data.NodeId);
    }
  } else {
    point.Tags.Datapoint = std::forward<D>(data).Path;
  }
  config::FieldValue value = PublishedValue(std::forward<D>(data).Value);
  const std::string_view field_name = FieldNameOf(point.Tags.Datapoint);
  const int order = FieldOrder(field_name);
  if (order == 0) {
    point.Fields.emplace_hint(point.Fields.end(), kValueKey, std::move(value));
  } else if (order < 0) {
    point.Fields.emplace_hint(point.Fields.end(), field_name, value);
    point.Fields.emplace_hint(point.Fields.end(), kValueKey, std::move(value));
  } else {
    point.Fields.emplace_hint(point.Fields.end(), kValueKey, value);
    point.Fields.emplace_hint(point.Fields.end(), field_name, std::move(value));
  }
  point.Timestamp = data.Timestamp;
}

}  // namespace

config::PointView ConvertToPointView(const RecordView& record, std::string_view plant, std::string& scratch) {
  config::PointView point;
  point.measurement = "data";
  point.anlage = plant;
  point.datapoint = record.Path;
  if (record.Path.empty() && !record.NodeId.empty()) {
    point.datapoint = WriteNodeIdPath(record.NodeId, scratch) ? std::string_view(scratch) : record.NodeId;
  }
  const auto value = PublishedValue<config::PointView::Value>(record.Value);
  const std::string_view field_name = FieldNameOf(point.datapoint);
  const int order = FieldOrder(field_name);
  if (order == 0) {
    point.fields[0] = {kValueKey, value};
    point.field_count = 1;
  } else {
    point.fields[0] = {order < 0 ? field_name : kValueKey, value};
    point.fields[1] = {order < 0 ? kValueKey : field_name, value};
    point.field_count = 2;
  }
  point.timestamp = record.Timestamp;
  return point;
}

config::InfluxDataFormat convertToInfluxFormat(const config::Data& data) {
  config::InfluxDataFormat point;
  ConvertInto(data, point);
  return point;
}

void convertToInfluxFormat(const config::Data& data, config::InfluxDataFormat& point) {
  ConvertInto(data, point);
}

void convertToInfluxFormat(config::Data&& data, config::InfluxDataFormat& point) {
  ConvertInto(std::move(data), point);
}

}  // namespace gateway::buffer
