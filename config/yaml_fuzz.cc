// Both configuration readers on arbitrary bytes. Whatever a reader accepts,
// each writer must write, and each reader must read that back to the same
// value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "config/value.h"
#include "config/yaml.h"

namespace {

using gateway::config::Map;
using gateway::config::Value;

// Like operator== but NaN equals NaN.
bool Same(const Value& a, const Value& b) {
  // Kinds are compared first because the branches below call as_float, as_list or as_map on both
  // values on the strength of a's kind alone.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kFloat:
      // NaN is unequal to itself, so without the isnan test a `.nan` that came back intact would
      // be reported as changed.
      return (std::isnan(a.as_float()) && std::isnan(b.as_float())) ||
             a.as_float() == b.as_float();
    case Value::Kind::kList: {
      const auto& la = a.as_list();
      const auto& lb = b.as_list();
      if (la.size() != lb.size()) return false;
      // List order is part of the value, so items are compared position by position.
      for (size_t i = 0; i < la.size(); ++i) {
        if (!Same(la[i], lb[i])) return false;
      }
      return true;
    }
    case Value::Kind::kMap: {
      // Writers sort keys; compare as sets of entries (keys are unique).
      const auto& ma = a.as_map();
      const auto& mb = b.as_map();
      if (ma.size() != mb.size()) return false;
      // With equal sizes and unique keys, finding every key of `a` in `b` is enough; no pass the
      // other way is needed.
      for (const auto& [key, value] : ma) {
        bool found = false;
        for (const auto& [other_key, other_value] : mb) {
          if (key == other_key) {
            if (!Same(value, other_value)) return false;
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// The text goes to stderr before the abort, which is what libFuzzer records as a crash.
[[noreturn]] void Die(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s\n--- written ---\n%s\n---\n", what, text.c_str());
  std::abort();
}

}  // namespace

// An input that both readers accept makes 2 readers x 2 writers x 2 re-readers = 8 round trips.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using Reader = absl::StatusOr<Map> (*)(std::string_view);
  using Writer = absl::StatusOr<std::string> (*)(const Map&);
  const Reader readers[] = {gateway::config::ReadLoaderYaml, gateway::config::ReadMigrationYaml};
  const Writer writers[] = {gateway::config::WriteLoaderYaml,
                            gateway::config::WriteMigrationYaml};
  for (Reader read : readers) {
    absl::StatusOr<Map> parsed = read(text);
    // Rejecting the input is a valid outcome, and the other reader still gets its turn: a repeated
    // key fails in the loader dialect but not in the migration one.
    if (!parsed.ok()) continue;
    for (Writer write : writers) {
      absl::StatusOr<std::string> written = write(*parsed);
      if (!written.ok()) Die("a read value could not be written", std::string(text));
      for (Reader reread : readers) {
        absl::StatusOr<Map> back = reread(*written);
        if (!back.ok()) Die(std::string(back.status().message()).c_str(), *written);
        if (!Same(Value(*parsed), Value(*back))) Die("written value reads back changed", *written);
      }
    }
  }
  return 0;
}
