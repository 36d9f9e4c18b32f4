/*
 * Rewrites flow collections nested too deep into empty quoted scalars, in place, so that a later
 * reading of the text does not descend into them. BlankDeepFlow makes one forward pass with a
 * bracket counter. It steps over comments, quoted and plain scalars, anchors, tags and aliases as
 * units, so that a bracket inside a quoted scalar or a comment is not counted. The helpers above
 * it classify characters and find the end of a double-quoted scalar.
 */
#include "internal/handler/grpc/payload_deep_flow.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gateway::buffer::payload_internal {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsFlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The end of the double-quoted scalar opening at text[i], or npos when it
// does not end or holds an escape the reader refuses (unknown escapes,
// `\/`, surrogates and code points beyond U+10FFFF).
size_t SkipDoubleQuoted(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '"') return i + 1;
    if (text[i] != '\\') continue;
    if (++i == text.size()) return std::string_view::npos;
    size_t hex = 0;
    switch (text[i]) {
      case '0': case 'a': case 'b': case 't': case '\t': case 'n': case 'v': case 'f':
      case 'r': case 'e': case ' ': case '"': case '\\': case 'N': case '_': case 'L':
      case 'P': case '\n': case '\r':
        continue;
      case 'x': hex = 2; break;
      case 'u': hex = 4; break;
      case 'U': hex = 8; break;
      default: return std::string_view::npos;
    }
    if (text.size() - i <= hex) return std::string_view::npos;
    uint32_t code = 0;
    for (size_t k = 1; k <= hex; ++k) {
      const int d = HexDigit(text[i + k]);
      if (d < 0) return std::string_view::npos;
      code = code * 16 + static_cast<uint32_t>(d);
    }
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return std::string_view::npos;
    i += hex;
  }
  return std::string_view::npos;
}

}  // namespace

// `depth` is the number of flow collections already open at `from`. True means the outermost one
// closed, and the text after it is untouched. False means the text ended first, a quoted scalar
// was bad, or a closer came with nothing open; earlier blanking then stays in `text`.
bool BlankDeepFlow(std::string& text, size_t from, size_t depth) {
  constexpr size_t npos = std::string::npos;
  const size_t n = text.size();
  size_t level = depth;
  size_t blank_from = npos;  // start of the collection being blanked
  size_t props = npos;       // start of the anchor or tag of the next node
  size_t i = from;
  while (i < n) {
    const char c = text[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    switch (c) {
      case '#':  // a comment, up to the line break
        while (i < n && text[i] != '\n' && text[i] != '\r') ++i;
        continue;
      case '"':
        i = SkipDoubleQuoted(text, i);
        if (i == npos) return false;
        props = npos;
        continue;
      case '\'':
        // A doubled quote stands for one quote and does not end the scalar: `'it''s'` is passed
        // over whole.
        for (++i; i < n; ++i) {
          if (text[i] != '\'') continue;
          if (i + 1 < n && text[i + 1] == '\'') {
            ++i;
            continue;
          }
          break;
        }
        if (i == n) return false;
        ++i;
        props = npos;
        continue;
      case '[':
      case '{':
        // Only the outermost deep collection sets the start, so those inside it vanish with it.
        // Starting at its anchor or tag removes that too.
        if (level == depth) blank_from = props != npos ? props : i;
        ++level;
        ++i;
        props = npos;
        continue;
      case ']':
      case '}':
        ++i;
        props = npos;
        if (level == 0) return false;
        if (--level == depth && blank_from != npos) {
          // The shortest collection, `[]`, has room for the two quotes, and padding keeps every
          // later offset unchanged. With depth 1 and from 1, `[&a [1,2],3]` becomes `[""
          // ,3]`.
          text[blank_from] = '"';
          text[blank_from + 1] = '"';
          std::fill(text.begin() + static_cast<std::ptrdiff_t>(blank_from + 2),
                    text.begin() + static_cast<std::ptrdiff_t>(i), ' ');
          blank_from = npos;
        }
        if (level == 0) return true;
        continue;
      case ',':
      case ':':
      case '?':
        ++i;
        props = npos;
        continue;
      case '&':
      case '!':
        // A node may carry both an anchor and a tag; the earlier one marks the start.
        if (props == npos) props = i;
        while (i < n && !IsBlank(text[i]) && !IsFlowIndicator(text[i])) ++i;
        continue;
      case '*':
        props = npos;
        while (i < n && !IsBlank(text[i]) && !IsFlowIndicator(text[i])) ++i;
        continue;
      default:
        // A plain scalar: up to a flow indicator, a ':' before a blank or
        // an indicator, or a '#' after a blank.
        props = npos;
        // Quotes in here are ordinary characters, as in `it's`, and `a:b` stays one scalar while
        // `a: b` ends at the colon.
        for (++i; i < n; ++i) {
          const char p = text[i];
          if (IsFlowIndicator(p)) break;
          if (p == ':' && (i + 1 == n || IsBlank(text[i + 1]) || IsFlowIndicator(text[i + 1]) ||
                           text[i + 1] == '?')) {
            break;
          }
          if (IsBlank(p)) {
            size_t next = i;
            while (next < n && IsBlank(text[next])) ++next;
            if (next == n || text[next] == '#') break;
            // The loop's own increment then lands on the next nonblank character, so each run of
            // blanks is crossed once.
            i = next - 1;
          }
        }
        continue;
    }
  }
  return false;
}

}  // namespace gateway::buffer::payload_internal
