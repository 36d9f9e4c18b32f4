// Settings as texts, for the file formats that hold nothing but texts
// (Java properties, dotenv, INI).
//
//   absl::StatusOr<std::string> text = SettingText(value, "grpc_urls");
//
// Such a file gives every setting back as a text, and the decoding turns
// texts into the record's types again (config/decode.h): "true" into a
// boolean, "2" into an integer, "a:1,b:2" into the list of addresses. So a
// value is written as the text that decodes to the same field value:
// booleans as true/false, integers in decimal (with all digits beyond 64
// bits), floating-point numbers as the decoder's fixed-point text, and a
// list as its items joined by ",". A list whose items hold "," or are not
// texts or numbers, or a list of one empty text, has no such text and is
// an error naming the key.
//
// Pure functions; safe from any thread.
#ifndef GATEWAY_CONFIG_SETTING_TEXT_H_
#define GATEWAY_CONFIG_SETTING_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "config/value.h"

namespace gateway::config {

// The text of a value that is not a mapping. Null is an error too (the
// loader never writes nulls into mappings).
absl::StatusOr<std::string> SettingText(const Value& value, const std::string& key);

// A double-quoted text as dotenv and INI files write it: `raw` starts at
// the opening '"'. \n, \r and \t and a backslash before one of `literal`
// (which then stands for itself) are decoded; any other backslash is kept
// as it is. Gives the text and what follows the closing quote, or nullopt
// when the quote is not closed.
std::optional<std::pair<std::string, absl::string_view>> ReadDoubleQuoted(absl::string_view raw,
                                                                          absl::string_view literal);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF), for
// the readers whose escapes name code points.
void AppendUtf8(uint32_t cp, std::string* out);

// The entries of a mapping sorted as the YAML writer sorts keys (KeyLess).
std::vector<const std::pair<std::string, Value>*> SortedEntries(const Map& map);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_SETTING_TEXT_H_
