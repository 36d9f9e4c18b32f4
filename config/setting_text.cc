/*
 * Turns one configuration value into a single text and supplies helpers for reading quoted texts,
 * encoding code points and ordering entries. A lone scalar goes straight to the scalar conversion,
 * while a list is converted item by item and joined, and the first item that fails ends the whole
 * call with its error. The helpers share no state and can be called in any order.
 */
#include "config/setting_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "config/yaml.h"
#include "config/yaml_scalar.h"

namespace gateway::config {
namespace {

// The decoder's text of a floating-point number in a string field.
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Without a precision, to_chars writes the shortest fixed form that reads back to the same
  // double: 0.1 gives "0.1", 2.0 gives "2". Even the longest result is under 400 characters, so
  // the buffer cannot run out.
  char buf[1200];
  const auto result = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  return std::string(buf, result.ptr);
}

absl::StatusOr<std::string> ScalarText(const Value& value, const std::string& key) {
  switch (value.kind()) {
    case Value::Kind::kBool:
      return std::string(value.as_bool() ? "true" : "false");
    case Value::Kind::kInt:
      return absl::StrCat(value.as_int());
    case Value::Kind::kBigInt:
      return yaml_internal::IntDecimalText(value.as_big_int().text);
    case Value::Kind::kFloat:
      return FloatText(value.as_float());
    case Value::Kind::kString:
      return value.as_string();
    case Value::Kind::kNull:
      return absl::InvalidArgumentError(absl::StrCat("cannot write ", key, ": a null value"));
    case Value::Kind::kList:
    case Value::Kind::kMap:
      // Reached for list items alone, since SettingText deals with a top-level list or mapping
      // before calling here.
      break;
  }
  return absl::InvalidArgumentError(absl::StrCat("cannot write ", key, ": a list or mapping inside a list"));
}

}  // namespace

absl::StatusOr<std::string> SettingText(const Value& value, const std::string& key) {
  if (value.is_map()) return absl::InvalidArgumentError(absl::StrCat("cannot write ", key, ": a mapping"));
  if (!value.is_list()) return ScalarText(value, key);
  std::vector<std::string> items;
  for (const Value& item : value.as_list()) {
    absl::StatusOr<std::string> text = ScalarText(item, key);
    if (!text.ok()) return text.status();
    // The items "a,b" and "c" would join to "a,b,c" and read back as three. A text outside a list
    // may hold commas.
    if (text->find(',') != std::string::npos) {
      return absl::InvalidArgumentError(absl::StrCat("cannot write ", key, ": a list item holds \",\""));
    }
    items.push_back(*std::move(text));
  }
  // It would join to "", the same text as an empty list. Two empty items give "," and stay
  // distinct.
  if (items.size() == 1 && items.front().empty()) {
    return absl::InvalidArgumentError(absl::StrCat("cannot write ", key, ": a list of one empty text"));
  }
  return absl::StrJoin(items, ",");
}

// The pointers refer into `map`, which must outlive them and not change meanwhile. Entries with
// equal keys keep their order.
std::vector<const std::pair<std::string, Value>*> SortedEntries(const Map& map) {
  std::vector<const std::pair<std::string, Value>*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return KeyLess(a->first, b->first); });
  return entries;
}

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC. Surrogates get no special treatment, so callers join pairs first.
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The first character is skipped unchecked, and the returned remainder points into the buffer of
// `raw`.
std::optional<std::pair<std::string, absl::string_view>> ReadDoubleQuoted(absl::string_view raw,
                                                                          absl::string_view literal) {
  std::string out;
  for (size_t i = 1; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') return std::make_pair(std::move(out), raw.substr(i + 1));
    if (c != '\\' || i + 1 >= raw.size()) {
      out.push_back(c);
      continue;
    }
    // Consuming the escaped character here keeps \" from closing the text, even when `literal`
    // lacks the quote.
    const char e = raw[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default:
        if (literal.find(e) == absl::string_view::npos) out.push_back('\\');
        out.push_back(e);
    }
  }
  return std::nullopt;
}

}  // namespace gateway::config
