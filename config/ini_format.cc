/*
 * Turns INI text into a Map and a Map back into INI text. The reader goes line by line and stores
 * each key as text under the section last opened. The writer puts a map's plain values first and
 * then recurses into its child maps as sections with dotted names. Nesting is not rebuilt: a map b
 * inside a is written as `[a.b]` and read as one top-level key "a.b".
 */
#include "config/ini_format.h"

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "config/setting_text.h"

namespace gateway::config {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

absl::string_view Trim(absl::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

absl::Status LineError(int line, absl::string_view what) {
  return absl::InvalidArgumentError(absl::StrFormat("ini: line %d: %s", line, what));
}

bool HasControl(absl::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A repeated key keeps its first position and takes the last value.
void Put(Map& map, std::string key, Value value) {
  for (auto& [k, v] : map) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  map.emplace_back(std::move(key), std::move(value));
}

// Without an opening quote the value runs to the end of the line, so `x ; y` stays whole; a
// comment is recognised only behind a closing quote, as in `"x" ; y`.
absl::StatusOr<std::string> ParseValue(absl::string_view raw, int line) {
  raw = Trim(raw);
  if (raw.empty() || raw.front() != '"') return std::string(raw);
  auto quoted = ReadDoubleQuoted(raw, "\\\"");
  if (!quoted.has_value()) return LineError(line, "unterminated double quote");
  absl::string_view rest = Trim(quoted->second);
  if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
    return LineError(line, "text after the closing quote");
  }
  return std::move(quoted->first);
}

void AppendValue(absl::string_view text, std::string* out) {
  // ParseValue would trim outer blanks and take a leading '"' for a quoted value, and a line end
  // would split the entry. A quote further in, as in `a"b`, needs no quoting.
  const bool quote = !text.empty() && (IsBlank(text.front()) || IsBlank(text.back()) || text.front() == '"' || HasControl(text));
  if (!quote) {
    out->append(text.data(), text.size());
    return;
  }
  out->push_back('"');
  for (char c : text) {
    switch (c) {
      case '\\': out->append("\\\\"); break;
      case '"': out->append("\\\""); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        out->push_back(c);  // other control characters are refused before
    }
  }
  out->push_back('"');
}

// Refuses what ReadIni would read differently: '=' or ':' would cut the key short, a leading '['
// or comment sign would change the kind of line, and outer blanks would be lost.
bool KeyReadsBack(absl::string_view key) {
  return !key.empty() && Trim(key) == key && key.find_first_of("=:") == absl::string_view::npos &&
         key.front() != '[' && key.front() != ';' && key.front() != '#' && !HasControl(key);
}

absl::Status WriteSection(const Map& map, const std::string& name, std::string* out) {
  if (!name.empty()) {
    if (Trim(name) != name || name.find(']') != std::string::npos || HasControl(name)) {
      return absl::InvalidArgumentError(absl::StrCat("cannot write the section \"", name, "\" in an INI file"));
    }
    if (!out->empty()) out->push_back('\n');
    // Written even for a map without plain values, so that an empty section reads back as an empty
    // map.
    absl::StrAppend(out, "[", name, "]\n");
  }
  const auto entries = SortedEntries(map);
  // Plain values must precede the child sections: nothing closes a section, so a key after `[a.b]`
  // would belong to a.b.
  for (const auto* entry : entries) {
    if (entry->second.is_map()) continue;
    const std::string path = name.empty() ? entry->first : absl::StrCat(name, ".", entry->first);
    if (!KeyReadsBack(entry->first)) {
      return absl::InvalidArgumentError(absl::StrCat("cannot write the key \"", path, "\" in an INI file"));
    }
    absl::StatusOr<std::string> text = SettingText(entry->second, path);
    if (!text.ok()) return text.status();
    // AppendValue has escapes only for \n, \r and \t among the control characters, so the others
    // fail the write here.
    for (char c : *text) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7F) {
        return absl::InvalidArgumentError(absl::StrCat("cannot write ", path, ": a control character"));
      }
    }
    absl::StrAppend(out, entry->first, text->empty() ? " =" : " = ");
    AppendValue(*text, out);
    out->push_back('\n');
  }
  for (const auto* entry : entries) {
    if (!entry->second.is_map()) continue;
    const std::string path = name.empty() ? entry->first : absl::StrCat(name, ".", entry->first);
    if (absl::Status s = WriteSection(entry->second.as_map(), path, out); !s.ok()) return s;
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<Map> ReadIni(std::string_view text) {
  Map out;
  std::string section;
  // Kept apart from the name, since `[]` opens a section whose name is empty.
  bool in_section = false;
  int number = 0;
  for (absl::string_view line : absl::StrSplit(absl::string_view(text.data(), text.size()), '\n')) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t end = line.find(']');
      if (end == absl::string_view::npos) return LineError(number, "no ']' after the section name");
      absl::string_view rest = Trim(line.substr(end + 1));
      if (!rest.empty() && rest.front() != ';' && rest.front() != '#') return LineError(number, "text after the section name");
      section = std::string(Trim(line.substr(1, end - 1)));
      in_section = true;
      // A section named again is continued. If a top-level text already has the name, it gives way
      // to an empty map, because storing a key below calls as_map() on the entry.
      bool found = false;
      for (auto& [k, v] : out) {
        if (k == section) {
          if (!v.is_map()) v = Map{};
          found = true;
        }
      }
      if (!found) out.emplace_back(section, Map{});
      continue;
    }
    // The first of either sign splits the line: `a:b=c` gives the key `a` and the value `b=c`.
    const size_t sep = line.find_first_of("=:");
    if (sep == absl::string_view::npos) return LineError(number, "no '=' after the key");
    std::string key(Trim(line.substr(0, sep)));
    if (key.empty()) return LineError(number, "no key before '='");
    absl::StatusOr<std::string> value = ParseValue(line.substr(sep + 1), number);
    if (!value.ok()) return value.status();
    if (!in_section) {
      Put(out, std::move(key), Value(*std::move(value)));
      continue;
    }
    for (auto& [k, v] : out) {
      if (k == section) {
        Put(v.as_map(), std::move(key), Value(*std::move(value)));
        break;
      }
    }
  }
  return out;
}

absl::StatusOr<std::string> WriteIni(const Map& settings) {
  std::string out;
  if (absl::Status s = WriteSection(settings, "", &out); !s.ok()) return s;
  return out;
}

}  // namespace gateway::config
