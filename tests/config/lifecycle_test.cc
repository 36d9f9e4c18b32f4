// Start-up of the daemon against configuration files in temp dirs: creation,
// completion, migration of legacy keys and every fatal path of the load.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/utils/logger/quote.h"
#include "tests/testing/testing.h"

namespace gateway {
namespace {

using ::gateway::testing::ReadFile;
using ::gateway::testing::SourcePath;
using ::gateway::testing::Subprocess;
using ::gateway::testing::TempDir;
using ::gateway::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kDaemon[] = GATEWAY_DAEMON_PATH;

struct Outcome {
  int status;
  std::string stderr_text;
};

// `msg=...` of a log line at `level`, as the configuration logger writes it.
std::string Line(const std::string& level, const std::string& message) {
  return "level=" + level + " msg=" + logger::QuoteGo(message) + "\n";
}

std::string Fatal(const std::string& message) { return Line("fatal", message); }
std::string Info(const std::string& message) { return Line("info", message); }

// Whether `line` comes from the configuration logger, whose times are in
// the RFC 3339 layout (time="2026-01-02T15:04:05Z").
bool IsConfigLine(const std::string& line) {
  return line.size() > 17 && line.compare(0, 6, "time=\"") == 0 && std::isdigit(line[6]) && line[10] == '-' &&
         line[16] == 'T';
}

// The lines of the configuration logger, in order, without their times.
std::string Messages(const std::string& stderr_text) {
  std::string out;
  for (const std::string& line : std::vector<std::string>(absl::StrSplit(stderr_text, '\n'))) {
    if (!IsConfigLine(line)) continue;
    const size_t level = line.find("level=");
    out += (level == std::string::npos ? line : line.substr(level)) + "\n";
  }
  return out;
}

// Whether the daemon got past loading its configuration: a line of another
// logger follows.
bool PastConfiguration(const std::string& stderr_text) {
  for (const std::string& line : std::vector<std::string>(absl::StrSplit(stderr_text, '\n'))) {
    if (!line.empty() && !IsConfigLine(line)) return true;
  }
  return false;
}

std::string AllDefaults() { return ReadFile(SourcePath("config/testdata/yaml/all_defaults.yaml")); }

// All defaults with one line replaced.
std::string DefaultsWith(const std::string& from, const std::string& to) {
  return absl::StrReplaceAll(AllDefaults(), {{from, to}});
}

const char kComplete[] =
    "# Gateway settings\n"
    "alarmtopic: \"tarvo/alarms\"   # quoted on purpose\n"
    "broker:\n"
    "  mqtt_host: broker.example\n"
    "  mqtt_password: ''\n"
    "  mqtt_port: 8883\n"
    "  mqtt_protocol: mqtts\n"
    "  mqtt_user: ostrelin\n"
    "datatopic: tarvo/data\n"
    "debugmode: false\n"
    "gatewayuid: GW-1\n"
    "grpc_urls: [\"localhost:50100\"]\n"
    "includemongoid: false\n"
    "includepath: true\n"
    "includetimestamp: true\n"
    "pullrate: \"*/5 * * * * *\"\n";

class ConfigLifecycleTest : public ::testing::Test {
 protected:
  std::string ConfigPath() const { return dir_.File("mqttConfig.yaml"); }

  // Runs the daemon until it ends or gets past loading its configuration
  // (then it is stopped: the rest of start-up is not this test's concern).
  Outcome Run(std::vector<std::string> argv, std::map<std::string, std::string> env) {
    env.emplace("TARVO_GATEWAY_CONFIG_DIR", dir_.path());
    env["TARVO_GATEWAY_LOG_DIR"] = log_dir_.path();
    env["SENTRY_DSN"] = "";
    Subprocess daemon(argv, env);
    ::gateway::testing::Eventually([&] { return !daemon.Running() || PastConfiguration(daemon.Stderr()); },
                                   absl::Seconds(20));
    if (daemon.Running()) daemon.Stop();
    const int status = daemon.Wait(absl::Seconds(10));
    return {status, daemon.Stderr()};
  }

  Outcome Start(std::map<std::string, std::string> env = {}) {
    return Run({kDaemon}, std::move(env));
  }

  // A start that fails while loading the configuration.
  void ExpectFailure(const Outcome& outcome) {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_FALSE(PastConfiguration(outcome.stderr_text)) << outcome.stderr_text;
  }

  TempDir dir_;
  TempDir log_dir_;
};

TEST_F(ConfigLifecycleTest, FirstStartCreatesTheDefaultFileOwnerOnly) {
  Outcome first = Start();
  EXPECT_EQ(Messages(first.stderr_text), Info("Created Config"));
  EXPECT_EQ(ReadFile(ConfigPath()), AllDefaults());
  struct stat st;
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  Outcome second = Start();
  EXPECT_EQ(Messages(second.stderr_text), Info("Config already exists"));
  EXPECT_EQ(ReadFile(ConfigPath()), AllDefaults());
}

TEST_F(ConfigLifecycleTest, EnvironmentCountsOnlyInTheStartThatCreatesTheFile) {
  Outcome first = Start({{"BROKER.MQTT_HOST", "env-host"}, {"PULLRATE", "0 * * * * *"}, {"DEBUGMODE", "true"}});
  std::string want = DefaultsWith("mqtt_host: localhost", "mqtt_host: env-host");
  want = absl::StrReplaceAll(want, {{"pullrate: '*/5 * * * * *'", "pullrate: 0 * * * * *"},
                                    {"debugmode: false", "debugmode: \"true\""}});
  EXPECT_EQ(ReadFile(ConfigPath()), want);

  Outcome second = Start({{"BROKER.MQTT_HOST", "other"}, {"PULLRATE", "1 * * * * *"}, {"GATEWAYUID", "x"}});
  EXPECT_EQ(ReadFile(ConfigPath()), want);
}

TEST_F(ConfigLifecycleTest, FirstStartWithAddressesInTheEnvironment) {
  // Set in the environment, the addresses count as present and never reach
  // the file.
  Outcome start = Start({{"GRPC_URLS", "a:1"}});
  EXPECT_EQ(ReadFile(ConfigPath()), DefaultsWith("grpc_urls:\n    - localhost:50100\n", ""));
}

TEST_F(ConfigLifecycleTest, FirstStartWithALegacyKeyInTheEnvironment) {
  Outcome start = Start({{"URL_GRPC", "a:1"}});
  ExpectFailure(start);
  EXPECT_EQ(Messages(start.stderr_text),
            Info("Created Config") +
                Fatal("Legacy config key for gRPC URLs is no longer valid. Use 'grpc_urls' instead."));
}

TEST_F(ConfigLifecycleTest, ExistingFiles) {
  const std::string missing_key = absl::StrReplaceAll(kComplete, {{"gatewayuid: GW-1\n", "Foo: 1\n"}});
  const struct {
    const char* name;
    std::string content;
    std::string want_file;  // empty: the file stays as it was
    std::string want_messages;
  } cases[] = {
      {"empty file", "", AllDefaults(), Info("Config already exists")},
      {"complete file", kComplete, "", Info("Config already exists")},
      {"comments and a missing key",
       missing_key,
       "alarmtopic: tarvo/alarms\n"
       "broker:\n"
       "    mqtt_host: broker.example\n"
       "    mqtt_password: \"\"\n"
       "    mqtt_port: 8883\n"
       "    mqtt_protocol: mqtts\n"
       "    mqtt_user: ostrelin\n"
       "datatopic: tarvo/data\n"
       "debugmode: false\n"
       "foo: 1\n"
       "gatewayuid: NOT_INITIALIZED\n"
       "grpc_urls:\n"
       "    - localhost:50100\n"
       "includemongoid: false\n"
       "includepath: true\n"
       "includetimestamp: true\n"
       "pullrate: '*/5 * * * * *'\n",
       Info("Config already exists")},
      {"null values", "datatopic:\nplant: ~\n", AllDefaults(), Info("Config already exists")},
      {"one legacy key",
       "url_grpc: host:1\n",
       DefaultsWith("grpc_urls:\n    - localhost:50100\n", "grpc_urls: host:1\n"),
       Info("Migrated legacy config key 'url_grpc' to 'grpc_urls'") + Info("Config already exists")},
      {"both legacy keys",
       "urls_grpc: b:2\nurl_grpc: a:1\n",
       DefaultsWith("grpc_urls:\n    - localhost:50100\n", "grpc_urls: a:1\n"),
       Info("Migrated legacy config key 'url_grpc' to 'grpc_urls'") +
           Info("Migrated legacy config key 'urls_grpc' to 'grpc_urls'") + Info("Config already exists")},
      {"legacy key beside the current one",
       "grpc_urls:\n- c:3\nurls_grpc: b:2\n",
       DefaultsWith("localhost:50100", "c:3"),
       Info("Migrated legacy config key 'urls_grpc' to 'grpc_urls'") + Info("Config already exists")},
      {"boolean word rewritten by a migration",
       "debugmode: yes\nurl_grpc: host:1\n",
       DefaultsWith("grpc_urls:\n    - localhost:50100\n", "grpc_urls: host:1\n")
           .replace(AllDefaults().find("debugmode: false"), 16, "debugmode: true"),
       Info("Migrated legacy config key 'url_grpc' to 'grpc_urls'") + Info("Config already exists")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(ConfigPath(), c.content);
    Outcome start = Start();
      EXPECT_EQ(Messages(start.stderr_text), c.want_messages);
    EXPECT_EQ(ReadFile(ConfigPath()), c.want_file.empty() ? c.content : c.want_file);
  }
}

TEST_F(ConfigLifecycleTest, FailedStartsLeaveTheFileAsItWas) {
  const std::string bool_word = absl::StrReplaceAll(kComplete, {{"debugmode: false", "debugmode: yes"}});
  const std::string wrong_fields = absl::StrReplaceAll(
      kComplete, {{"debugmode: false", "debugmode: [a]"}, {"includepath: true", "includepath: maybe"}}) +
      "qos: two\nbroker_url: {x: 1}\n";
  const struct {
    const char* name;
    std::string content;
    std::string want_messages;  // the whole output, or with `prefix_only` its start
    bool prefix_only = false;
  } cases[] = {
      {"upper-case legacy key",
       kComplete + std::string("URL_GRPC: x\n"),
       Info("Config already exists") +
           Fatal("Legacy config key for gRPC URLs is no longer valid. Use 'grpc_urls' instead.")},
      {"boolean word without a migration",
       bool_word,
       Info("Config already exists") +
           Fatal("Error unmarshaling config: 1 error(s) decoding:\n\n"
                 "* cannot parse 'DebugMode' as bool: parsing \"yes\": invalid syntax")},
      {"several wrong fields",
       wrong_fields,
       Info("Config already exists") +
           Fatal("Error unmarshaling config: 4 error(s) decoding:\n\n"
                 "* 'DebugMode' expected type 'bool', got unconvertible type 'slice', value: '[a]'\n"
                 "* 'broker_url' expected type 'string', got unconvertible type 'map', value: 'map[x:1]'\n"
                 "* cannot parse 'IncludePath' as bool: parsing \"maybe\": invalid syntax\n"
                 "* cannot parse 'qos' as int: parsing \"two\": invalid syntax")},
      {"repeated key",
       "datatopic: a\npullrate: b\ndatatopic: c\n",
       Fatal("Error reading config file: While parsing config: yaml: unmarshal errors:\n"
             "  line 3: mapping key \"datatopic\" already defined at line 1")},
      {"syntax error",
       "broker: [a\n",
       "level=fatal msg=\"Error parsing config for migration: ",
       true},
      {"top level not a mapping",
       "- a\n- b\n",
       "level=fatal msg=\"Error parsing config for migration: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(ConfigPath(), c.content);
    Outcome start = Start();
    ExpectFailure(start);
    const std::string messages = Messages(start.stderr_text);
    if (c.prefix_only) {
      EXPECT_THAT(messages, ::testing::StartsWith(c.want_messages));
      EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
    } else {
      EXPECT_EQ(messages, c.want_messages);
    }
    EXPECT_EQ(ReadFile(ConfigPath()), c.content);
  }
}

TEST_F(ConfigLifecycleTest, UnreadableFileIsFatal) {
  std::filesystem::create_directory(ConfigPath());  // a directory cannot be read as the file
  Outcome start = Start();
  ExpectFailure(start);
  EXPECT_EQ(Messages(start.stderr_text),
            Fatal("Error reading config for migration: read " + ConfigPath() + ": is a directory"));
}

TEST_F(ConfigLifecycleTest, NoDirectory) {
  const std::string absent = dir_.File("absent");  // the directory may be given without a trailing '/'
  Outcome start = Start({{"TARVO_GATEWAY_CONFIG_DIR", absent}});
  ExpectFailure(start);
  EXPECT_EQ(Messages(start.stderr_text),
            Fatal("Error creating config: open " + absent + "/mqttConfig.yaml: no such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST_F(ConfigLifecycleTest, UnwritableFileWithAMissingKey) {
  const std::string content = absl::StrReplaceAll(kComplete, {{"gatewayuid: GW-1\n", ""}});
  WriteFile(ConfigPath(), content);
  std::vector<std::string> argv;
  std::string reason;
  if (::geteuid() != 0) {
    ::chmod(ConfigPath().c_str(), 0444);
    argv = {kDaemon};
    reason = "permission denied";
  } else {
    // Root ignores permissions: make the file a read-only bind mount in a
    // mount namespace of the daemon's own.
    const std::string mount = "mount --bind '" + ConfigPath() + "' '" + ConfigPath() +
                              "' && mount -o remount,bind,ro '" + ConfigPath() + "'";
    Subprocess probe({"/usr/bin/unshare", "-m", "/bin/sh", "-c", mount});
    if (probe.Wait(absl::Seconds(10)) != 0) GTEST_SKIP() << "no mount namespace: " << probe.Stderr();
    argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", mount + " && exec '" + kDaemon + "'"};
    reason = "read-only file system";
  }
  Outcome start = Run(argv, {});
  ExpectFailure(start);
  EXPECT_EQ(Messages(start.stderr_text),
            Info("Config already exists") + Fatal("Error saving config: open " + ConfigPath() + ": " + reason));
  EXPECT_EQ(ReadFile(ConfigPath()), content);
}

TEST_F(ConfigLifecycleTest, AJsonNamedFileComesFirstInTheSearch) {
  WriteFile(ConfigPath(), kComplete);
  WriteFile(dir_.File("mqttConfig.json"), "{\"gatewayuid\": \"from-json\"}");
  Outcome start = Start();
  EXPECT_EQ(ReadFile(ConfigPath()), kComplete);
  const std::string json = ReadFile(dir_.File("mqttConfig.json"));
  EXPECT_THAT(json, HasSubstr("\"gatewayuid\": \"from-json\""));
  EXPECT_THAT(json, HasSubstr("\"grpc_urls\": ["));
}

}  // namespace
}  // namespace gateway
