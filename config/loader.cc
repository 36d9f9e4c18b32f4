#include "config/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "config/case_fold.h"
#include "config/decode.h"
#include "config/dotenv_format.h"
#include "config/files.h"
#include "config/hcl_format.h"
#include "config/ini_format.h"
#include "config/properties_format.h"
#include "config/toml_format.h"
#include "config/yaml.h"
#include "config/yaml_scalar.h"
#include "internal/utils/logger/quote.h"
#include "nlohmann/json.hpp"

namespace gateway::config {
namespace {

constexpr absl::string_view kNotFoundPayload = "gateway.config/ConfigFileNotFound";

using Path = std::vector<std::string>;

Path SplitKey(std::string_view key) { return absl::StrSplit(LowerKey(key), '.'); }

Value* FindEntry(Map& map, std::string_view key) {
  for (auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

const Value* FindEntry(const Map& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The value under path[from..] in `map`. At each level the longest dotted
// prefix of the remaining path is tried first, so that a key holding a
// whole dotted path ("broker.mqtt_host") is found too. Nulls count as
// absent.
const Value* Lookup(const Map& map, const Path& path, size_t from) {
  for (size_t end = path.size(); end > from; --end) {
    std::string key = absl::StrJoin(path.begin() + static_cast<std::ptrdiff_t>(from),
                                    path.begin() + static_cast<std::ptrdiff_t>(end), ".");
    const Value* next = FindEntry(map, key);
    if (next == nullptr || next->is_null()) continue;
    if (end == path.size()) return next;
    if (!next->is_map()) continue;
    if (const Value* found = Lookup(next->as_map(), path, end)) return found;
  }
  return nullptr;
}

// Lowers the keys of every mapping inside `value`. Of keys that become
// equal, the last value wins, in the place of the first.
Value Lowered(Value value);

Map LoweredMap(Map map) {
  Map out;
  out.reserve(map.size());
  for (auto& [k, v] : map) {
    std::string key = LowerKey(k);
    Value lowered = Lowered(std::move(v));
    if (Value* existing = FindEntry(out, key)) {
      *existing = std::move(lowered);
    } else {
      out.emplace_back(std::move(key), std::move(lowered));
    }
  }
  return out;
}

Value Lowered(Value value) {
  if (value.is_map()) return Value(LoweredMap(std::move(value.as_map())));
  if (value.is_list()) {
    for (Value& item : value.as_list()) item = Lowered(std::move(item));
  }
  return value;
}

// The settings are written nested one mapping per dot of a key (see
// AllSettings), and the YAML reader takes collections 498 deep at most. A
// file read is held to that bound, so that what a completion writes reads
// back, and a key of many thousand dots cannot make the nesting (and the
// recursion over it) as deep as the key is long.
constexpr size_t kMaxNesting = 498;

// Collections nested in `value` as written, counting a key "a.b" as two
// mappings. The readers bound the nesting itself, so this recursion is
// bounded too.
size_t WrittenDepth(const Value& value);

size_t WrittenDepth(const Map& map) {
  size_t inner = 0;
  for (const auto& [k, v] : map) {
    inner = std::max(inner, static_cast<size_t>(std::count(k.begin(), k.end(), '.')) + WrittenDepth(v));
  }
  return 1 + inner;
}

size_t WrittenDepth(const Value& value) {
  if (value.is_map()) return WrittenDepth(value.as_map());
  if (!value.is_list()) return 0;
  size_t inner = 0;
  for (const Value& item : value.as_list()) inner = std::max(inner, WrittenDepth(item));
  return 1 + inner;
}

// Mapping entries without nulls, at every level of mappings.
Value WithoutNulls(Value value) {
  if (!value.is_map()) return value;
  Map out;
  for (auto& [k, v] : value.as_map()) {
    if (v.is_null()) continue;
    out.emplace_back(k, WithoutNulls(std::move(v)));
  }
  return Value(std::move(out));
}

// Stores `value` at `path`, making mappings on the way (a value that is not
// a mapping on the way is replaced by one).
void Store(Map& root, const Path& path, Value value) {
  Map* map = &root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Value* next = FindEntry(*map, path[i]);
    if (next == nullptr) {
      map->emplace_back(path[i], Map{});
      next = &map->back().second;
    } else if (!next->is_map()) {
      *next = Map{};
    }
    map = &next->as_map();
  }
  if (Value* existing = FindEntry(*map, path.back())) {
    *existing = std::move(value);
  } else {
    map->emplace_back(path.back(), std::move(value));
  }
}

// Fills into `into` the entries of `from` it lacks, at every level.
void Merge(Map& into, const Map& from) {
  for (const auto& [k, v] : from) {
    Value* existing = FindEntry(into, k);
    if (existing == nullptr) {
      into.emplace_back(k, v);
    } else if (existing->is_map() && v.is_map()) {
      Merge(existing->as_map(), v.as_map());
    }
  }
}

// The key paths of the leaves of `map` (values that are not mappings).
void LeafKeys(const Map& map, const std::string& prefix, std::vector<std::string>* keys,
              std::unordered_set<std::string>* seen) {
  for (const auto& [k, v] : map) {
    std::string full = prefix.empty() ? k : absl::StrCat(prefix, ".", k);
    if (v.is_map()) {
      LeafKeys(v.as_map(), full, keys, seen);
    } else if (seen->insert(full).second) {
      keys->push_back(std::move(full));
    }
  }
}

std::string CleanAbsolute(std::string_view dir) {
  std::filesystem::path path{std::string(dir)};
  if (path.is_relative()) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (!ec) path = cwd / path;
  }
  std::string clean = path.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return absl::StrCat(dir, "/", name);
}

nlohmann::ordered_json ToJson(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return value.as_bool();
    case Value::Kind::kInt:
      return value.as_int();
    case Value::Kind::kBigInt: {
      // JSON numbers have no size limit, but the writer holds 64 bits:
      // unsigned where it fits, else the nearest double.
      const std::string digits = yaml_internal::IntDecimalText(value.as_big_int().text);
      uint64_t unsigned_value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), unsigned_value);
      if (ec == std::errc() && end == digits.data() + digits.size()) return unsigned_value;
      return std::strtod(digits.c_str(), nullptr);
    }
    case Value::Kind::kFloat:
      return value.as_float();
    case Value::Kind::kString:
      return value.as_string();
    case Value::Kind::kList: {
      auto out = nlohmann::ordered_json::array();
      for (const Value& item : value.as_list()) out.push_back(ToJson(item));
      return out;
    }
    case Value::Kind::kMap: {
      std::vector<const std::pair<std::string, Value>*> entries;
      for (const auto& entry : value.as_map()) entries.push_back(&entry);
      std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return KeyLess(a->first, b->first); });
      auto out = nlohmann::ordered_json::object();
      for (const auto* entry : entries) out[entry->first] = ToJson(entry->second);
      return out;
    }
  }
  return nullptr;
}

// A JSON-named file is read back as YAML (see Read), whose readers refuse
// DEL, the C1 controls, U+FFFE and U+FFFF in a file and take U+2028 and
// U+2029 for line breaks. The JSON writer leaves all of them raw; such a
// character can only stand inside a string there, where it is written as
// the \u escape that both JSON and YAML read as that character.
std::string EscapeForYaml(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    const auto next = [&](size_t k) { return i + k < json.size() ? static_cast<unsigned char>(json[i + k]) : 0u; };
    uint32_t escaped = 0;
    size_t length = 1;
    if (c == 0x7F) {
      escaped = c;
    } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      escaped = next(1), length = 2;
    } else if (c == 0xEF && next(1) == 0xBF && (next(2) == 0xBE || next(2) == 0xBF)) {
      escaped = 0xFFC0 | (next(2) & 0x3F), length = 3;
    } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      escaped = 0x2000 | (next(2) - 0x80), length = 3;
    }
    if (escaped == 0) {
      out.push_back(json[i]);
      continue;
    }
    absl::StrAppend(&out, "\\u", absl::Hex(escaped, absl::kZeroPad4));
    i += length - 1;
  }
  return out;
}

bool IsProperties(std::string_view extension) {
  return extension == "properties" || extension == "props" || extension == "prop";
}
bool IsHcl(std::string_view extension) { return extension == "hcl" || extension == "tfvars"; }
bool IsDotenv(std::string_view extension) { return extension == "dotenv" || extension == "env"; }

// The extension of `path` without its dot; `type` for a name without one.
std::string ExtensionOf(const std::string& path, const std::string& type) {
  std::string extension = std::filesystem::path(path).extension().string();
  if (extension.empty()) return type;
  return extension.substr(1);
}

}  // namespace

bool IsConfigFileNotFound(const absl::Status& status) {
  return status.GetPayload(kNotFoundPayload).has_value();
}

Loader::Loader(EnvLookup env) : env_(std::move(env)) {
  if (!env_) {
    env_ = [](const std::string& name) -> std::optional<std::string> {
      const char* value = std::getenv(name.c_str());
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    };
  }
}

void Loader::SetName(std::string name) {
  name_ = std::move(name);
  file_.clear();
}

void Loader::SetType(std::string type) { type_ = std::move(type); }

void Loader::AddSearchDir(std::string_view dir) {
  std::string clean = CleanAbsolute(dir);
  if (std::find(dirs_.begin(), dirs_.end(), clean) == dirs_.end()) dirs_.push_back(std::move(clean));
}

absl::StatusOr<std::string> Loader::Search() {
  if (!file_.empty()) return file_;
  const auto is_file = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
  for (const std::string& dir : dirs_) {
    for (const char* ext : kSearchExtensions) {
      std::string candidate = JoinPath(dir, absl::StrCat(name_, ".", ext));
      if (is_file(candidate)) return file_ = std::move(candidate);
    }
    if (!type_.empty()) {
      std::string candidate = JoinPath(dir, name_);
      if (is_file(candidate)) return file_ = std::move(candidate);
    }
  }
  absl::Status status = absl::NotFoundError(absl::StrCat("Config File ", logger::QuoteGo(name_), " Not Found in ",
                                                         logger::QuoteGo(absl::StrCat("[", absl::StrJoin(dirs_, " "), "]"))));
  status.SetPayload(kNotFoundPayload, absl::Cord(name_));
  return status;
}

absl::Status Loader::Read() {
  absl::StatusOr<std::string> path = Search();
  if (!path.ok()) return path.status();
  absl::StatusOr<std::string> content = ReadWholeFile(*path);
  if (!content.ok()) return content.status();
  return ReadText(*content, ExtensionOf(*path, type_));
}

absl::Status Loader::ReadText(std::string_view text, std::string_view extension) {
  absl::StatusOr<Map> parsed;
  if (extension == "toml") {
    parsed = ReadToml(text);
  } else if (IsProperties(extension)) {
    parsed = ReadProperties(text);
  } else if (IsHcl(extension)) {
    parsed = ReadHcl(text);
  } else if (IsDotenv(extension)) {
    parsed = ReadDotenv(text);
  } else if (extension == "ini") {
    parsed = ReadIni(text);
  } else {
    parsed = ReadLoaderYaml(text);
  }
  if (!parsed.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("While parsing config: ", parsed.status().message()));
  }
  Map lowered = LoweredMap(std::move(*parsed));
  if (WrittenDepth(lowered) > kMaxNesting) {
    return absl::InvalidArgumentError(absl::StrCat(
        "While parsing config: settings nested more than ", kMaxNesting, " levels deep (a dot in a key counts as one)"));
  }
  file_layer_ = std::move(lowered);
  return absl::OkStatus();
}

std::optional<Value> Loader::FromEnvironment(const std::vector<std::string>& path, bool* shadowed) const {
  const auto lookup = [this](const std::string& name) -> std::optional<std::string> {
    std::optional<std::string> value = env_(name);
    if (value.has_value() && value->empty()) return std::nullopt;
    return value;
  };
  for (size_t i = 1; i < path.size(); ++i) {
    const std::string name = UpperKey(absl::StrJoin(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i), "."));
    if (lookup(name).has_value()) {
      *shadowed = true;
      return std::nullopt;
    }
  }
  if (std::optional<std::string> value = lookup(UpperKey(absl::StrJoin(path, ".")))) return Value(std::move(*value));
  return std::nullopt;
}

std::optional<Value> Loader::Get(std::string_view key) const {
  const Path path = SplitKey(key);
  if (const Value* v = Lookup(overrides_, path, 0)) return *v;
  if (env_enabled_) {
    bool shadowed = false;
    std::optional<Value> v = FromEnvironment(path, &shadowed);
    if (shadowed) return std::nullopt;
    if (v.has_value()) return v;
  }
  if (const Value* v = Lookup(file_layer_, path, 0)) return *v;
  if (const Value* v = Lookup(defaults_, path, 0)) return *v;
  return std::nullopt;
}

bool Loader::FileHoldsNull(std::string_view key) const {
  const Value* v = FindEntry(file_layer_, LowerKey(key));
  return v != nullptr && v->is_null();
}

void Loader::Set(std::string_view key, Value value) { Store(overrides_, SplitKey(key), Lowered(std::move(value))); }

void Loader::SetDefault(std::string_view key, Value value) {
  Store(defaults_, SplitKey(key), Lowered(std::move(value)));
}

Map Loader::AllSettings() const {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  LeafKeys(overrides_, "", &keys, &seen);
  LeafKeys(file_layer_, "", &keys, &seen);
  LeafKeys(defaults_, "", &keys, &seen);
  std::vector<Path> paths;
  paths.reserve(keys.size());
  for (const std::string& key : keys) paths.push_back(absl::StrSplit(key, '.'));
  // Shallower paths first, so that a deeper path wins over a value that
  // sits on its way.
  std::stable_sort(paths.begin(), paths.end(), [](const Path& a, const Path& b) { return a.size() < b.size(); });

  Map settings;
  for (const Path& path : paths) {
    std::optional<Value> value = Get(absl::StrJoin(path, "."));
    if (!value.has_value()) continue;
    Value clean = WithoutNulls(std::move(*value));
    // Find what is already at the path (only a mapping put there by a
    // shorter path's value can be) and merge rather than replace.
    Map* map = &settings;
    Value* existing = nullptr;
    for (size_t i = 0; i < path.size(); ++i) {
      existing = FindEntry(*map, path[i]);
      if (existing == nullptr || i + 1 == path.size()) break;
      if (!existing->is_map()) {
        existing = nullptr;
        break;
      }
      map = &existing->as_map();
    }
    if (existing != nullptr && existing->is_map() && clean.is_map()) {
      Merge(existing->as_map(), clean.as_map());
    } else {
      Store(settings, path, std::move(clean));
    }
  }
  return settings;
}

absl::StatusOr<std::string> Loader::Encode(std::string_view extension) const {
  const Map settings = AllSettings();
  if (extension == "yaml" || extension == "yml") return WriteLoaderYaml(settings);
  if (extension == "json") {
    return EscapeForYaml(ToJson(Value(settings)).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  if (extension == "toml") return WriteToml(settings);
  if (IsProperties(extension)) return WriteProperties(settings);
  if (IsHcl(extension)) return WriteHcl(settings);
  if (IsDotenv(extension)) return WriteDotenv(settings);
  if (extension == "ini") return WriteIni(settings);
  return absl::UnimplementedError(absl::StrCat("Unsupported Config Type ", logger::QuoteGo(extension)));
}

absl::Status Loader::WriteTo(const std::string& path, ReplaceMode mode) const {
  absl::StatusOr<std::string> encoded = Encode(ExtensionOf(path, type_));
  if (!encoded.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("While marshaling config: ", encoded.status().message()));
  }
  std::optional<WriteError> error = ReplaceFile(path, *encoded, mode);
  if (!error.has_value()) return absl::OkStatus();
  if (error->step == WriteStep::kWrite) {
    return absl::Status(error->status.code(), absl::StrCat("While marshaling config: ", error->status.message()));
  }
  return error->status;
}

absl::Status Loader::SafeWrite() {
  if (dirs_.empty()) return absl::FailedPreconditionError("missing configuration for 'configPath'");
  const std::string target = JoinPath(dirs_.front(), absl::StrCat(name_, ".", type_));
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    return absl::AlreadyExistsError(absl::StrCat("Config File ", logger::QuoteGo(target), " Already Exists"));
  }
  if (errno != ENOENT && errno != ENOTDIR) return PathError("stat", target, errno);
  return WriteTo(target, ReplaceMode::kCreateNew);
}

absl::Status Loader::Write() {
  absl::StatusOr<std::string> path = Search();
  if (!path.ok()) return path.status();
  return WriteTo(*path, ReplaceMode::kReplace);
}

absl::StatusOr<MQTTConfig> Loader::Decode() const { return DecodeConfig(AllSettings()); }

Loader& TheLoader() {
  static Loader* const loader = new Loader();
  return *loader;
}

}  // namespace gateway::config
