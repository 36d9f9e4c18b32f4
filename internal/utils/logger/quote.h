// Quoting of texts in log lines and error messages.
//
// QuoteGo gives the double-quoted form used for values in log lines and for
// %q in messages: backslash escapes for '"' and '\', \a \b \f \n \r \t \v,
// \xHH for other control characters, U+007F and bytes that are not valid
// UTF-8, \uHHHH / \UHHHHHHHH for characters that are not printable (anything
// but letters, marks, numbers, punctuation, symbols and the ASCII blank).
// Pure functions; safe from any thread.
#ifndef GATEWAY_INTERNAL_UTILS_LOGGER_QUOTE_H_
#define GATEWAY_INTERNAL_UTILS_LOGGER_QUOTE_H_

#include <string>
#include <string_view>

namespace gateway::logger {

// True when `value` must be quoted in a key=value log line: it holds a
// character other than A-Z, a-z, 0-9, '-', '.', '_', '/', '@', '^', '+'.
bool NeedsQuoting(std::string_view value);

// Appends the double-quoted, escaped form of `text` to `out`.
void AppendQuoted(std::string& out, std::string_view text);
std::string QuoteGo(std::string_view text);

// Appends `value` bare when allowed, else quoted.
void AppendLogValue(std::string& out, std::string_view value);

// True when the code point is printable in the sense above.
bool IsPrintable(char32_t code_point);

}  // namespace gateway::logger

#endif  // GATEWAY_INTERNAL_UTILS_LOGGER_QUOTE_H_
