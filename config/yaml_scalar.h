// Scalar rules shared by the configuration file's YAML readers and writers:
// how a plain scalar's text is typed, and which style a text needs so that
// it reads back as the same text.
//
// The writers decide quoting with the readers' own typing, so a written
// text can never come back as another type. Pure functions; thread-safe.
#ifndef GATEWAY_CONFIG_YAML_SCALAR_H_
#define GATEWAY_CONFIG_YAML_SCALAR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/value.h"

namespace gateway::config::yaml_internal {

enum class Dialect {
  kLoader,     // booleans: true/True/TRUE/false/False/FALSE only
  kMigration,  // also y/yes/on/n/no/off in their usual spellings
};

// Signed 64-bit integer in the forms: optional sign, then decimal, "0x"
// hex, "0o" octal, "0b" binary or a leading "0" octal; single underscores
// between digits (and right after a base prefix). Nothing on overflow.
std::optional<int64_t> ParseYamlInt(std::string_view text);

// True when `text` has one of ParseYamlInt's forms but its value does not
// fit in 64 signed bits. Such a plain scalar resolves to a BigInt.
bool IsYamlBigInt(std::string_view text);

// The decimal digits, with '-' when negative, of an integer in any of
// ParseYamlInt's forms, whatever its size ("0x1_0" gives "16").
std::string IntDecimalText(std::string_view text);

// Floating-point number: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
// or one of the .inf/.nan forms. Nothing when out of range.
std::optional<double> ParseYamlFloat(std::string_view text);

// The value of a plain (unquoted) scalar: null, boolean, integer (a BigInt
// beyond 64 bits), float, else the text itself.
Value ResolvePlain(std::string_view text, Dialect dialect);

// Text of a float that reads back as a float of the same value: shortest
// round-trip digits, ".0" added when they would read as an integer,
// ".inf", "-.inf", ".nan".
std::string FormatFloat(double value);

enum class Style {
  kPlain,
  kSingleQuoted,
  kDoubleQuoted,
  kLiteral,  // block scalar; only for values that hold a line feed
  kBinary,   // not valid UTF-8: written as !!binary base64
};

// The style in which `text` is written. Keys never get kLiteral.
Style ChooseStyle(std::string_view text, bool is_key);

// True when `text` is valid UTF-8 (no surrogates, no overlong forms).
bool IsValidUtf8(std::string_view text);

// Double-quoted form of valid UTF-8 `text`, with escapes.
std::string DoubleQuote(std::string_view text);
// Single-quoted form ('' for a quote).
std::string SingleQuote(std::string_view text);

}  // namespace gateway::config::yaml_internal

#endif  // GATEWAY_CONFIG_YAML_SCALAR_H_
