// Arbitrary bytes as the configuration file: the loader's read, completion
// with the defaults, all settings, writing and decoding, and the
// migration's read, legacy-key rewrite and write. Nothing may crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/loader.h"
#include "config/migrate.h"
#include "config/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gateway::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Loader loader([](const std::string&) { return std::nullopt; });
  if (loader.ReadText(text).ok()) {
    (void)loader.Decode();
    (void)loader.IsSet("url_grpc");
    for (const auto& [key, value] : configDefaults) {
      if (!loader.IsSet(key)) loader.Set(key, value);
    }
    (void)WriteLoaderYaml(loader.AllSettings());
    (void)loader.Decode();
  }

  absl::StatusOr<Map> migration = ReadMigrationYaml(text);
  if (migration.ok()) {
    MigrateLegacyKeys(*migration);
    (void)WriteMigrationYaml(*migration);
  }
  return 0;
}
