#include "internal/utils/logger/format.h"

#include <charconv>
#include <cmath>

#include "internal/utils/logger/quote.h"

namespace gateway::logger {

std::string ToText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof(buf), value);
  std::string text(buf, result.ptr);
  // Exponents as "e+21" / "e-07" are written "e+21" / "e-07" in the %v form.
  const auto e = text.find('e');
  if (e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    char sign = '+';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) {
      sign = exponent[0];
      exponent.erase(0, 1);
    }
    text = absl::StrCat(mantissa, "e", std::string(1, sign), exponent.size() < 2 ? "0" : "", exponent);
  }
  return text;
}

std::string SprintfTexts(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const std::string& arg = args[next++];
    if (verb == 'q') {
      AppendQuoted(out, arg);
    } else {
      out += arg;
    }
  }
  return out;
}

}  // namespace gateway::logger
