// The configuration file's two YAML dialects.
//
//   absl::StatusOr<Map> settings = ReadLoaderYaml(file_text);
//   if (!settings.ok()) return settings.status();   // "yaml: ..."
//   absl::StatusOr<std::string> text = WriteLoaderYaml(*settings);
//
// The loader dialect reads and writes the file that the loader keeps:
//   - reading: only true/True/TRUE/false/False/FALSE are booleans; plain
//     "", ~, null, Null, NULL are null; integers (decimal, 0x, 0o, 0b,
//     leading-0 octal, single underscores), as BigInt with their text
//     beyond signed 64 bits; floats (1.5, .5, 1e3, .inf, .nan forms);
//     everything else, dates included, is a text, and quoted scalars are
//     always texts. A key repeated in one mapping fails with
//       "yaml: unmarshal errors:\n  line %d: mapping key %#v already defined at line %d"
//     (one line per repeat). Syntax errors read "yaml: line N: <what>".
//   - writing: sorted keys (KeyLess), 4-space nesting, list items indented
//     4 under their key, `{}` and `[]` for empty collections, texts plain
//     unless they would read back as something else or as a timestamp to
//     other readers (double quotes) or cannot stand plain (single quotes),
//     texts with line feeds (line feeds only, too) as literal blocks, nothing folded, no document marker, a trailing line feed.
// The migration dialect reads and writes the file during legacy-key
// migration: y/yes/on/n/no/off (usual spellings) are booleans too, the
// last of repeated keys wins, keys keep their case; writing uses 2-space
// nesting, list items at their key's indentation, the same quoting, and
// folds long texts at single blanks past column 80.
//
// Both writers quote every boolean word of both readers, so whatever either
// writer writes reads back to the same value with either reader. Texts that
// are not valid UTF-8 are written as `!!binary` (base64), which the readers
// decode back to the same bytes; input that is not valid UTF-8 is rejected,
// and so is input holding a control character other than tab, line feed
// and carriage return ("yaml: line N: control characters are not allowed").
// Only the first document of the text is read. Anchors and aliases are
// expanded; aliasing that would expand the document out of proportion to
// its size is an error.
//
// Pure functions; safe from any thread. Errors are values, never thrown.
#ifndef GATEWAY_CONFIG_YAML_H_
#define GATEWAY_CONFIG_YAML_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "config/value.h"

namespace gateway::config {

// Parses `text` with the loader's rules. The result is a mapping (an empty
// text gives an empty mapping); a top level that is not a mapping is an
// error. Keys are kept as written (the loader lowers them).
absl::StatusOr<Map> ReadLoaderYaml(std::string_view text);

// Writes `settings` in the loader's layout. Keys are written as given
// (the caller lowers them). Fails only when a mapping holds a key twice.
absl::StatusOr<std::string> WriteLoaderYaml(const Map& settings);

// Parses `text` with the migration reader's rules into a mapping.
absl::StatusOr<Map> ReadMigrationYaml(std::string_view text);

// Writes `settings` with the migration writer's rules.
absl::StatusOr<std::string> WriteMigrationYaml(const Map& settings);

// Sort order of mapping keys in both writers: code point order, except
// that a run of digits compares by its numeric value (ties: fewer digits
// first), characters other than letters sort before letters ('_' before
// 'a') except right after a run of digits, where letters come first; a key
// that is a prefix of another comes first. A strict weak ordering.
bool KeyLess(std::string_view a, std::string_view b);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_YAML_H_
