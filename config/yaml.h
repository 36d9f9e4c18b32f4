// The configuration file's two YAML dialects.
//
// The loader dialect reads and writes the file that the loader keeps:
//   - reading: only true/True/TRUE/false/False/FALSE are booleans; ints and
//     floats by the core rules; null/~/empty are null; a key repeated in one
//     mapping fails with
//       "yaml: unmarshal errors:\n  line %d: mapping key %#v already defined at line %d"
//   - writing: the layout of the written file (sorted keys, 4-space nesting,
//     list items indented 4 under their key, quoting rules, no document
//     marker, trailing line feed, nothing folded).
// The migration dialect reads and writes the file during legacy-key
// migration: y/yes/on/... are booleans too, the last of repeated keys wins,
// keys keep their case; writing uses 2-space nesting, list items at their
// key's indentation, the boolean words quoted too, and folds long texts at
// blanks near 80 columns.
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

// Writes `settings` in the loader's layout. Keys are written as given.
absl::StatusOr<std::string> WriteLoaderYaml(const Map& settings);

// Parses `text` with the migration reader's rules into a mapping.
absl::StatusOr<Map> ReadMigrationYaml(std::string_view text);

// Writes `settings` with the migration writer's rules.
absl::StatusOr<std::string> WriteMigrationYaml(const Map& settings);

// Sort order of mapping keys in both writers: byte order, except that runs
// of digits compare by their numeric value and '_' sorts before letters;
// a key that is a prefix of another comes first.
bool KeyLess(std::string_view a, std::string_view b);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_YAML_H_
