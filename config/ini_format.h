// The configuration file in INI form (mqttConfig.ini).
//
//   datatopic = tarvo/data
//   pullrate = */5 * * * * *
//
//   [broker]
//   mqtt_host = broker.example
//
// Our own code: the INI reader and writer of Boost.PropertyTree trim
// values and know no quoting, so a value with leading or trailing blanks
// or a line break would not come back as written, and its writer refuses
// mappings nested more than one level; Debian has no other C++ INI writer.
//
// Reading: lines end at LF (a CR before it is dropped); blank lines and
// lines starting with ';' or '#' are comments; `[name]` starts a section,
// whose keys go into the mapping under `name` (a dotted name such as
// `broker.tls` is a key path, which the loader follows: config/loader.h);
// `key = value` (or `key: value`) splits at the first '=' or ':', blanks
// around both are dropped. A value in double quotes decodes \\ \" \n \r \t
// and may be followed only by blanks and a comment; any other value is
// taken as it is, '#' and ';' included. A key given twice keeps its last
// value. Keys before the first section are top-level keys. Every value
// reads as a text.
//
// Writing: top-level settings first, then one section per mapping (nested
// mappings as sections with dotted names), each after a blank line, keys
// sorted, `key = value` with values as config/setting_text.h makes them,
// in double quotes when they start or end with a blank, start with '"' or
// hold a control character. A key or section
// name that the reader could not take back fails the write.
//
// Pure functions; safe from any thread.
#ifndef GATEWAY_CONFIG_INI_FORMAT_H_
#define GATEWAY_CONFIG_INI_FORMAT_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "config/value.h"

namespace gateway::config {

absl::StatusOr<Map> ReadIni(std::string_view text);
absl::StatusOr<std::string> WriteIni(const Map& settings);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_INI_FORMAT_H_
