/*
 * Checks the loader against real files in a temporary directory, with a map standing in for the
 * process environment. Most tests use one fixture whose loader already has its name, type and
 * search directory; they fill the layers from text, files or calls and then look at single keys,
 * all settings or the bytes written back. The order of calls matters: a found path stays
 * remembered until the name is set again, and the environment is ignored until it is enabled.
 */
#include "config/loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/testing/testing.h"

namespace gateway::config {
namespace {

using ::gateway::testing::ReadFile;
using ::gateway::testing::TempDir;
using ::gateway::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Optional;

// Mappings sorted by key at every level, for comparisons that ignore order.
Value Sorted(Value value) {
  // The argument is a copy, so sorting in place leaves the caller's value alone. A list comes back
  // as it is, so the order of keys in a mapping inside a list still counts in a comparison.
  if (value.is_map()) {
    Map& map = value.as_map();
    for (auto& entry : map) entry.second = Sorted(std::move(entry.second));
    std::sort(map.begin(), map.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return value;
}

class LoaderTest : public ::testing::Test {
 protected:
  LoaderTest()
      : loader_([this](const std::string& name) -> std::optional<std::string> {
          // Looked up at the time of the call, so a test may change env_ after the loader is
          // built. An empty variable comes back as an empty string, which leaves it to the loader
          // to count it as absent.
          auto it = env_.find(name);
          if (it == env_.end()) return std::nullopt;
          return it->second;
        }) {
    loader_.SetName("mqttConfig");
    loader_.SetType("yaml");
    loader_.AddSearchDir(dir_.path());
  }

  // Reads `yaml` as the file layer.
  void File(const std::string& yaml) { ASSERT_TRUE(loader_.ReadText(yaml).ok()); }

  int Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  Loader loader_;
};

TEST_F(LoaderTest, KeysAreCaseInsensitiveAndDottedPathsReachIntoMappings) {
  File("Broker:\n  MQTT_Host: h\nDebugMode: true\nflat.key: f\nplant:\n");
  EXPECT_THAT(loader_.Get("BROKER.MQTT_HOST"), Optional(Value("h")));
  EXPECT_THAT(loader_.Get("broker.mqtt_host"), Optional(Value("h")));
  EXPECT_THAT(loader_.Get("debugmode"), Optional(Value(true)));
  EXPECT_THAT(loader_.Get("FLAT.KEY"), Optional(Value("f")));
  EXPECT_FALSE(loader_.IsSet("plant"));  // null counts as absent
  EXPECT_FALSE(loader_.IsSet("broker.mqtt_port"));
  // The path goes on below a plain value, which has no children, so it reads as absent.
  EXPECT_FALSE(loader_.IsSet("debugmode.x"));

  // The override names one child of broker only. The file's mqtt_host stays visible beside it,
  // because layers are merged key path by key path, not mapping by mapping.
  loader_.Set("Broker.MQTT_PORT", "1883");
  EXPECT_THAT(loader_.Get("broker.mqtt_port"), Optional(Value("1883")));
  // A flat dotted key is written back nested; nulls are left out.
  EXPECT_EQ(Sorted(loader_.AllSettings()), Sorted(Map{{"debugmode", true},
                 {"broker", Map{{"mqtt_port", "1883"}, {"mqtt_host", "h"}}},
                 {"flat", Map{{"key", "f"}}}}));
}

TEST_F(LoaderTest, LayersGiveTheFirstValueThatIsNotNull) {
  File("a: file\nb: file\nc:\n");
  loader_.SetDefault("A", "default");
  loader_.SetDefault("C", "default");
  loader_.SetDefault("D", "default");
  loader_.Set("b", "override");
  env_ = {{"A", "env"}, {"B", "env"}, {"D", ""}};
  EXPECT_THAT(loader_.Get("a"), Optional(Value("file")));  // environment not yet consulted
  loader_.EnableEnvironment();
  EXPECT_THAT(loader_.Get("a"), Optional(Value("env")));
  EXPECT_THAT(loader_.Get("b"), Optional(Value("override")));
  EXPECT_THAT(loader_.Get("c"), Optional(Value("default")));
  EXPECT_THAT(loader_.Get("d"), Optional(Value("default")));  // empty variable counts as absent
  // Get would find E now, but all settings take their key paths from the other layers. The
  // environment still supplies the value of a.
  env_["E"] = "env only";
  // The environment adds no keys of its own to all settings.
  EXPECT_EQ(Sorted(loader_.AllSettings()), Sorted(Map{{"b", "override"}, {"a", "env"}, {"c", "default"}, {"d", "default"}}));
}

TEST_F(LoaderTest, EnvironmentParentHidesItsChildren) {
  loader_.SetDefault("BROKER.MQTT_HOST", "h");
  loader_.SetDefault("PULLRATE", "p");
  loader_.EnableEnvironment();
  env_ = {{"BROKER.MQTT_HOST", "from-env"}, {"PULLRATE", "* * * * * *"}};
  EXPECT_THAT(loader_.Get("broker.mqtt_host"), Optional(Value("from-env")));
  EXPECT_EQ(Sorted(loader_.AllSettings()), Sorted(Map{{"broker", Map{{"mqtt_host", "from-env"}}}, {"pullrate", "* * * * * *"}}));
  // A value for BROKER itself hides what lies below it: neither the variable BROKER.MQTT_HOST nor
  // the default is reached. All settings then lack broker altogether, without even an empty
  // mapping.
  env_["BROKER"] = "x";
  EXPECT_FALSE(loader_.IsSet("BROKER.MQTT_HOST"));
  EXPECT_EQ(Sorted(loader_.AllSettings()), Sorted(Map{{"pullrate", "* * * * * *"}}));
}

TEST_F(LoaderTest, SearchTriesExtensionsInOrderThenTheBareName) {
  absl::StatusOr<std::string> none = loader_.Search();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsConfigFileNotFound(none.status()));
  std::string dir = dir_.path();
  // The search list holds the cleaned directory, without the trailing slash that path() ends in,
  // so the expected message needs it removed too.
  dir.pop_back();
  EXPECT_EQ(none.status().message(), "Config File \"mqttConfig\" Not Found in \"[" + dir + "]\"");

  ::mkdir(dir_.File("mqttConfig.json").c_str(), 0755);  // a directory is no candidate
  WriteFile(dir_.File("mqttConfig"), "a: 1\n");
  EXPECT_EQ(*loader_.Search(), dir_.File("mqttConfig"));
  WriteFile(dir_.File("mqttConfig.yml"), "a: 1\n");
  EXPECT_EQ(*loader_.Search(), dir_.File("mqttConfig"));  // remembered until the name is set
  loader_.SetName("mqttConfig");
  EXPECT_EQ(*loader_.Search(), dir_.File("mqttConfig.yml"));
  // toml comes before yaml and yml in kSearchExtensions, so it wins. Its YAML text does not
  // matter: a search does not parse.
  WriteFile(dir_.File("mqttConfig.yaml"), "a: 1\n");
  WriteFile(dir_.File("mqttConfig.toml"), "a: 1\n");
  loader_.SetName("mqttConfig");
  EXPECT_EQ(*loader_.Search(), dir_.File("mqttConfig.toml"));
  EXPECT_EQ(loader_.ConfigFile(), dir_.File("mqttConfig.toml"));
}

TEST_F(LoaderTest, SearchDirectoriesAreCleanedAndKeptOnce) {
  Loader loader;
  loader.AddSearchDir("/etc/tarvo-gateway/");
  loader.AddSearchDir("/etc//tarvo-gateway/./");
  loader.AddSearchDir("/etc/x/../tarvo-gateway");
  // The root is the one directory whose slash must stay; dropping it would leave an empty path.
  loader.AddSearchDir("/");
  EXPECT_THAT(loader.search_dirs(), ::testing::ElementsAre("/etc/tarvo-gateway", "/"));
}

TEST_F(LoaderTest, ReadLowersKeysAndKeepsTheLastGoodFileLayer) {
  WriteFile(dir_.File("mqttConfig.yaml"), "Outer:\n  Inner: 1\nList:\n  - Key: v\n");
  ASSERT_TRUE(loader_.Read().ok());
  EXPECT_EQ(Sorted(loader_.AllSettings()), Sorted(Map{{"outer", Map{{"inner", 1}}}, {"list", List{Map{{"key", "v"}}}}}));

  WriteFile(dir_.File("mqttConfig.yaml"), "a: [\n");
  absl::Status broken = loader_.Read();
  EXPECT_THAT(std::string(broken.message()), ::testing::StartsWith("While parsing config: "));
  EXPECT_THAT(loader_.Get("outer.inner"), Optional(Value(1)));

  // An empty file is a good read of no settings, unlike the broken one before: it replaces the
  // layer, and outer.inner goes away.
  WriteFile(dir_.File("mqttConfig.yaml"), "");
  ASSERT_TRUE(loader_.Read().ok());
  EXPECT_TRUE(loader_.AllSettings().empty());
}

TEST_F(LoaderTest, ReadRejectsRepeatedKeys) {
  absl::Status status = loader_.ReadText("a: 1\nb: 2\na: 3\n");
  EXPECT_THAT(std::string(status.message()), ::testing::StartsWith("While parsing config: yaml: unmarshal errors:\n  line 3"));
}

TEST_F(LoaderTest, ReadRejectsControlCharactersNamingTheLine) {
  // The explicit length keeps the text from ending at the NUL: 5 bytes for the first line and 11
  // for the second, 4 before the NUL and 6 after it.
  absl::Status status = loader_.ReadText(std::string("a: 1\nb: a\0bcdef\n", 16));
  EXPECT_EQ(status.message(), "While parsing config: yaml: line 2: control characters are not allowed");
}

TEST_F(LoaderTest, IntegersBeyond64BitsKeepTheirDigits) {
  const std::string path = dir_.File("mqttConfig.yaml");
  // The signed 64-bit maximum is 9223372036854775807. The first number is above it but below 2^64;
  // the second fits neither a signed nor an unsigned 64-bit integer.
  WriteFile(path, "gatewayuid: 12345678901234567890\nfoo: -99999999999999999999999\n");
  ASSERT_TRUE(loader_.Read().ok());
  absl::StatusOr<MQTTConfig> config = loader_.Decode();
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_EQ(config->GatewayUID, "12345678901234567890");
  loader_.Set("plant", "p");
  ASSERT_TRUE(loader_.Write().ok());
  EXPECT_EQ(ReadFile(path), "foo: -99999999999999999999999\ngatewayuid: 12345678901234567890\nplant: p\n");
}

// A flat key holding a dotted path is written back nested, one mapping per
// dot, and the YAML reader takes 498 levels of collections at most. So a
// file nested deeper, dots counted, fails the read with the file left as
// it was, instead of being completed into a file that the next start
// cannot read (and a key of some 30,000 dots overflowed the stack).
TEST_F(LoaderTest, SettingsNestedBeyondWhatReadsBackFailTheRead) {
  const std::string path = dir_.File("mqttConfig.yaml");
  // Builds a one-entry file whose key has the given number of dots: 2 gives the key a.a.b. The
  // explicit ? form is needed because YAML limits an implicit key to 1024 characters, and 30000
  // dots make 60001.
  const auto dotted = [](int dots) {
    std::string key;
    for (int i = 0; i < dots; ++i) key += "a.";
    return "? \"" + key + "b\"\n: 1\n";
  };
  WriteFile(path, dotted(497));  // the top-level mapping and 497 below it
  ASSERT_TRUE(loader_.Read().ok());
  loader_.Set("plant", "p");
  ASSERT_TRUE(loader_.Write().ok());
  // What was one flat key is now 498 levels of real mappings, the most the reader takes.
  EXPECT_TRUE(loader_.Read().ok());

  for (int dots : {498, 30000}) {
    EXPECT_EQ(Loader().ReadText(dotted(dots)).message(),
              "While parsing config: settings nested more than 498 levels deep (a dot in a key counts as one)");
  }
}

TEST_F(LoaderTest, SafeWriteCreatesTheFileOwnerOnlyAndNeverReplacesOne) {
  // With no mask, the 0600 seen below is the loader's own choice. The mask belongs to the whole
  // process, so it is put back afterwards.
  const mode_t old_mask = ::umask(0);
  loader_.SetDefault("b", true);
  loader_.SetDefault("a", "x");
  ASSERT_TRUE(loader_.SafeWrite().ok());
  const std::string path = dir_.File("mqttConfig.yaml");
  EXPECT_EQ(ReadFile(path), "a: x\nb: true\n");
  EXPECT_EQ(Mode(path), 0600);

  absl::Status again = loader_.SafeWrite();
  EXPECT_EQ(again.message(), "Config File \"" + path + "\" Already Exists");
  ::umask(old_mask);

  Loader missing;
  missing.SetName("mqttConfig");
  missing.SetType("yaml");
  missing.AddSearchDir(dir_.File("absent"));
  EXPECT_EQ(missing.SafeWrite().message(),
            "open " + dir_.File("absent") + "/mqttConfig.yaml: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("absent")));
}

TEST_F(LoaderTest, WriteReplacesTheFileAndKeepsPermissions) {
  const mode_t old_mask = ::umask(0);
  const std::string path = dir_.File("mqttConfig.yaml");
  // The old text is longer than the new, so bytes left over from it would show in the comparison.
  WriteFile(path, "# a long comment that must go away\nkeep: 1\n");
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(loader_.Read().ok());
  loader_.Set("added", "v");
  ASSERT_TRUE(loader_.Write().ok());
  EXPECT_EQ(ReadFile(path), "added: v\nkeep: 1\n");
  EXPECT_EQ(Mode(path), 0640);

  // A file that vanished is created again, owner-only.
  ::unlink(path.c_str());
  // The path is still remembered, so no search runs that would fail to find the file, and the
  // settings are still in memory.
  ASSERT_TRUE(loader_.Write().ok());
  EXPECT_EQ(Mode(path), 0600);
  ::umask(old_mask);

  // Without a file to write to, the search's error.
  Loader nothing;
  nothing.SetName("mqttConfig");
  nothing.AddSearchDir(dir_.File("absent"));
  EXPECT_TRUE(IsConfigFileNotFound(nothing.Write()));
}

TEST_F(LoaderTest, WriteUsesTheFormatTheExtensionNames) {
  WriteFile(dir_.File("mqttConfig.json"), "{\"b\": [1, 2], \"a\": {\"c\": \"x\"}}");
  ASSERT_TRUE(loader_.Read().ok());
  ASSERT_TRUE(loader_.Write().ok());
  EXPECT_EQ(ReadFile(dir_.File("mqttConfig.json")), "{\n  \"a\": {\n    \"c\": \"x\"\n  },\n  \"b\": [\n    1,\n    2\n  ]\n}");

  // The INI file is written as INI (config/file_formats_test.cc has them
  // all); a bare name is written in the format of the type, and a type
  // without a writer fails the write and leaves the file as it was.
  ::unlink(dir_.File("mqttConfig.json").c_str());
  WriteFile(dir_.File("mqttConfig.ini"), "a: 1\n");
  // Forgets the JSON path. The JSON file had to go first, because json is tried before ini and
  // would be found again.
  loader_.SetName("mqttConfig");
  ASSERT_TRUE(loader_.Read().ok());
  ASSERT_TRUE(loader_.Write().ok());
  EXPECT_EQ(ReadFile(dir_.File("mqttConfig.ini")), "a = 1\n");

  ::unlink(dir_.File("mqttConfig.ini").c_str());
  WriteFile(dir_.File("mqttConfig"), "a: 1\n");
  loader_.SetName("mqttConfig");
  loader_.SetType("cfg");
  // Reading treats the bare name as YAML even under this type, so only the write fails, on
  // encoding, before the file is replaced.
  ASSERT_TRUE(loader_.Read().ok());
  EXPECT_EQ(loader_.Write().message(), "While marshaling config: Unsupported Config Type \"cfg\"");
  EXPECT_EQ(ReadFile(dir_.File("mqttConfig")), "a: 1\n");
}

TEST_F(LoaderTest, DecodeSeesAllLayers) {
  File("qos: \"2\"\nbroker:\n  mqtt_host: file\n");
  // broker is split over two layers; decoding has to see both children under one mapping.
  loader_.SetDefault("BROKER.MQTT_PORT", "8883");
  loader_.Set("grpc_urls", List{"a:1"});
  absl::StatusOr<MQTTConfig> config = loader_.Decode();
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_EQ(config->QoS, 2);
  EXPECT_EQ(config->Broker.MQTT_HOST, "file");
  EXPECT_EQ(config->Broker.MQTT_PORT, "8883");
  EXPECT_THAT(config->GrpcUrls, ::testing::ElementsAre("a:1"));
}

}  // namespace
}  // namespace gateway::config
