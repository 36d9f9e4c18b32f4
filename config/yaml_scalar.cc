/*
 * Decides what type a plain scalar has and, from the same decision, how a text must be written to
 * stay a text. ResolvePlain tries null, boolean, integer and float in that order and falls back to
 * the text itself. ChooseStyle goes the other way: it looks at the characters first, then asks
 * ResolvePlain whether the bare text would change type, and last whether YAML syntax allows it to
 * stand plain. A new plain form added to the typing is therefore quoted by the style choice
 * without further work. No state is kept between calls.
 */
#include "config/yaml_scalar.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "absl/strings/str_format.h"

namespace gateway::config::yaml_internal {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whole-text, case-sensitive comparison, so a mixed spelling such as "nULL" or "tRUE" matches no
// list and ends up a text.
bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text == w) return true;
  }
  return false;
}

// The empty text counts as null, which is also why ChooseStyle never leaves an empty text plain.
bool IsNullWord(std::string_view t) { return IsOneOf(t, {"", "~", "null", "Null", "NULL"}); }

std::optional<bool> LoaderBool(std::string_view t) {
  if (IsOneOf(t, {"true", "True", "TRUE"})) return true;
  if (IsOneOf(t, {"false", "False", "FALSE"})) return false;
  return std::nullopt;
}

std::optional<bool> MigrationBool(std::string_view t) {
  // Asking LoaderBool first makes the migration words a superset with the same values.
  // NeedsDoubleQuotes depends on this, as it tests with the migration dialect only.
  if (auto b = LoaderBool(t)) return b;
  if (IsOneOf(t, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
  if (IsOneOf(t, {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})) return false;
  return std::nullopt;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 lies above every base in use, so the callers' single test `>= base` rejects non-digits
  // together with digits too large for the base.
  return 99;
}

// Matches [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool MatchesFloatSyntax(std::string_view t) {
  // The syntax is checked by hand because std::from_chars also takes words such as "inf" and
  // "nan", which must stay texts here. "5." and ".5" pass, while "." and "1e" fail for lack of
  // digits.
  size_t i = 0, n = t.size();
  if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
  size_t int_digits = 0;
  while (i < n && IsDigit(t[i])) ++i, ++int_digits;
  if (i < n && t[i] == '.') {
    ++i;
    size_t frac_digits = 0;
    while (i < n && IsDigit(t[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < n && IsDigit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

// Matches the timestamps of YAML 1.1, which other readers type as dates:
//   [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}
//   ( ([Tt]|[ \t]+) [0-9]{1,2}:[0-9]{2}:[0-9]{2} (\.[0-9]*)?
//     ([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))? )?
// A date followed by anything else ("2001-12-14 xyz", "2001-12-14T") is
// a plain text to every reader.
bool LooksLikeTimestamp(std::string_view t) {
  // The lambdas share `i` and move it forward as they match. A failed digits() may already have
  // moved it, so a failure has to end the match instead of trying another form.
  size_t i = 0;
  auto digits = [&](size_t min, size_t max) {
    size_t count = 0;
    while (i < t.size() && IsDigit(t[i]) && count < max) ++i, ++count;
    return count >= min;
  };
  auto take = [&](char c) {
    if (i >= t.size() || t[i] != c) return false;
    ++i;
    return true;
  };
  auto blanks = [&] {
    size_t count = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i, ++count;
    return count;
  };
  if (!digits(4, 4) || !take('-') || !digits(1, 2) || !take('-') || !digits(1, 2)) return false;
  if (i == t.size()) return true;
  // The separator is one T or t, or else at least one blank; the short circuit keeps blanks() from
  // running after a letter was taken.
  if (!take('T') && !take('t') && blanks() == 0) return false;
  if (!digits(1, 2) || !take(':') || !digits(2, 2) || !take(':') || !digits(2, 2)) return false;
  // A minimum of 0 cannot fail, so a bare dot after the seconds is accepted too.
  if (take('.')) digits(0, t.size());
  if (i == t.size()) return true;
  // Blanks are allowed only in front of a zone: after trailing blanks neither Z nor a sign
  // follows, and the text is no timestamp.
  blanks();
  if (take('Z')) return i == t.size();
  if (!take('+') && !take('-')) return false;
  if (!digits(1, 2)) return false;
  if (take(':') && !digits(2, 2)) return false;
  return i == t.size();
}

// Matches [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?  (e.g. 1:30)
bool LooksSexagesimal(std::string_view t) {
  size_t i = 0, n = t.size();
  if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
  if (i >= n || !IsDigit(t[i])) return false;
  while (i < n && (IsDigit(t[i]) || t[i] == '_')) ++i;
  int groups = 0;
  while (i < n && t[i] == ':') {
    ++i;
    // Two digits are taken only when the first is 0 to 5. For "1:30" both go and the text matches;
    // for "1:60" only the 6 is taken, the 0 is left over and the final `i == n` fails.
    if (i + 1 < n && t[i] >= '0' && t[i] <= '5' && IsDigit(t[i + 1])) {
      i += 2;
    } else if (i < n && IsDigit(t[i])) {
      ++i;
    } else {
      return false;
    }
    ++groups;
  }
  if (groups == 0) return false;
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && (IsDigit(t[i]) || t[i] == '_')) ++i;
  }
  return i == n;
}

// Decodes one UTF-8 sequence at `t[i]`; returns its length, 0 when invalid.
size_t DecodeUtf8(std::string_view t, size_t i, char32_t& cp) {
  // char may be signed, so the cast keeps bytes from 0x80 up from turning negative in the masks
  // and comparisons.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
  unsigned char b0 = byte(i);
  size_t len;
  // Smallest code point that needs this length. It catches overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to `len` bytes; a sequence cut off by the end of the
  // text is invalid.
  if (i + len > t.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Characters that may stand as they are inside a plain, single-quoted or
// literal scalar. Tab, carriage return, the other YAML line breaks and the
// byte order mark are left out on purpose: they do not survive those styles.
bool IsSafePrintable(char32_t cp) {
  if (cp >= 0x20 && cp <= 0x7E) return true;
  // 0x7F to 0x9F falls between the ranges, so DEL and the next-line character U+0085 are excluded
  // as well.
  if (cp >= 0xA0 && cp <= 0xD7FF) return cp != 0x2028 && cp != 0x2029;
  if (cp >= 0xE000 && cp <= 0xFFFD) return cp != 0xFEFF;
  return cp >= 0x10000 && cp <= 0x10FFFF;
}

// True when a text typed by either reader would not come back as a text,
// or other YAML readers would take it as a date, time or base-60 number.
bool NeedsDoubleQuotes(std::string_view t) {
  // One call covers both readers, because whatever the loader dialect types as a non-text the
  // migration dialect does too.
  return !ResolvePlain(t, Dialect::kMigration).is_string() || LooksLikeTimestamp(t) ||
         LooksSexagesimal(t);
}

bool CanBePlain(std::string_view t) {
  // A reader strips blanks around a plain scalar and takes a colon at its end as the mark of a
  // key.
  if (t.empty() || t.front() == ' ' || t.back() == ' ' || t.back() == ':') return false;
  // These matter only as the first character: "a#b" may stay plain, "#comment" may not. '-' is
  // handled apart, since "-x" is fine and "- item" is a list entry.
  constexpr std::string_view kIndicators = ",[]{}#&*!|>'\"%@`?:";
  if (kIndicators.find(t.front()) != std::string_view::npos) return false;
  if (t.front() == '-' && (t.size() == 1 || t[1] == ' ')) return false;
  // At the start of a line these would be read as document markers.
  if (t.starts_with("---") || t.starts_with("...")) return false;
  if (t == "<<") return false;  // a plain "<<" key merges mappings
  return t.find(": ") == std::string_view::npos && t.find(" #") == std::string_view::npos;
}

}  // namespace

namespace {

// The integer forms of ParseYamlInt. Nothing when the syntax does not
// match; `too_large` tells a well-formed integer beyond 64 bits apart.
std::optional<int64_t> ScanYamlInt(std::string_view t, bool* too_large) {
  *too_large = false;
  bool overflow = false;
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
  int base = 10;
  bool after_prefix = false;
  std::string_view rest = t.substr(i);
  if (rest.size() >= 2 && rest[0] == '0') {
    char p = rest[1];
    if (p == 'x' || p == 'X') {
      base = 16, i += 2, after_prefix = true;
    } else if (p == 'o' || p == 'O') {
      base = 8, i += 2, after_prefix = true;
    } else if (p == 'b' || p == 'B') {
      base = 2, i += 2, after_prefix = true;
    } else {
      // Any other text starting with 0 is octal: "017" gives 1 * 8 + 7 = 15. In "08" the 8 is no
      // octal digit, so the scan fails and ResolvePlain goes on to read it as the float 8.0.
      base = 8, i += 1, after_prefix = true;
    }
  }
  // Bound on the magnitude: the negative side reaches one further, to 2^63.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  size_t digits = 0;
  bool last_was_digit = false;
  for (; i < t.size(); ++i) {
    if (t[i] == '_') {
      // One underscore, between digits or right after a base prefix.
      if (!(last_was_digit || (after_prefix && digits == 0 && !last_was_digit))) return std::nullopt;
      // What follows an underscore must be a digit of this base, which rules out "1_" and "1__0".
      if (i + 1 >= t.size() || DigitValue(t[i + 1]) >= base) return std::nullopt;
      after_prefix = false;
      last_was_digit = false;
      continue;
    }
    int d = DigitValue(t[i]);
    if (d >= base) return std::nullopt;
    // This is value * base + d > limit rearranged so that nothing can wrap. With the positive
    // limit 9223372036854775807 and value 922337203685477580, a 7 gives (limit - 7) / 10 =
    // 922337203685477580 and fits; an 8 gives ...579 and overflows.
    if (overflow || value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;  // the rest is still checked for syntax
    } else {
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    ++digits;
    last_was_digit = true;
  }
  // A lone "0" is the octal prefix without digits; it is zero all the same.
  if (digits == 0) {
    if (base == 8 && !rest.empty() && rest == "0") return 0;
    return std::nullopt;
  }
  if (overflow) {
    *too_large = true;
    return std::nullopt;
  }
  // Negating as unsigned also works for 2^63, whose positive counterpart does not exist in
  // int64_t.
  if (negative) return static_cast<int64_t>(0 - value);
  return static_cast<int64_t>(value);
}

}  // namespace

std::optional<int64_t> ParseYamlInt(std::string_view t) {
  bool overflow = false;
  return ScanYamlInt(t, &overflow);
}

bool IsYamlBigInt(std::string_view t) {
  bool overflow = false;
  // Only the flag matters. It stays false for a text that is no integer at all, so "not an
  // integer" and "fits" both answer false.
  ScanYamlInt(t, &overflow);
  return overflow;
}

std::string IntDecimalText(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() >= 2 && t[0] == '0') {
    // Setting bit 0x20 lowers a letter and leaves digits alone. '_' becomes 0x7F and matches no
    // prefix, so "0_7" loses just its 0 and is read as octal.
    const char p = static_cast<char>(t[1] | 0x20);
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    t.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
  }
  // Decimal digits, least significant first.
  std::vector<uint8_t> decimal;
  for (char c : t) {
    if (c == '_') continue;
    // Each step computes number * base + digit on the decimal digits. For "0x1F" the 1 gives {1};
    // then F starts with carry 15, 15 + 1 * 16 = 31 leaves 1 and carries 3, giving {1, 3}, printed
    // in reverse as "31".
    unsigned carry = static_cast<unsigned>(DigitValue(c));
    for (uint8_t& digit : decimal) {
      carry += digit * static_cast<unsigned>(base);
      digit = static_cast<uint8_t>(carry % 10);
      carry /= 10;
    }
    for (; carry > 0; carry /= 10) decimal.push_back(static_cast<uint8_t>(carry % 10));
  }
  while (!decimal.empty() && decimal.back() == 0) decimal.pop_back();
  // Zero leaves no digits behind, and returning here also drops the sign, so "-0" gives "0".
  if (decimal.empty()) return "0";
  std::string out = negative ? "-" : "";
  for (auto it = decimal.rbegin(); it != decimal.rend(); ++it) out += static_cast<char>('0' + *it);
  return out;
}

std::optional<double> ParseYamlFloat(std::string_view t) {
  if (IsOneOf(t, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return std::numeric_limits<double>::infinity();
  }
  if (IsOneOf(t, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (IsOneOf(t, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (!MatchesFloatSyntax(t)) return std::nullopt;
  // std::from_chars accepts '-' but not a leading '+'.
  if (t.front() == '+') t.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // A number out of double's range, such as "1e400", gives nothing, and ResolvePlain then keeps it
  // as a text.
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return value;
}

Value ResolvePlain(std::string_view t, Dialect dialect) {
  if (IsNullWord(t)) return Value();
  if (auto b = dialect == Dialect::kLoader ? LoaderBool(t) : MigrationBool(t)) return Value(*b);
  // Integers go before floats because "42" matches the float syntax as well. The overflow test
  // must also come first, or a large integer would be rounded to a double instead of keeping its
  // digits.
  bool overflow = false;
  if (auto i = ScanYamlInt(t, &overflow)) return Value(*i);
  if (overflow) return Value(BigInt{std::string(t)});
  if (auto f = ParseYamlFloat(t)) return Value(*f);
  return Value(std::string(t));
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  std::array<char, 64> buf;
  // The shortest round-trip form of a double takes at most 24 characters, well within the buffer.
  auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  std::string text(buf.data(), ptr);
  // 1.0 prints as "1", which would read back as an integer; "1e+21" already reads as a float and
  // is left alone.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

bool IsValidUtf8(std::string_view t) {
  char32_t cp = 0;
  for (size_t i = 0; i < t.size();) {
    size_t len = DecodeUtf8(t, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

Style ChooseStyle(std::string_view t, bool is_key) {
  // Has to come first: the loop below advances by DecodeUtf8's result, and the 0 it returns for
  // invalid bytes would never end it.
  if (!IsValidUtf8(t)) return Style::kBinary;
  bool has_line_feed = false;
  char32_t cp = 0;
  for (size_t i = 0; i < t.size();) {
    i += DecodeUtf8(t, i, cp);
    if (cp == '\n') {
      // The scan goes on after a line feed, since a later tab or control character rules out a
      // literal block and forces double quotes.
      has_line_feed = true;
      continue;
    }
    if (!IsSafePrintable(cp)) return Style::kDoubleQuoted;
  }
  if (has_line_feed) return is_key ? Style::kDoubleQuoted : Style::kLiteral;
  // Asked before CanBePlain, because texts such as "true" or "1:30" are fine as plain syntax and
  // would pass there.
  if (NeedsDoubleQuotes(t)) return Style::kDoubleQuoted;
  if (!CanBePlain(t)) return Style::kSingleQuoted;
  return Style::kPlain;
}

std::string DoubleQuote(std::string_view t) {
  std::string out = "\"";
  char32_t cp = 0;
  for (size_t i = 0; i < t.size();) {
    size_t len = DecodeUtf8(t, i, cp);
    if (len == 0) {  // not expected: callers pass valid UTF-8
      cp = static_cast<unsigned char>(t[i]);
      len = 1;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      default:
        if (IsSafePrintable(cp)) {
          // The original bytes are copied, so printable text outside ASCII stays readable.
          out.append(t.substr(i, len));
        } else if (cp <= 0xFF) {
          out += absl::StrFormat("\\x%02X", static_cast<uint32_t>(cp));
        } else if (cp <= 0xFFFF) {
          out += absl::StrFormat("\\u%04X", static_cast<uint32_t>(cp));
        } else {
          out += absl::StrFormat("\\U%08X", static_cast<uint32_t>(cp));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string SingleQuote(std::string_view t) {
  std::string out = "'";
  // Doubling the quote is the only escape this style has, so ChooseStyle sends here only texts
  // without line feeds or unprintable characters.
  for (char c : t) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace gateway::config::yaml_internal
