// Decoding of all settings into the configuration record.
//
//   absl::StatusOr<MQTTConfig> record = DecodeConfig(loader.AllSettings());
//
// Each field of MQTTConfig is matched, in declaration order, by its key
// (`broker_url`, `broker`, `qos`, `grpc_urls`, `data_topic_template`,
// `plant`, `status_topic`) or else its field name (`DebugMode`, `PullRate`,
// ...): the exact
// key first, then one equal to it ignoring letter case. Keys that match no
// field are ignored; a missing or null value leaves the field at zero.
// Values are converted weakly (a number into a string field, "1" into a
// boolean, "a,b" into the list of addresses, ...). Every field is tried;
// the errors are gathered into one:
//
//   2 error(s) decoding:
//
//   * 'DebugMode' expected type 'bool', got unconvertible type 'slice', value: '[a]'
//   * cannot parse 'qos' as int: parsing "two": invalid syntax
//
// Pure functions; safe from any thread.
#ifndef GATEWAY_CONFIG_DECODE_H_
#define GATEWAY_CONFIG_DECODE_H_

#include <string>

#include "absl/status/statusor.h"
#include "config/config.h"
#include "config/value.h"

namespace gateway::config {

absl::StatusOr<MQTTConfig> DecodeConfig(const Map& settings);

// The kind of a value in error texts: "string", "bool", "int", "float64",
// "slice", "map" ("invalid" for null).
std::string KindName(const Value& value);

// The default text form of a value: lists as "[a b]", mappings as
// "map[k:v]" with sorted keys, null as "<nil>".
std::string FormatValue(const Value& value);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_DECODE_H_
