// Letter case of configuration keys.
//
// Keys are compared and stored without regard to letter case. These work
// code point by code point on UTF-8 text with Unicode's simple case
// mapping; bytes that are not valid UTF-8 are kept as they are.
// Pure functions; safe from any thread.
#ifndef GATEWAY_CONFIG_CASE_FOLD_H_
#define GATEWAY_CONFIG_CASE_FOLD_H_

#include <string>
#include <string_view>

namespace gateway::config {

std::string LowerKey(std::string_view key);
std::string UpperKey(std::string_view key);
// Equality under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_CASE_FOLD_H_
