// The configuration file in dotenv form (mqttConfig.dotenv, .env).
//
//   broker.mqtt_host=broker.example
//   pullrate="*/5 * * * * *"
//
// Our own code: Debian has no C++ library for this format, which has no
// standard; this is the common form that shells and the usual dotenv
// readers share. One `KEY=VALUE` per line, an optional `export ` before
// the key; blank lines and lines starting with '#' are comments; blanks
// around the key and the value are dropped. A value in double quotes
// decodes the escapes \\ \" \$ \n \r \t (a backslash before anything else
// stays); one in single quotes is taken literally; an unquoted value ends
// at a '#' that follows a blank. After a quoted value only blanks and a
// comment may follow. No variables are expanded. A key given twice keeps
// its last value. A line without '=' fails ("dotenv: line N: ...").
//
// Every value reads as a text; nested keys are dotted key paths, which the
// loader finds as they are (config/loader.h). Writing gives one line per
// setting, sorted by key path, nested mappings flattened into dotted
// paths, values as config/setting_text.h makes them: plain when they hold
// only letters, digits and - _ . / : @ + , (and are not empty), otherwise
// in double quotes with \\ \" \$ and line breaks and tabs escaped. A key
// that a reader could not take back (empty, or holding a blank, '=', '#'
// or a quote) fails the write.
//
// Pure functions; safe from any thread.
#ifndef GATEWAY_CONFIG_DOTENV_FORMAT_H_
#define GATEWAY_CONFIG_DOTENV_FORMAT_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "config/value.h"

namespace gateway::config {

absl::StatusOr<Map> ReadDotenv(std::string_view text);
absl::StatusOr<std::string> WriteDotenv(const Map& settings);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_DOTENV_FORMAT_H_
