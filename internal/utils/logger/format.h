// Message building for the loggers and for error texts.
//
//   std::string a = Join("Error getting data: ", status);      // plain form
//   std::string b = Sprintf("Published %d %s messages", 3, "data");
//
// Placeholders of the format form: %s and %v give the text of the argument
// (a string as is, an absl::Status its message, a number in decimal), %d a
// decimal integer, %q the double-quoted escaped text, %% a percent sign.
// Pure functions; safe from any thread.
#ifndef GATEWAY_INTERNAL_UTILS_LOGGER_FORMAT_H_
#define GATEWAY_INTERNAL_UTILS_LOGGER_FORMAT_H_

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace gateway::logger {

inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const char* s) { return std::string(s); }
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(const absl::Status& s) { return std::string(s.message()); }
inline std::string ToText(bool b) { return b ? "true" : "false"; }
inline std::string ToText(char c) { return std::string(1, c); }
template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
std::string ToText(T value) {
  return absl::StrCat(value);
}
// Shortest text that reads back as the same double, plain notation when
// the exponent is small ("1.5", "1e+21").
std::string ToText(double value);

template <typename... Args>
std::string Join(const Args&... args) {
  std::string out;
  (out.append(ToText(args)), ...);
  return out;
}

std::string SprintfTexts(std::string_view format, const std::vector<std::string>& args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfTexts(format, std::vector<std::string>{ToText(args)...});
}

}  // namespace gateway::logger

#endif  // GATEWAY_INTERNAL_UTILS_LOGGER_FORMAT_H_
