#include "config/toml_format.h"

#include <exception>
#include <map>
#include <sstream>
#include <vector>

#include <toml.hpp>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "config/yaml_scalar.h"

namespace gateway::config {
namespace {

using TomlValue = toml::basic_value<toml::discard_comments, std::map, std::vector>;

Value FromToml(const TomlValue& v) {
  switch (v.type()) {
    case toml::value_t::boolean:
      return Value(v.as_boolean());
    case toml::value_t::integer:
      return Value(static_cast<int64_t>(v.as_integer()));
    case toml::value_t::floating:
      return Value(v.as_floating());
    case toml::value_t::string:
      return Value(v.as_string().str);
    case toml::value_t::array: {
      List items;
      for (const TomlValue& item : v.as_array()) items.push_back(FromToml(item));
      return Value(std::move(items));
    }
    case toml::value_t::table: {
      Map out;
      for (const auto& [k, item] : v.as_table()) out.emplace_back(k, FromToml(item));
      return Value(std::move(out));
    }
    default:  // dates and times
      return Value(toml::format(v));
  }
}

absl::StatusOr<TomlValue> ToToml(const Value& value, const std::string& path) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return absl::InvalidArgumentError(absl::StrCat("cannot write ", path, ": TOML has no null"));
    case Value::Kind::kBool:
      return TomlValue(value.as_bool());
    case Value::Kind::kInt:
      return TomlValue(static_cast<toml::integer>(value.as_int()));
    case Value::Kind::kBigInt:
      return TomlValue(yaml_internal::IntDecimalText(value.as_big_int().text));
    case Value::Kind::kFloat:
      return TomlValue(value.as_float());
    case Value::Kind::kString:
      return TomlValue(value.as_string());
    case Value::Kind::kList: {
      TomlValue::array_type items;
      for (const Value& item : value.as_list()) {
        absl::StatusOr<TomlValue> converted = ToToml(item, path);
        if (!converted.ok()) return converted.status();
        items.push_back(*std::move(converted));
      }
      return TomlValue(std::move(items));
    }
    case Value::Kind::kMap: {
      TomlValue::table_type table;
      for (const auto& [k, item] : value.as_map()) {
        absl::StatusOr<TomlValue> converted = ToToml(item, path.empty() ? k : absl::StrCat(path, ".", k));
        if (!converted.ok()) return converted.status();
        table[k] = *std::move(converted);
      }
      return TomlValue(std::move(table));
    }
  }
  return absl::InternalError("unknown value kind");
}

// "toml: line N: <what>" from toml11's message, which is
// "[error] <what>\n --> <name>\n   |\n N | <text of the line>\n ...".
std::string ShortMessage(absl::string_view what) {
  std::vector<absl::string_view> lines = absl::StrSplit(what, '\n');
  absl::string_view head = lines.empty() ? what : lines.front();
  absl::ConsumePrefix(&head, "[error] ");
  for (size_t i = 1; i < lines.size(); ++i) {
    absl::string_view line = absl::StripLeadingAsciiWhitespace(lines[i]);
    const size_t bar = line.find(" |");
    if (bar == 0 || bar == absl::string_view::npos) continue;
    absl::string_view number = line.substr(0, bar);
    if (!std::all_of(number.begin(), number.end(), [](char c) { return absl::ascii_isdigit(static_cast<unsigned char>(c)); })) continue;
    return absl::StrCat("toml: line ", number, ": ", head);
  }
  return absl::StrCat("toml: ", head);
}

// Nesting of arrays and inline tables is bounded as in the YAML readers:
// toml11 parses them recursively without a bound (a few kilobytes of
// brackets overflow the stack), and every later step over the settings
// recurses once per level too; so do the dots of a dotted key, each one
// level of tables. Brackets, and on each line the dots of keys (a dot with
// a non-digit beside it: the dots of numbers and times stand between
// digits), are counted outside strings and comments before toml11 sees
// the text. Gives the line where either passes kMaxDepth, or 0.
constexpr int kMaxDepth = 500;

int TooDeepLine(std::string_view text) {
  int depth = 0;
  int line = 1;
  int key_dots = 0;  // on this line
  const auto digit = [&text](size_t k) { return k < text.size() && absl::ascii_isdigit(static_cast<unsigned char>(text[k])); };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      key_dots = 0;
    } else if (c == '.') {
      if ((i == 0 || !digit(i - 1) || !digit(i + 1)) && ++key_dots > kMaxDepth) return line;
    } else if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      // Basic strings ("", """ """) know backslash escapes, literal ones
      // ('', ''' ''') do not; single-line ones end at the line's end at the
      // latest (toml11 then reports the error).
      const bool multi = text.substr(i, 3) == std::string(3, c);
      const size_t quotes = multi ? 3 : 1;
      for (i += quotes; i < text.size(); ++i) {
        if (text[i] == '\n') {
          ++line;
          if (!multi) break;
        } else if (c == '"' && text[i] == '\\') {
          if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
          ++i;
        } else if (text.substr(i, quotes) == std::string(quotes, c)) {
          i += quotes - 1;
          // Up to two more quotes close a multi-line string: they belong to it.
          for (int extra = 0; multi && extra < 2 && i + 1 < text.size() && text[i + 1] == c; ++extra) ++i;
          break;
        }
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return line;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return 0;
}

}  // namespace

absl::StatusOr<Map> ReadToml(std::string_view text) {
  if (const int line = TooDeepLine(text); line > 0) {
    return absl::InvalidArgumentError(absl::StrCat("toml: line ", line, ": exceeded max depth of ", kMaxDepth));
  }
  try {
    std::istringstream in{std::string(text)};
    const TomlValue root = toml::parse<toml::discard_comments, std::map, std::vector>(in, "mqttConfig.toml");
    Value value = FromToml(root);
    if (!value.is_map()) return Map{};
    return std::move(value.as_map());
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(ShortMessage(e.what()));
  } catch (...) {
    return absl::InvalidArgumentError("toml: unreadable");
  }
}

absl::StatusOr<std::string> WriteToml(const Map& settings) {
  absl::StatusOr<TomlValue> root = ToToml(Value(settings), "");
  if (!root.ok()) return root.status();
  try {
    // Width 0: every mapping a table of its own, every list over lines.
    return toml::format(*root, 0);
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("toml: ", e.what()));
  }
}

}  // namespace gateway::config
