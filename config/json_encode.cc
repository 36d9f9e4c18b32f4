#include "config/json_encode.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "absl/status/status.h"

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

// Nonzero when the eight bytes at `p` may hold one that is not copied as it
// is: a control, '"', '\\', '<', '>', '&' or a non-ASCII byte.
uint64_t MayNeedEscape(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return AnyLess(w, 0x20) | (w & kHighBits) | AnyEqual(w, '"') | AnyEqual(w, '\\') |
         AnyEqual(w, '<') | AnyEqual(w, '>') | AnyEqual(w, '&');
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied as they are
  for (size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size() && MayNeedEscape(s.data() + i) == 0) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        out.append(s.data() + run, i - run);
        out.append("\\ufffd");
        run = ++i;
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(s.data() + run, i - run);
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        run = i;
        continue;
      }
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

absl::Status UnsupportedValue(double v) {
  const char* text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return absl::InvalidArgumentError(std::string("json: unsupported value: ") + text);
}

// Shortest digits that read back as `v`; plain notation for 0 and for
// magnitudes in [1e-6, 1e21), exponent notation (1e-7, 1.5e-10, 1e+21)
// elsewhere.
absl::Status AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return UnsupportedValue(v);
  if (std::signbit(v)) out.push_back('-');
  const double a = std::fabs(v);
  if (a == 0) {
    out.push_back('0');
    return absl::OkStatus();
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
  if (a < 1e-6 || a >= 1e21) {
    out.push_back(digits[0]);
    if (ndigits > 1) {
      out.push_back('.');
      out.append(digits + 1, ndigits - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    AppendInt(out, std::abs(exp));
    return absl::OkStatus();
  }
  const int n = static_cast<int>(ndigits);
  if (exp >= n - 1) {
    out.append(digits, ndigits);
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, exp + 1);
    out.push_back('.');
    out.append(digits + exp + 1, n - exp - 1);
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, ndigits);
  }
  return absl::OkStatus();
}

absl::Status AppendFieldValue(std::string& out, const FieldValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) {
    AppendInt(out, *i);
    return absl::OkStatus();
  }
  if (const auto* d = std::get_if<double>(&value)) return AppendDouble(out, *d);
  AppendString(out, std::get<std::string>(value));
  return absl::OkStatus();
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

}  // namespace

absl::StatusOr<std::string> EncodeJSON(const std::vector<InfluxDataFormat>& points) {
  size_t estimate = 2;
  for (const InfluxDataFormat& p : points) {
    estimate += 96 + p.Measurement.size() + p.Tags.Anlage.size() + p.Tags.Datapoint.size();
    for (const auto& [key, value] : p.Fields) {
      estimate += key.size() + 28;
      if (const auto* text = std::get_if<std::string>(&value)) estimate += text->size();
    }
  }
  std::string out;
  out.reserve(estimate);
  out.push_back('[');
  for (size_t i = 0; i < points.size(); ++i) {
    const InfluxDataFormat& p = points[i];
    if (i > 0) out.push_back(',');
    out.append("{\"measurement\":");
    AppendString(out, p.Measurement);
    out.append(",\"tags\":{\"Anlage\":");
    AppendString(out, p.Tags.Anlage);
    out.append(",\"datapoint\":");
    AppendString(out, p.Tags.Datapoint);
    out.append("},\"fields\":{");
    bool first = true;
    for (const auto& [key, value] : p.Fields) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, key);
      out.push_back(':');
      if (absl::Status s = AppendFieldValue(out, value); !s.ok()) return s;
    }
    out.append("},\"timestamp\":");
    AppendInt(out, p.Timestamp);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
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
