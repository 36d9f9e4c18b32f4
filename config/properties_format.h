// The configuration file in Java properties form (mqttConfig.properties,
// .props, .prop).
//
//   broker.mqtt_host=broker.example
//   pullrate=*/5 * * * * *
//   grpc_urls=a\:1,b\:2
//
// Our own code: Debian has no C++ library for this format, and the format
// is small. It follows java.util.Properties.load and store: natural lines
// end at LF, CR or CRLF; blank lines and lines whose first non-blank
// character is '#' or '!' are comments; a line ending in an odd number of
// backslashes continues on the next (whose leading blanks are dropped);
// the key runs to the first unescaped '=', ':' or blank, then blanks, one
// optional '=' or ':' and blanks more are skipped, and the rest is the
// value. Escapes \t \n \r \f and \uXXXX (surrogate pairs joined) are
// decoded; a backslash before any other character stands for that
// character. A key given twice keeps its last value. The file is UTF-8.
//
// Every value reads as a text; nested keys are dotted key paths, which the
// loader finds as they are (config/loader.h). Writing gives one `key=value`
// line per setting, sorted by key path, with nested mappings flattened
// into dotted paths and values as config/setting_text.h makes them; in
// keys and values '\\', '=', ':', '#', '!', tab, line breaks and form
// feeds are escaped, so are blanks in keys and a leading blank of a value,
// and other control characters as \uXXXX. Text beyond ASCII is written as
// it is (UTF-8).
//
// Pure functions; safe from any thread.
#ifndef GATEWAY_CONFIG_PROPERTIES_FORMAT_H_
#define GATEWAY_CONFIG_PROPERTIES_FORMAT_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "config/value.h"

namespace gateway::config {

// A mapping of the keys as written (dotted paths kept flat) to texts.
// Fails on a malformed \uXXXX escape ("properties: line N: ...").
absl::StatusOr<Map> ReadProperties(std::string_view text);

// Fails when a value has no text form (config/setting_text.h).
absl::StatusOr<std::string> WriteProperties(const Map& settings);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_PROPERTIES_FORMAT_H_
