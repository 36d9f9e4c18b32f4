/*
 * Reads KEY=VALUE lines into a flat Map of texts and writes a nested Map back as such lines.
 * ReadDotenv splits each line at its first '=' and leaves the rest to ParseValue, which picks the
 * quoting form from the first character; the first bad line ends the read. Writing recurses
 * through WriteEntries, which joins nested keys with dots and quotes whatever IsPlain refuses.
 */
#include "config/dotenv_format.h"

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "config/setting_text.h"

namespace gateway::config {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A carriage return is dropped at the end only, which lets files with CRLF line ends read the
// same.
absl::string_view Trim(absl::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

absl::Status LineError(int line, absl::string_view what) {
  return absl::InvalidArgumentError(absl::StrFormat("dotenv: line %d: %s", line, what));
}

// The rest of a line after a quoted value: blanks and a comment only.
bool OnlyComment(absl::string_view rest) {
  rest = Trim(rest);
  return rest.empty() || rest.front() == '#';
}

absl::StatusOr<std::string> ParseValue(absl::string_view raw, int line) {
  raw = Trim(raw);
  if (raw.empty()) return std::string();
  // There are no escapes in this form: the next single quote closes it, so 'it's' fails for the
  // text after the quote.
  if (raw.front() == '\'') {
    const size_t end = raw.find('\'', 1);
    if (end == absl::string_view::npos) return LineError(line, "unterminated single quote");
    if (!OnlyComment(raw.substr(end + 1))) return LineError(line, "text after the closing quote");
    return std::string(raw.substr(1, end - 1));
  }
  if (raw.front() == '"') {
    auto quoted = ReadDoubleQuoted(raw, "\\\"$");
    if (!quoted.has_value()) return LineError(line, "unterminated double quote");
    if (!OnlyComment(quoted->second)) return LineError(line, "text after the closing quote");
    return std::move(quoted->first);
  }
  // "x #y" gives "x", while "x#y" is kept whole because no blank precedes the '#'.
  for (size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == '#' && IsBlank(raw[i - 1])) return std::string(Trim(raw.substr(0, i)));
  }
  return std::string(raw);
}

// Empty text is refused so that it is written as "" in quotes. The test runs byte by byte and
// knows only ASCII, so accented letters also lead to quoting.
bool IsPlain(absl::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && !absl::StrContains("-_./:@+,", c)) return false;
  }
  return true;
}

absl::Status WriteEntries(const Map& map, const std::string& prefix, std::string* out) {
  for (const auto* entry : SortedEntries(map)) {
    const std::string key = prefix.empty() ? entry->first : absl::StrCat(prefix, ".", entry->first);
    if (entry->second.is_map()) {
      if (absl::Status s = WriteEntries(entry->second.as_map(), key, out); !s.ok()) return s;
      continue;
    }
    // Tests the full dotted path, since the reader would split or trim such a key differently.
    if (key.empty() || key.find_first_of(" \t\r\n=#\"'") != std::string::npos) {
      return absl::InvalidArgumentError(absl::StrCat("cannot write the key \"", key, "\" in a dotenv file"));
    }
    absl::StatusOr<std::string> text = SettingText(entry->second, key);
    if (!text.ok()) return text.status();
    absl::StrAppend(out, key, "=");
    if (IsPlain(*text)) {
      absl::StrAppend(out, *text, "\n");
      continue;
    }
    out->push_back('"');
    // Line breaks have to be escaped because the reader splits the text into lines before it looks
    // at quotes.
    for (char c : *text) {
      switch (c) {
        case '\\': out->append("\\\\"); break;
        case '"': out->append("\\\""); break;
        case '$': out->append("\\$"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default: out->push_back(c);
      }
    }
    out->append("\"\n");
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<Map> ReadDotenv(std::string_view text) {
  Map out;
  int number = 0;
  for (absl::string_view line : absl::StrSplit(absl::string_view(text.data(), text.size()), '\n')) {
    // Blank and comment lines count too, so errors give the line's place in the file.
    ++number;
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (absl::StartsWith(line, "export ") || absl::StartsWith(line, "export\t")) line = Trim(line.substr(7));
    // Later '=' characters belong to the value: a=b=c gives "b=c".
    const size_t eq = line.find('=');
    if (eq == absl::string_view::npos) return LineError(number, "no '=' after the key");
    const std::string key(Trim(line.substr(0, eq)));
    if (key.empty()) return LineError(number, "no key before '='");
    absl::StatusOr<std::string> value = ParseValue(line.substr(eq + 1), number);
    if (!value.ok()) return value.status();
    bool replaced = false;
    // A repeated key takes the last value but keeps its first position. Keys are compared exactly,
    // so two that differ in case both stay.
    for (auto& [k, v] : out) {
      if (k == key) {
        v = Value(*std::move(value));
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(key, Value(*std::move(value)));
  }
  return out;
}

absl::StatusOr<std::string> WriteDotenv(const Map& settings) {
  std::string out;
  if (absl::Status s = WriteEntries(settings, "", &out); !s.ok()) return s;
  return out;
}

}  // namespace gateway::config
