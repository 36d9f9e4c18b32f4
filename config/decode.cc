/*
 * Turns a tree of loosely typed settings into one MQTTConfig. DecodeConfig looks up a key per
 * field with Find and hands the value to the decoder for the field's type, which switches on the
 * value's kind and either writes through its out pointer or appends a message to the shared Errors
 * list. A failing field does not stop the run, so the list is complete when it is sorted and
 * joined into a single InvalidArgument status. KindName and FormatValue supply the wording for
 * values that have no conversion.
 */
#include "config/decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "config/case_fold.h"
#include "config/yaml_scalar.h"
#include "internal/utils/logger/format.h"
#include "internal/utils/logger/quote.h"

namespace gateway::config {
namespace {

using Errors = std::vector<std::string>;

// The value of `key` in `map`: exact text first, then ignoring case.
const Value* Find(const Map& map, std::string_view key) {
  // Two separate passes keep an exact match ahead of a folded one wherever it stands. A single
  // pass testing both would let an earlier "debugmode" beat a later "DebugMode".
  for (const auto& [k, v] : map) {
    // The pointer refers into `map`, so it is valid only while the map lives and is not changed.
    if (k == key) return &v;
  }
  for (const auto& [k, v] : map) {
    if (EqualFold(k, key)) return &v;
  }
  return nullptr;
}

// The message for a kind that has no conversion to the target, such as a list given for `qos`:
// 'qos' expected type 'int64', got unconvertible type 'slice', value: '[]'.
std::string Unconvertible(std::string_view name, std::string_view type, const Value& value) {
  return absl::StrCat("'", std::string(name), "' expected type '", std::string(type), "', got unconvertible type '", KindName(value),
                      "', value: '", FormatValue(value), "'");
}

std::string SyntaxError(std::string_view text) {
  return absl::StrCat("parsing ", logger::QuoteGo(text), ": invalid syntax");
}

std::string RangeError(std::string_view text) {
  return absl::StrCat("parsing ", logger::QuoteGo(text), ": value out of range");
}

// Shortest fixed-point text that reads back as `d`.
std::string FloatText(double d) {
  // These are spelled here because std::to_chars writes them in lower case and without a plus
  // sign.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The longest fixed forms stay well under 400 characters (309 digits for the largest double, a
  // little over 320 decimals for the smallest), so the conversion cannot run out of room and
  // `result.ec` is not looked at.
  char buf[1200];
  const auto result = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  return std::string(buf, result.ptr);
}

// Letters of either case count on from 10, so 'f' (15) is a digit in base 16 but not in base 8,
// and '8' is refused in base 8.
bool IsDigitIn(char c, int base) {
  int d;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'Z') {
    d = c - 'A' + 10;
  } else {
    return false;
  }
  return d < base;
}

// Call only with a character that IsDigitIn has accepted; anything else falls through to the
// upper-case formula and gives a meaningless number.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Underscores only between digits (a base prefix counts as a digit).
bool UnderscoresOk(std::string_view s) {
  // `saw` is the class of the previous character: '^' at the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. An underscore must follow '0' and be
  // followed by a digit. In "0x_1F" the prefix sets '0', so the underscore passes; in "1__0" the
  // second underscore finds '_' and fails.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so "0X" and "0x" are treated alike.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the very end, as in "1_", has no digit after it.
  return saw != '_';
}

// A signed 64-bit integer with its base taken from a prefix ("0x", "0o" or
// a leading "0", "0b", else decimal) and underscores between digits. On
// failure `error` holds the reason.
std::optional<int64_t> ParseInteger(std::string_view text, std::string* error) {
  // `s` is eaten from the front, while `text` stays whole for the error messages and for
  // UnderscoresOk, which needs the sign and prefix.
  std::string_view s = text;
  if (s.empty()) {
    *error = SyntaxError(text);
    return std::nullopt;
  }
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign with nothing after it, such as "-", is no number.
  if (s.empty()) {
    *error = SyntaxError(text);
    return std::nullopt;
  }
  int base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something behind it. "0x" alone therefore takes the octal branch
    // below, where 'x' is no digit, and ends as a syntax error.
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // "017" leaves "17" in base 8, which is 15, and "08" fails on the 8. A plain "0" leaves
      // nothing to read, and the magnitude stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t magnitude = 0;
  bool overflow = false;
  bool underscores = false;
  for (char c : s) {
    // Positions are judged after the loop, on the full text; here an underscore is only noted and
    // skipped.
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (!IsDigitIn(c, base)) {
      *error = SyntaxError(text);
      return std::nullopt;
    }
    const uint64_t d = static_cast<uint64_t>(DigitValue(c));
    // Tested before multiplying, so the product never wraps. After an overflow the loop goes on
    // only to look at the remaining characters: a long run of digits ending in 'x' is still a
    // syntax error, not a range error.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / static_cast<uint64_t>(base)) {
      overflow = true;
      magnitude = std::numeric_limits<uint64_t>::max();
      continue;
    }
    if (!overflow) magnitude = magnitude * static_cast<uint64_t>(base) + d;
  }
  // Comes before the range test, so a misplaced underscore in a number that is also too large is
  // reported as bad syntax.
  if (underscores && !UnderscoresOk(text)) {
    *error = SyntaxError(text);
    return std::nullopt;
  }
  // The negative side reaches one further: a magnitude of 2^63 is valid with a minus sign and too
  // large without one, hence `>` in one test and `>=` in the other.
  const uint64_t limit = uint64_t{1} << 63;
  if (overflow || (!negative && magnitude >= limit) || (negative && magnitude > limit)) {
    *error = RangeError(text);
    return std::nullopt;
  }
  // Negated while unsigned, because 2^63 has no positive int64_t form to negate; the cast then
  // gives INT64_MIN.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

// Only these spellings count. "yes", "on" or "tRUE" give nullopt, which DecodeBool turns into an
// error.
std::optional<bool> ParseBoolean(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Casting NaN or an out-of-range double to an integer is undefined behaviour, so those are settled
// first. 2^63 itself does not fit and is clamped, while -2^63 does fit and goes through the cast,
// which drops the fraction: -1.9 becomes -1.
int64_t Truncate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

void DecodeString(std::string_view name, const Value& value, std::string* out, Errors* errors) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return;
    case Value::Kind::kString:
      *out = value.as_string();
      return;
    case Value::Kind::kBool:
      // A boolean becomes "1" or "0", not "true" or "false".
      out->assign(1, value.as_bool() ? '1' : '0');
      return;
    case Value::Kind::kInt:
      *out = absl::StrCat(value.as_int());
      return;
    // The stored text may be in another base or hold underscores; the result is plain decimal, so
    // 0x1_0000_0000_0000_0000 comes out as 18446744073709551616.
    case Value::Kind::kBigInt:
      *out = yaml_internal::IntDecimalText(value.as_big_int().text);
      return;
    case Value::Kind::kFloat:
      *out = FloatText(value.as_float());
      return;
    case Value::Kind::kList:
    case Value::Kind::kMap:
      errors->push_back(Unconvertible(name, "string", value));
      return;
  }
}

void DecodeInt(std::string_view name, const Value& value, int64_t* out, Errors* errors) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return;
    case Value::Kind::kInt:
      *out = value.as_int();
      return;
    // A float is clamped where a BigInt fails: 1e30 gives INT64_MAX without an error.
    case Value::Kind::kFloat:
      *out = Truncate(value.as_float());
      return;
    case Value::Kind::kBool:
      *out = value.as_bool() ? 1 : 0;
      return;
    case Value::Kind::kBigInt:
    case Value::Kind::kString: {
      // A BigInt fails here with the range error of its text.
      const std::string& s = value.is_string() ? value.as_string() : value.as_big_int().text;
      // Empty text means zero here; ParseInteger would call it a syntax error.
      if (s.empty()) {
        *out = 0;
        return;
      }
      std::string error;
      if (auto parsed = ParseInteger(s, &error)) {
        *out = *parsed;
      } else {
        errors->push_back(absl::StrCat("cannot parse '", std::string(name), "' as int: ", error));
      }
      return;
    }
    case Value::Kind::kList:
    case Value::Kind::kMap:
      errors->push_back(Unconvertible(name, "int64", value));
      return;
  }
}

void DecodeBool(std::string_view name, const Value& value, bool* out, Errors* errors) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return;
    case Value::Kind::kBool:
      *out = value.as_bool();
      return;
    case Value::Kind::kInt:
      *out = value.as_int() != 0;
      return;
    case Value::Kind::kBigInt:
      *out = true;  // never zero
      return;
    case Value::Kind::kFloat:
      *out = value.as_float() != 0;  // NaN is not zero
      return;
    // Text is matched by spelling, not by value: the number 5 is true, but the text "5" is an
    // error.
    case Value::Kind::kString: {
      const std::string& s = value.as_string();
      if (s.empty()) {
        *out = false;
        return;
      }
      if (auto parsed = ParseBoolean(s)) {
        *out = *parsed;
      } else {
        errors->push_back(absl::StrCat("cannot parse '", std::string(name), "' as bool: ", SyntaxError(s)));
      }
      return;
    }
    case Value::Kind::kList:
    case Value::Kind::kMap:
      errors->push_back(Unconvertible(name, "bool", value));
      return;
  }
}

void DecodeStrings(std::string_view name, const Value& value, std::vector<std::string>* out, Errors* errors) {
  // Builds the whole list before replacing `*out`. Each item is decoded under its index, as in
  // 'grpc_urls[1]', and an item that is null or fails stays an empty string, so the others keep
  // their positions.
  const auto items = [&](const List& list) {
    std::vector<std::string> result(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      DecodeString(absl::StrCat(std::string(name), "[", i, "]"), list[i], &result[i], errors);
    }
    *out = std::move(result);
  };
  switch (value.kind()) {
    case Value::Kind::kNull:
      return;
    case Value::Kind::kList:
      items(value.as_list());
      return;
    case Value::Kind::kString: {
      const std::string& s = value.as_string();
      // Splitting an empty text would give one empty item instead of an empty list. Otherwise the
      // pieces are kept untrimmed: "a:1, b:2" gives "a:1" and " b:2".
      if (s.empty()) {
        out->clear();
      } else {
        *out = absl::StrSplit(s, ',');
      }
      return;
    }
    // An empty mapping counts as an empty list. One with entries is wrapped as a single item, so
    // DecodeString reports it as item 0.
    case Value::Kind::kMap:
      if (value.as_map().empty()) {
        out->clear();
        return;
      }
      items(List{value});
      return;
    // A lone number or boolean becomes a list of one: 5 gives {"5"}.
    default:
      items(List{value});
      return;
  }
}

}  // namespace

std::string KindName(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return "invalid";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
    case Value::Kind::kBigInt:
      return "int";
    case Value::Kind::kFloat:
      return "float64";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kList:
      return "slice";
    case Value::Kind::kMap:
      return "map";
  }
  return "invalid";
}

// Lists and mappings recurse. Texts are not quoted, so 1 and "1" look the same in a message.
std::string FormatValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return "<nil>";
    case Value::Kind::kBool:
      return value.as_bool() ? "true" : "false";
    case Value::Kind::kInt:
      return absl::StrCat(value.as_int());
    case Value::Kind::kBigInt:
      return yaml_internal::IntDecimalText(value.as_big_int().text);
    case Value::Kind::kFloat:
      return logger::ToText(value.as_float());
    case Value::Kind::kString:
      return value.as_string();
    case Value::Kind::kList: {
      std::vector<std::string> parts;
      for (const Value& item : value.as_list()) parts.push_back(FormatValue(item));
      return absl::StrCat("[", absl::StrJoin(parts, " "), "]");
    }
    case Value::Kind::kMap: {
      std::vector<std::pair<std::string, std::string>> entries;
      for (const auto& [k, v] : value.as_map()) entries.emplace_back(k, FormatValue(v));
      // Sorted so that the text does not depend on the order of the map; equal keys keep the order
      // they had.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::string> parts;
      for (const auto& [k, v] : entries) parts.push_back(absl::StrCat(k, ":", v));
      return absl::StrCat("map[", absl::StrJoin(parts, " "), "]");
    }
  }
  return "";
}

absl::StatusOr<MQTTConfig> DecodeConfig(const Map& settings) {
  MQTTConfig config;
  Errors errors;
  // The names passed to the decoders below are the ones that appear in messages, so a file that
  // says `debugmode` is told about 'DebugMode'.
  const auto field = [&](std::string_view key) -> const Value* { return Find(settings, key); };

  if (const Value* v = field("broker_url")) DecodeString("broker_url", *v, &config.BrokerURL, &errors);
  if (const Value* v = field("broker"); v != nullptr && !v->is_null()) {
    if (!v->is_map()) {
      errors.push_back(absl::StrCat("'Broker' expected a map, got '", KindName(*v), "'"));
    } else {
      const Map& broker = v->as_map();
      // Each name is both the key looked up in the nested map and the tail of the name in
      // messages, such as 'Broker.MQTT_PORT'.
      const std::pair<const char*, std::string*> fields[] = {
          {"MQTT_PROTOCOL", &config.Broker.MQTT_PROTOCOL}, {"MQTT_HOST", &config.Broker.MQTT_HOST},
          {"MQTT_PORT", &config.Broker.MQTT_PORT},         {"MQTT_USER", &config.Broker.MQTT_USER},
          {"MQTT_PASSWORD", &config.Broker.MQTT_PASSWORD}, {"MQTT_CA_FILE", &config.Broker.MQTT_CA_FILE},
          {"MQTT_CERT_FILE", &config.Broker.MQTT_CERT_FILE}, {"MQTT_KEY_FILE", &config.Broker.MQTT_KEY_FILE},
      };
      for (const auto& [name, out] : fields) {
        if (const Value* f = Find(broker, name)) DecodeString(absl::StrCat("Broker.", name), *f, out, &errors);
      }
    }
  }
  if (const Value* v = field("qos")) DecodeInt("qos", *v, &config.QoS, &errors);
  if (const Value* v = field("grpc_urls")) DecodeStrings("grpc_urls", *v, &config.GrpcUrls, &errors);
  if (const Value* v = field("DebugMode")) DecodeBool("DebugMode", *v, &config.DebugMode, &errors);
  if (const Value* v = field("DataTopic")) DecodeString("DataTopic", *v, &config.DataTopic, &errors);
  if (const Value* v = field("data_topic_template")) {
    DecodeString("data_topic_template", *v, &config.DataTopicTemplate, &errors);
  }
  if (const Value* v = field("AlarmTopic")) DecodeString("AlarmTopic", *v, &config.AlarmTopic, &errors);
  if (const Value* v = field("PullRate")) DecodeString("PullRate", *v, &config.PullRate, &errors);
  if (const Value* v = field("GatewayUID")) DecodeString("GatewayUID", *v, &config.GatewayUID, &errors);
  if (const Value* v = field("IncludeMongoId")) DecodeBool("IncludeMongoId", *v, &config.IncludeMongoId, &errors);
  if (const Value* v = field("IncludePath")) DecodeBool("IncludePath", *v, &config.IncludePath, &errors);
  if (const Value* v = field("IncludeTimestamp")) {
    DecodeBool("IncludeTimestamp", *v, &config.IncludeTimestamp, &errors);
  }
  if (const Value* v = field("plant")) DecodeString("plant", *v, &config.Plant, &errors);
  if (const Value* v = field("status_topic")) DecodeString("status_topic", *v, &config.StatusTopic, &errors);

  // One error is enough to discard the whole record, including fields that decoded well.
  if (errors.empty()) return config;
  // Ordered by message text rather than by field, so messages starting with a quoted name come
  // before those starting with "cannot parse".
  std::sort(errors.begin(), errors.end());
  std::vector<std::string> points;
  points.reserve(errors.size());
  for (const std::string& e : errors) points.push_back("* " + e);
  return absl::InvalidArgumentError(
      absl::StrCat(errors.size(), " error(s) decoding:\n\n", absl::StrJoin(points, "\n")));
}

}  // namespace gateway::config
