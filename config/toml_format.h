// The configuration file in TOML form (mqttConfig.toml).
//
//   datatopic = "tarvo/data"
//   grpc_urls = [
//   "localhost:50100",
//   ]
//
//   [broker]
//   mqtt_port = "8883"
//
// Reading and writing are toml11's (Debian's libtoml11-dev), TOML 1.0.
// Reading gives texts, booleans, integers, floating-point numbers, lists
// and mappings as they are; dates and times become their TOML text.
// Writing gives a table per mapping (`[broker]`, `[a.b]`), texts in double
// quotes with TOML's escapes (text with line breaks as a multi-line
// basic string), one list item per line, and keys in byte order (which is
// the YAML writer's order for keys without digits). TOML has no null: a
// null inside a list fails the write. Integers beyond 64 bits are written
// as the text of their decimal digits, which decodes to the same field
// value. Syntax errors read "toml: line N: <what>", without the excerpt of
// the file that toml11 adds (it may hold a password).
//
// Pure functions; safe from any thread. toml11's exceptions stay inside.
#ifndef GATEWAY_CONFIG_TOML_FORMAT_H_
#define GATEWAY_CONFIG_TOML_FORMAT_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "config/value.h"

namespace gateway::config {

absl::StatusOr<Map> ReadToml(std::string_view text);
absl::StatusOr<std::string> WriteToml(const Map& settings);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_TOML_FORMAT_H_
