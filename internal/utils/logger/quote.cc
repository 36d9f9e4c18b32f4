/*
 * Turns text into a double-quoted, escaped form, or leaves it bare when a log value consists of a
 * small set of ASCII characters. AppendLogValue makes that choice through NeedsQuoting, and both
 * it and QuoteGo rely on AppendQuoted for the escaping. AppendQuoted copies plain ASCII runs
 * whole, decodes whatever stops a run, and asks IsPrintable only about characters without an
 * escape of their own. Output is appended, so earlier content of the target string stays.
 */
#include "internal/utils/logger/quote.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace gateway::logger {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at `s`. Gives the code point and its length,
// or length 1 and -1 for an invalid byte (overlong forms, surrogates and
// values above U+10FFFF are invalid).
int DecodeUtf8(std::string_view s, size_t pos, char32_t* cp) {
  const auto b0 = static_cast<uint8_t>(s[pos]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  int len;
  char32_t min;
  char32_t value;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
    value = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
    value = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
    value = b0 & 0x07;
  } else {
    return -1;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // within bounds.
  if (pos + len > s.size()) return -1;
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xC0 | 0x29 = 0xE9.
    value = (value << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: C0 AF decodes to 0x2F, below 0x80, so it is refused.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
  *cp = value;
  return len;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  // Highest digit first, leading zeros kept: 0xe9 with 4 digits gives "00e9".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xF]);
  }
}

}  // namespace

bool IsPrintable(char32_t cp) {
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool NeedsQuoting(std::string_view value) {
  for (char c : value) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                       c == '+';
    if (!plain) return true;
  }
  // An empty value also ends here and is therefore written bare, as nothing.
  return false;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t pos = 0;
  while (pos < text.size()) {
    // Runs of printable ASCII other than the quote and the backslash go as
    // they are: each is the space or a letter, digit, punctuation or symbol,
    // so the character database need not be asked (a log line is written
    // on every pull).
    size_t plain = pos;
    // Bytes from 0x80 up fail this range whether char is signed (negative) or unsigned (above
    // 0x7E), so they reach the decoder.
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F && text[plain] != '"' &&
           text[plain] != '\\') {
      ++plain;
    }
    if (plain != pos) {
      out.append(text.substr(pos, plain - pos));
      pos = plain;
      continue;
    }
    char32_t cp;
    const int len = DecodeUtf8(text, pos, &cp);
    if (len < 0) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(text[pos]), 2);
      // Skips one byte only, so a valid character right after a broken lead byte survives: E2 41
      // gives \xe2A.
      ++pos;
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          AppendHex(out, cp, 2);
        } else if (IsPrintable(cp)) {
          out.append(text.substr(pos, len));
        } else if (cp < 0x10000) {
          out += "\\u";
          AppendHex(out, cp, 4);
        } else {
          out += "\\U";
          AppendHex(out, cp, 8);
        }
    }
    pos += len;
  }
  out.push_back('"');
}

std::string QuoteGo(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

void AppendLogValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out.append(value);
  }
}

}  // namespace gateway::logger
