/*
 * Reads and writes settings in the Java properties syntax. Reading first joins natural lines into
 * logical ones, then splits each into key and value while decoding escapes; values come out as
 * strings and dotted keys stay flat. Writing walks nested mappings, joins their keys with dots and
 * escapes what the reader would take as syntax, so the escaping and unescaping routines have to be
 * changed together.
 */
#include "config/properties_format.h"

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "config/setting_text.h"

namespace gateway::config {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }


struct LogicalLine {
  int number;  // of its first natural line
  std::string text;
};

// Logical lines without comments and blank lines, continuations joined.
std::vector<LogicalLine> LogicalLines(std::string_view text) {
  std::vector<std::string_view> natural;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    natural.push_back(text.substr(start, i - start));
    // Takes CR LF as one line end; counting it twice would add an empty line and shift the line
    // numbers in errors.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) natural.push_back(text.substr(start));

  std::vector<LogicalLine> out;
  for (size_t i = 0; i < natural.size(); ++i) {
    std::string_view line = natural[i];
    size_t lead = 0;
    while (lead < line.size() && IsBlank(line[lead])) ++lead;
    line.remove_prefix(lead);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    LogicalLine logical{static_cast<int>(i) + 1, ""};
    while (true) {
      size_t backslashes = 0;
      while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0 || i + 1 >= natural.size()) {
        if (backslashes % 2 == 1) line.remove_suffix(1);  // a continuation at the end of the file
        logical.text.append(line);
        break;
      }
      line.remove_suffix(1);
      logical.text.append(line);
      line = natural[++i];
      lead = 0;
      while (lead < line.size() && IsBlank(line[lead])) ++lead;
      line.remove_prefix(lead);
    }
    out.push_back(std::move(logical));
  }
  return out;
}

// Reads exactly four hex digits from the given position, shifting each in as the low four bits:
// 00e9 gives 0xE9. Too few characters left is an error, as is a character that is no hex digit.
absl::StatusOr<uint32_t> Hex4(std::string_view text, size_t at, int line) {
  if (at + 4 > text.size()) return absl::InvalidArgumentError(absl::StrFormat("properties: line %d: malformed \\uxxxx encoding", line));
  uint32_t cp = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    cp <<= 4;
    if (c >= '0' && c <= '9') {
      cp |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      cp |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      cp |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return absl::InvalidArgumentError(absl::StrFormat("properties: line %d: malformed \\uxxxx encoding", line));
    }
  }
  return cp;
}

// Decodes the escapes of `text`; `stop` (when given) ends the key at an
// unescaped '=', ':' or blank and gets the position after it.
absl::StatusOr<std::string> Unescape(std::string_view text, int line, size_t* stop) {
  std::string out;
  uint32_t high_surrogate = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Escaped separators do not get here, because the escape branch below consumes the character
    // after the backslash.
    if (stop != nullptr && (c == '=' || c == ':' || IsBlank(c))) {
      *stop = i;
      return out;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    const char e = text[++i];
    switch (e) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        absl::StatusOr<uint32_t> cp = Hex4(text, i + 1, line);
        if (!cp.ok()) return cp.status();
        i += 4;
        // Half of a pair: nothing is written yet, and continue skips the reset below the switch so
        // that the next escape can use it. D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        if (*cp >= 0xD800 && *cp < 0xDC00) {
          high_surrogate = *cp;
          continue;
        }
        if (*cp >= 0xDC00 && *cp < 0xE000 && high_surrogate != 0) {
          AppendUtf8(0x10000 + ((high_surrogate - 0xD800) << 10) + (*cp - 0xDC00), &out);
        } else {
          AppendUtf8(*cp, &out);
        }
        break;
      }
      // The backslash is dropped before other characters, which undoes what Escape puts before =,
      // :, #, ! and a space.
      default: out.push_back(e); break;
    }
    high_surrogate = 0;
  }
  if (stop != nullptr) *stop = text.size();
  return out;
}

void Escape(std::string_view text, bool is_key, std::string* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out->append("\\\\"); break;
      case '\t': out->append("\\t"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\f': out->append("\\f"); break;
      case '=': case ':': case '#': case '!':
        out->push_back('\\');
        out->push_back(c);
        break;
      case ' ':
        // A blank ends a key wherever it stands, but in a value the reader skips only leading
        // blanks, so one backslash at the front is enough.
        if (is_key || i == 0) out->push_back('\\');
        out->push_back(' ');
        break;
      default:
        // The cast keeps bytes of 0x80 and above, negative where char is signed, out of this
        // branch, so UTF-8 text passes unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          absl::StrAppendFormat(out, "\\u%04X", static_cast<unsigned char>(c));
        } else {
          out->push_back(c);
        }
    }
  }
}

absl::Status WriteEntries(const Map& map, const std::string& prefix, std::string* out) {
  for (const auto* entry : SortedEntries(map)) {
    const std::string key = prefix.empty() ? entry->first : absl::StrCat(prefix, ".", entry->first);
    if (entry->second.is_map()) {
      // Nested mappings become dotted keys: host inside broker is written under broker.host.
      if (absl::Status s = WriteEntries(entry->second.as_map(), key, out); !s.ok()) return s;
      continue;
    }
    absl::StatusOr<std::string> text = SettingText(entry->second, key);
    if (!text.ok()) return text.status();
    Escape(key, true, out);
    out->push_back('=');
    Escape(*text, false, out);
    out->push_back('\n');
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<Map> ReadProperties(std::string_view text) {
  Map out;
  for (const LogicalLine& line : LogicalLines(text)) {
    std::string_view rest = line.text;
    size_t stop = 0;
    absl::StatusOr<std::string> key = Unescape(rest, line.number, &stop);
    if (!key.ok()) return key.status();
    rest.remove_prefix(stop);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    // At most one separator is taken, so a=b, a : b and a b all split the same way, and in a==b
    // the value is =b.
    if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) rest.remove_prefix(1);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    absl::StatusOr<std::string> value = Unescape(rest, line.number, nullptr);
    if (!value.ok()) return value.status();
    bool replaced = false;
    // A repeated key keeps its first place and takes the last value.
    for (auto& [k, v] : out) {
      if (k == *key) {
        v = Value(*std::move(value));
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(*std::move(key), Value(*std::move(value)));
  }
  return out;
}

absl::StatusOr<std::string> WriteProperties(const Map& settings) {
  std::string out;
  if (absl::Status s = WriteEntries(settings, "", &out); !s.ok()) return s;
  return out;
}

}  // namespace gateway::config
