// Rewriting of legacy keys in the configuration file.
//
// Older files name the buffer-service addresses `url_grpc` or `urls_grpc`.
// migrateConfig() moves such a key's value to `grpc_urls` (unless that key
// is already there), drops the legacy key and rewrites the file with the
// migration dialect of config/yaml.h (replacing it whole, as the loader
// does: config/files.h). Keys are compared as exact text here:
// `URL_GRPC` is not migrated (the load then rejects it).
//
// Runs on the main thread at start-up only.
#ifndef GATEWAY_CONFIG_MIGRATE_H_
#define GATEWAY_CONFIG_MIGRATE_H_

#include <string>
#include <vector>

#include "config/value.h"

namespace gateway::config {

struct configKeyMigration {
  std::string LegacyKey;
  std::string TargetKey;
};

// In the order they are applied: url_grpc, then urls_grpc, both to
// grpc_urls.
extern const std::vector<configKeyMigration> configKeyMigrations;

// Applies configKeyMigrations to the top level of `settings` and gives the
// migrations that found their legacy key, in order. A legacy key with a
// null value counts as present; its value moves over unchanged.
std::vector<configKeyMigration> MigrateLegacyKeys(Map& settings);

// Migrates the file at `configFile`. A missing file is left alone; a file
// without legacy keys is not touched. Logs each migration at info level;
// every failure is fatal (exit status 1) on the configuration logger.
void migrateConfig(const std::string& configFile);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_MIGRATE_H_
