// The configuration loader: a layered key/value store that finds, reads,
// writes and decodes the configuration file.
//
//   Loader& loader = TheLoader();
//   loader.SetName("mqttConfig");
//   loader.SetType("yaml");
//   loader.AddSearchDir("/etc/tarvo-gateway/");
//   absl::Status read = loader.Read();
//   if (IsConfigFileNotFound(read)) { ... }       // a distinct kind of error
//   if (!loader.IsSet("BROKER.MQTT_HOST")) loader.Set("BROKER.MQTT_HOST", "h");
//   absl::Status written = loader.Write();
//   absl::StatusOr<MQTTConfig> record = loader.Decode();
//
// Key model. Keys are case-insensitive: every key that enters the store (from
// the file at every nesting level, from Set, from SetDefault) is lowered. A
// key path joins keys with '.': "BROKER.MQTT_HOST" is `mqtt_host` inside the
// mapping under `broker`. A key in the file that holds a whole dotted path
// (`broker.mqtt_host: x` written flat) is found under that path as well.
// A null value counts as absent.
//
// Reading a key path gives the first value that is not null from, in order:
//   1. overrides (Set);
//   2. the environment, only after EnableEnvironment(): the variable named by
//      the key path in upper case ("BROKER.MQTT_HOST", "GRPC_URLS"); unset or
//      empty counts as absent; a value found there is a string. A non-empty
//      variable named by a leading part of the path ("BROKER") makes the path
//      read as absent, whatever the other layers hold;
//   3. the file layer (the mapping of the last successful Read);
//   4. registered defaults (SetDefault).
//
// All settings (the input of Write, SafeWrite and Decode) are every key path
// that holds a value in the override, file or default layer (the environment
// adds none of its own), each with the value that reading it gives, null
// values left out, nested at the dots.
//
// Files are written whole through a temporary file that is then moved onto
// the name (config/files.h ReplaceFile): a failed write leaves the file as
// it was. Files the loader creates get permission 0600 (they hold the
// broker password); a file that already exists keeps its permissions and
// owner; a configuration file that is a symbolic link is read and written
// through to its target only when no one but root and the process's user
// can have planted or redirected it (config/files.h CheckTrustedLinks), and
// nothing is written into a directory others may write (CheckTrustedDir).
//
// Thread safety: none. The process has one instance, TheLoader(); start-up
// uses it on the main thread, and after start-up only the configuration
// watch uses it (Search, ConfigFile, Read).
#ifndef GATEWAY_CONFIG_LOADER_H_
#define GATEWAY_CONFIG_LOADER_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "config/config.h"
#include "config/files.h"
#include "config/value.h"

namespace gateway::config {

// Extensions tried by the search, in this order, before the bare name.
inline constexpr const char* kSearchExtensions[] = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv", "env", "ini"};

// True for the error of a search that found no file:
// "Config File \"<name>\" Not Found in \"[<dir> ...]\"".
bool IsConfigFileNotFound(const absl::Status& status);

// Looks up an environment variable; nullopt when unset. Abstract so tests
// need not change the process's environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

class Loader {
 public:
  // `env` defaults to getenv(3).
  explicit Loader(EnvLookup env = nullptr);

  // The file's base name without extension. Forgets the file found earlier,
  // so that the next operation that needs the file searches again.
  void SetName(std::string name);
  // The format of the file without extension: the type names the extension
  // of the file SafeWrite creates and the format in which Read and Write
  // treat a file found under the bare name; with a type set the search also
  // tries the bare name.
  void SetType(std::string type);
  // Made absolute and cleaned (a trailing '/' dropped); ignored when the
  // list already holds it.
  void AddSearchDir(std::string_view dir);
  const std::vector<std::string>& search_dirs() const { return dirs_; }

  // The remembered file, else a new search over the directories in order:
  // <name>.<ext> for each of kSearchExtensions, then <name>. The first
  // candidate that exists and is not a directory is remembered and
  // returned; one that cannot be inspected counts as absent. None: the
  // not-found error (IsConfigFileNotFound).
  absl::StatusOr<std::string> Search();
  // The file remembered from the last search; empty when none.
  const std::string& ConfigFile() const { return file_; }

  // Search unless a file is remembered, read it whole (a file-system error
  // is returned as it is), parse it in the format its extension names
  // ("While parsing config: %s"), lower every key and replace the file
  // layer. On any error the file layer keeps what the last successful read
  // put there. Formats, so that what Write writes reads back the same:
  //   yaml, yml, json, the bare name: YAML (config/yaml.h; JSON is read as
  //     the YAML it is);
  //   toml: config/toml_format.h;
  //   properties, props, prop: config/properties_format.h;
  //   hcl, tfvars: config/hcl_format.h;
  //   dotenv, env: config/dotenv_format.h;
  //   ini: config/ini_format.h.
  absl::Status Read();
  // The parse-and-replace half of Read, for text already in memory, in the
  // format that `extension` names (as Read does).
  absl::Status ReadText(std::string_view text, std::string_view extension = "yaml");

  // The value that reading `key` gives (see the key model), or nullopt.
  std::optional<Value> Get(std::string_view key) const;
  bool IsSet(std::string_view key) const { return Get(key).has_value(); }
  // Whether the file gives the top-level `key` explicitly as null (`key: ~`),
  // which Get and IsSet treat as absent.
  bool FileHoldsNull(std::string_view key) const;
  // Stores an override / a registered default under the lowered key path.
  void Set(std::string_view key, Value value);
  void SetDefault(std::string_view key, Value value);
  // From now on, reading consults the environment (see the key model).
  void EnableEnvironment() { env_enabled_ = true; }

  // All settings as one nested mapping (lower-case keys, no nulls).
  Map AllSettings() const;

  // Creates <first search dir>/<name>.<type> with all settings, synced to
  // the storage device. Fails with "Config File %q Already Exists" when
  // something is at that path, and with "open <path>: file exists" when
  // something appears there meanwhile (or a dangling link is there).
  absl::Status SafeWrite();
  // Replaces the remembered file (searching when none is remembered) with
  // all settings, creating it if it has vanished, in the format its
  // extension names (YAML for yaml, yml and the bare name; JSON for json;
  // the format that Read reads for the others).
  // A file the process may not write fails with the open error
  // ("open <path>: permission denied"). Errors of encoding and writing come
  // as "While marshaling config: %s"; the others as they are.
  absl::Status Write();

  // Decodes all settings into a fresh MQTTConfig (config/decode.h).
  absl::StatusOr<MQTTConfig> Decode() const;

 private:
  std::optional<Value> FromEnvironment(const std::vector<std::string>& path, bool* shadowed) const;
  absl::StatusOr<std::string> Encode(std::string_view extension) const;
  absl::Status WriteTo(const std::string& path, ReplaceMode mode) const;

  EnvLookup env_;
  std::string name_;
  std::string type_;
  std::vector<std::string> dirs_;
  std::string file_;
  bool env_enabled_ = false;
  Map overrides_;
  Map file_layer_;
  Map defaults_;
};

// The process-wide loader.
Loader& TheLoader();

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_LOADER_H_
