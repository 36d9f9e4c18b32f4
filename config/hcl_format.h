// The configuration file in HCL form (mqttConfig.hcl, .tfvars).
//
//   datatopic = "tarvo/data"
//   grpc_urls = ["localhost:50100"]
//   broker {
//     mqtt_port = "8883"
//   }
//
// Our own code: Debian has no C++ library for HCL. This covers the part of
// the native syntax that a settings file uses: attributes `key = value`,
// blocks `key { ... }` (labels nest: `a "b" { }` is the mapping b inside
// a), values that are texts in double quotes, numbers, true, false, null,
// lists `[a, b]` and objects `{ k = v, ... }`; comments `#`, `//` and
// `/* */`. Keys are identifiers (letters, digits, '_', '-', '.') or texts
// in double quotes. Texts decode \\ \" \n \r \t \uXXXX \UXXXXXXXX, and $${
// and %%{ stand for ${ and %{; templates are not evaluated (`${x}` stays
// as it is) and heredocs are not read. A key given twice in one body is an
// error, as in HCL ("hcl: line N: ...").
//
// Writing: keys sorted, a block per mapping (two more blanks of
// indentation inside), `key = value` for the rest; texts in double quotes
// with \\ \" \n \r \t, other control characters as \uXXXX and ${ and %{
// as $${ and %%{; integers in decimal (all digits beyond 64 bits),
// floating-point numbers in their shortest form with a '.' or an exponent
// (NaN and infinities have no HCL form and fail the write); lists inline.
// Keys that are not identifiers are quoted.
//
// Pure functions; safe from any thread.
#ifndef GATEWAY_CONFIG_HCL_FORMAT_H_
#define GATEWAY_CONFIG_HCL_FORMAT_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "config/value.h"

namespace gateway::config {

absl::StatusOr<Map> ReadHcl(std::string_view text);
absl::StatusOr<std::string> WriteHcl(const Map& settings);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_HCL_FORMAT_H_
