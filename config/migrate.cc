/*
 * Renames outdated top-level keys in the configuration file. The file is parsed into a mapping, a
 * fixed table of renames is applied to that mapping in memory, and the result is encoded and moved
 * over the file only if a rename applied. A failure other than a missing file ends the process
 * through the logger.
 */
#include "config/migrate.h"

#include <algorithm>

#include "absl/status/statusor.h"
#include "config/config.h"
#include "config/files.h"
#include "config/yaml.h"

namespace gateway::config {

const std::vector<configKeyMigration> configKeyMigrations = {
    {"url_grpc", "grpc_urls"},
    {"urls_grpc", "grpc_urls"},
};

std::vector<configKeyMigration> MigrateLegacyKeys(Map& settings) {
  std::vector<configKeyMigration> applied;
  const auto find = [&settings](const std::string& key) {
    return std::find_if(settings.begin(), settings.end(), [&key](const auto& entry) { return entry.first == key; });
  };
  for (const configKeyMigration& migration : configKeyMigrations) {
    auto legacy = find(migration.LegacyKey);
    if (legacy == settings.end()) continue;
    // With both legacy keys present the first pass creates grpc_urls, so the second finds it and
    // only drops its own key.
    if (find(migration.TargetKey) == settings.end()) {
      // Copied out first, because erase destroys the entry.
      Value value = legacy->second;
      settings.erase(legacy);
      settings.emplace_back(migration.TargetKey, std::move(value));
    } else {
      settings.erase(legacy);
    }
    applied.push_back(migration);
  }
  return applied;
}

void migrateConfig(const std::string& configFile) {
  absl::StatusOr<std::string> content = ReadWholeFile(configFile);
  if (!content.ok()) {
    if (absl::IsNotFound(content.status())) return;
    log.Fatalf("Error reading config for migration: %v", content.status());
  }
  absl::StatusOr<Map> settings = ReadMigrationYaml(*content);
  if (!settings.ok()) log.Fatalf("Error parsing config for migration: %v", settings.status());

  const std::vector<configKeyMigration> applied = MigrateLegacyKeys(*settings);
  for (const configKeyMigration& migration : applied) {
    log.Infof("Migrated legacy config key '%s' to '%s'", migration.LegacyKey, migration.TargetKey);
  }
  // Encoding would lose comments and layout, so an unchanged mapping must not reach the write.
  if (applied.empty()) return;

  absl::StatusOr<std::string> encoded = WriteMigrationYaml(*settings);
  if (!encoded.ok()) log.Fatalf("Error marshaling migrated config: %v", encoded.status());
  if (auto error = ReplaceFile(configFile, *encoded, ReplaceMode::kReplace)) {
    log.Fatalf("Error writing migrated config: %v", error->status);
  }
}

}  // namespace gateway::config
