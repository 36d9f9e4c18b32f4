// Start-up of the daemon against configuration files in temp dirs: creation,
// completion, migration of legacy keys and every fatal path of the load.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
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

// The build has to define the macro. The shell scripts below put this path between single quotes,
// so it must not contain one itself.
constexpr char kDaemon[] = GATEWAY_DAEMON_PATH;

// What one run left behind. The status is that of the process started, which is a shell where a
// test wraps the daemon in a script; the scripts use exit codes 98 and 99 for a setup that failed.
struct Outcome {
  int status;
  std::string stderr_text;
};

// `msg=...` of a log line at `level`, as the configuration logger writes it.
std::string Line(const std::string& level, const std::string& message) {
  // The message goes through the logger's own quoting, so the tests write expected messages
  // unescaped, with real newlines and quotes.
  return "level=" + level + " msg=" + logger::QuoteGo(message) + "\n";
}

std::string Fatal(const std::string& message) { return Line("fatal", message); }
std::string Info(const std::string& message) { return Line("info", message); }

// The decoding error of a `broker` that is not a mapping.
std::string NotAMap(const std::string& kind) {
  // `kind` is the word the decoder uses for what it found: "string", "slice", "int", or "invalid"
  // for a null.
  return Fatal("Error unmarshaling config: 1 error(s) decoding:\n\n* 'Broker' expected a map, got '" + kind + "'");
}

// Whether `line` comes from the configuration logger, whose times are in
// the RFC 3339 layout (time="2026-01-02T15:04:05Z").
bool IsConfigLine(const std::string& line) {
  // The prefix takes positions 0 to 5, so the year fills 6 to 9, the first dash is at 10 and the T
  // at 16. A time with a space between date and clock fails at 16 and counts as another logger's.
  // The length check comes first because it guards the indexing.
  return line.size() > 17 && line.compare(0, 6, "time=\"") == 0 && std::isdigit(line[6]) && line[10] == '-' &&
         line[16] == 'T';
}

// The lines of the configuration logger, in order, without their times.
std::string Messages(const std::string& stderr_text) {
  // Reduces the log to something that can be compared exactly: other loggers' lines are skipped,
  // and the text before `level=` is cut because the time differs from run to run.
  std::string out;
  for (const std::string& line : std::vector<std::string>(absl::StrSplit(stderr_text, '\n'))) {
    if (!IsConfigLine(line)) continue;
    // The first match is the field itself, as it stands before the message. A line without one is
    // kept whole, so that it shows up as a difference instead of disappearing.
    const size_t level = line.find("level=");
    out += (level == std::string::npos ? line : line.substr(level)) + "\n";
  }
  return out;
}

// Whether the daemon got past loading its configuration: a line of another
// logger follows.
bool PastConfiguration(const std::string& stderr_text) {
  for (const std::string& line : std::vector<std::string>(absl::StrSplit(stderr_text, '\n'))) {
    // Splitting text that ends in a newline gives an empty last piece, which must not count as a
    // line of another logger.
    if (!line.empty() && !IsConfigLine(line)) return true;
  }
  return false;
}

// The expected text comes from the source tree's test data, and the tests compare it with the
// daemon's file byte for byte, so layout, quoting and key order count as well as values.
std::string AllDefaults() { return ReadFile(SourcePath("config/testdata/yaml/all_defaults.yaml")); }

// All defaults with one line replaced.
std::string DefaultsWith(const std::string& from, const std::string& to) {
  // `from` has to match the file's text exactly, including its four-space indents and quotes. If
  // it does not occur, no error is raised and the plain defaults come back.
  return absl::StrReplaceAll(AllDefaults(), {{from, to}});
}

// Holds the keys the daemon would otherwise add, so a start has no reason to rewrite it. The
// comments, the two-space indents and the mixed quoting would not survive a rewrite, which makes
// even a rewrite with equal values visible. Tests that need the daemon to write take the
// gatewayuid line out.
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

// Gives a test its own configuration and log directories and runs the daemon against them.
// GoogleTest builds a new fixture for each test, but the cases looped over inside one test share
// the directories, so a case has to overwrite or remove what the one before it left.
class ConfigLifecycleTest : public ::testing::Test {
 protected:
  std::string ConfigPath() const { return dir_.File("mqttConfig.yaml"); }

  // Runs the daemon until it ends or gets past loading its configuration
  // (then it is stopped: the rest of start-up is not this test's concern).
  Outcome Run(std::vector<std::string> argv, std::map<std::string, std::string> env) {
    // emplace keeps a directory the caller has already set, which NoDirectory relies on; the
    // assignments below override the caller's value instead.
    env.emplace("TARVO_GATEWAY_CONFIG_DIR", dir_.path());
    // A separate directory keeps log files away from where the daemon searches for its
    // configuration.
    env["TARVO_GATEWAY_LOG_DIR"] = log_dir_.path();
    env["SENTRY_DSN"] = "";
    Subprocess daemon(argv, env);
    ::gateway::testing::Eventually([&] { return !daemon.Running() || PastConfiguration(daemon.Stderr()); },
                                   absl::Seconds(20));
    // Still running means either that the configuration was loaded or that 20 seconds went by
    // without a sign of it.
    if (daemon.Running()) daemon.Stop();
    // For a daemon that had to be stopped, this status says nothing about the configuration. Tests
    // of a start that succeeds therefore check messages and files, and ExpectFailure is for those
    // that end by themselves.
    const int status = daemon.Wait(absl::Seconds(10));
    return {status, daemon.Stderr()};
  }

  Outcome Start(std::map<std::string, std::string> env = {}) {
    return Run({kDaemon}, std::move(env));
  }

  // A start that fails while loading the configuration.
  void ExpectFailure(const Outcome& outcome) {
    // Both checks are needed: a failure later in start-up could also end with status 1, but by
    // then another logger would have written a line.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_FALSE(PastConfiguration(outcome.stderr_text)) << outcome.stderr_text;
  }

  TempDir dir_;
  TempDir log_dir_;
};

TEST_F(ConfigLifecycleTest, FirstStartCreatesTheDefaultFileOwnerOnly) {
  Outcome first = Start();
  // Comparing the complete list of messages also rules out any warning or fatal line beside the
  // expected one.
  EXPECT_EQ(Messages(first.stderr_text), Info("Created Config"));
  EXPECT_EQ(ReadFile(ConfigPath()), AllDefaults());
  struct stat st;
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  Outcome second = Start();
  // The file made by the first start has to be accepted as complete by the second, or it would be
  // rewritten on later starts too.
  EXPECT_EQ(Messages(second.stderr_text), Info("Config already exists"));
  EXPECT_EQ(ReadFile(ConfigPath()), AllDefaults());
}

TEST_F(ConfigLifecycleTest, EnvironmentCountsOnlyInTheStartThatCreatesTheFile) {
  // Names in the environment are upper case, with a dot for nesting: BROKER.MQTT_HOST ends up as
  // mqtt_host under broker.
  Outcome first = Start({{"BROKER.MQTT_HOST", "env-host"}, {"PULLRATE", "0 * * * * *"}, {"DEBUGMODE", "true"}});
  std::string want = DefaultsWith("mqtt_host: localhost", "mqtt_host: env-host");
  // The quoting follows from YAML. The default pull rate starts with `*`, which would mean an
  // alias if left bare, while one starting with 0 needs no quotes. Values from the environment are
  // texts, so "true" is quoted to keep it from being read back as a boolean.
  want = absl::StrReplaceAll(want, {{"pullrate: '*/5 * * * * *'", "pullrate: 0 * * * * *"},
                                    {"debugmode: false", "debugmode: \"true\""}});
  EXPECT_EQ(ReadFile(ConfigPath()), want);

  // These values differ from the first ones, and GATEWAYUID was not set before, so a second start
  // that let the environment into the file would change it in a visible way.
  Outcome second = Start({{"BROKER.MQTT_HOST", "other"}, {"PULLRATE", "1 * * * * *"}, {"GATEWAYUID", "x"}});
  EXPECT_EQ(ReadFile(ConfigPath()), want);
}

TEST_F(ConfigLifecycleTest, FirstStartWithAddressesInTheEnvironment) {
  // Set in the environment, the addresses count as present and never reach
  // the file.
  Outcome start = Start({{"GRPC_URLS", "a:1"}});
  // The key and its one list item are taken out together; the other defaults are still written.
  EXPECT_EQ(ReadFile(ConfigPath()), DefaultsWith("grpc_urls:\n    - localhost:50100\n", ""));
}

TEST_F(ConfigLifecycleTest, FirstStartWithALegacyKeyInTheEnvironment) {
  Outcome start = Start({{"URL_GRPC", "a:1"}});
  ExpectFailure(start);
  // The order shows that the file is created before the legacy key is noticed. A key in the
  // environment is not migrated, it ends the start.
  EXPECT_EQ(Messages(start.stderr_text),
            Info("Created Config") +
                Fatal("Legacy config key for gRPC URLs is no longer valid. Use 'grpc_urls' instead."));
}

// Starts on a file that is already there and acceptable. A file that lacks nothing keeps its
// bytes. Otherwise the whole file is written anew: keys in lower case and sorted, four-space
// indents, comments gone, missing keys filled with their defaults and unknown keys kept.
TEST_F(ConfigLifecycleTest, ExistingFiles) {
  // Takes out a required key and puts in an unknown one. `Foo` has to come back as `foo`, sorted
  // between debugmode and gatewayuid, and gatewayuid has to return with its default value.
  const std::string missing_key = absl::StrReplaceAll(kComplete, {{"gatewayuid: GW-1\n", "Foo: 1\n"}});
  // Null entries count as missing: datatopic gets its default and the unknown plant goes away.
  // Integers too large for 64 bits keep all their digits. In the last case the replacement covers
  // the 16 characters of "debugmode: false"; the offset is looked up in the plain defaults and
  // still fits the changed text because debugmode stands before grpc_urls, the part that was
  // changed.
  const struct {
    const char* name;
    std::string content;
    std::string want_file;  // empty: the file stays as it was
    // Migration is logged before "Config already exists". With both legacy keys, url_grpc is
    // handled first wherever it stands in the file, and its a:1 wins over b:2. A grpc_urls that is
    // already set keeps its value c:3, although the migration message still appears.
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
      // The TLS files and the status topic are kept where the file has them
      // and never added where it has not.
      {"extension keys",
       "status_topic: tarvo/status/GW-1\nbroker:\n  mqtt_key_file: /etc/gw.key\n  mqtt_cert_file: /etc/gw.pem\n"
       "  mqtt_ca_file: /etc/ca.pem\n",
       absl::StrReplaceAll(AllDefaults(),
                           {{"broker:\n    mqtt_host: localhost\n",
                             "broker:\n    mqtt_ca_file: /etc/ca.pem\n    mqtt_cert_file: /etc/gw.pem\n"
                             "    mqtt_host: localhost\n    mqtt_key_file: /etc/gw.key\n"},
                            {"pullrate: '*/5 * * * * *'\n",
                             "pullrate: '*/5 * * * * *'\nstatus_topic: tarvo/status/GW-1\n"}}),
       Info("Config already exists")},
      {"integers beyond 64 bits",
       "gatewayuid: 12345678901234567890\nfoo: -99999999999999999999999\n",
       DefaultsWith("gatewayuid: NOT_INITIALIZED\n",
                    "foo: -99999999999999999999999\ngatewayuid: 12345678901234567890\n"),
       Info("Config already exists")},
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
    // Replaces what the case before left, so the cases do not depend on each other's results.
    WriteFile(ConfigPath(), c.content);
    Outcome start = Start();
      EXPECT_EQ(Messages(start.stderr_text), c.want_messages);
    // Because an empty want_file stands for "unchanged", the table cannot express a file that
    // should end up empty.
    EXPECT_EQ(ReadFile(ConfigPath()), c.want_file.empty() ? c.content : c.want_file);
  }
}

// Content the daemon must refuse. Parse errors are logged without "Config already exists", while
// errors in decoding the values come after it. In both the file has to keep its bytes.
TEST_F(ConfigLifecycleTest, FailedStartsLeaveTheFileAsItWas) {
  // `yes` is refused when it is read as it stands; ExistingFiles has the opposite case, where a
  // migration first rewrites it as true.
  const std::string bool_word = absl::StrReplaceAll(kComplete, {{"debugmode: false", "debugmode: yes"}});
  // Four fields are wrong at once, to show that they are reported together. The entries are in
  // byte order: those that begin with a quote come before "cannot parse", and 'DebugMode' comes
  // before 'broker_url' because capitals sort first.
  const std::string wrong_fields = absl::StrReplaceAll(
      kComplete, {{"debugmode: false", "debugmode: [a]"}, {"includepath: true", "includepath: maybe"}}) +
      "qos: two\nbroker_url: {x: 1}\n";
  // A null broker is an error here, unlike the null datatopic in ExistingFiles, which gets its
  // default. In the complete file, the new old_broker line takes over the indented settings, so
  // the text after broker is its whole value. The NUL is added as a single character because a
  // std::string made from a literal would end at it.
  const struct {
    const char* name;
    std::string content;
    std::string want_messages;  // the whole output, or with `prefix_only` its start
    // For errors that go on with the parser's own wording, which the test does not pin down.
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
      // A broker that is not a mapping is not replaced by the default one.
      {"broker as a host name", "broker: mybroker.example.com\n", Info("Config already exists") + NotAMap("string")},
      {"broker as a list", "broker: [a]\n", Info("Config already exists") + NotAMap("slice")},
      {"broker as a number", "broker: 5\n", Info("Config already exists") + NotAMap("int")},
      {"broker as an empty text", "broker: \"\"\n", Info("Config already exists") + NotAMap("string")},
      {"broker as null", "broker: ~\n", Info("Config already exists") + NotAMap("invalid")},
      {"broker as a host name in a complete file",
       absl::StrReplaceAll(kComplete, {{"broker:\n", "broker: mybroker.example.com\nold_broker:\n"}}),
       Info("Config already exists") + NotAMap("string")},
      {"a NUL in a value",
       std::string("datatopic: tarvo/data\ngatewayuid: a") + '\0' + "bcdef\n",
       Fatal("Error parsing config for migration: yaml: line 2: control characters are not allowed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(ConfigPath(), c.content);
    Outcome start = Start();
    ExpectFailure(start);
    const std::string messages = Messages(start.stderr_text);
    if (c.prefix_only) {
      EXPECT_THAT(messages, ::testing::StartsWith(c.want_messages));
      // The prefix alone would accept further messages after it; one newline means one logged
      // line.
      EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
    } else {
      EXPECT_EQ(messages, c.want_messages);
    }
    // Several of these files lack most keys, so this also shows that a refused file is not
    // completed with defaults on the way.
    EXPECT_EQ(ReadFile(ConfigPath()), c.content);
  }
}

// The path exists but is no regular file. It must be reported as unreadable, not treated as
// missing and created.
TEST_F(ConfigLifecycleTest, UnreadableFileIsFatal) {
  const struct {
    const char* name;
    // An ASSERT inside such a function leaves just that function: a failed mkfifo marks the test
    // as failed, yet the loop goes on with the case.
    std::function<void(const std::string&)> make;
    std::string reason;
  } cases[] = {
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "is a directory"},
      // Not waited on: a FIFO without a writer would block the start.
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves a directory at this path, where a FIFO could not be made.
    std::filesystem::remove_all(ConfigPath());
    c.make(ConfigPath());
    Outcome start = Start();
    ExpectFailure(start);
    EXPECT_EQ(Messages(start.stderr_text),
              Fatal("Error reading config for migration: read " + ConfigPath() + ": " + c.reason));
  }
}

TEST_F(ConfigLifecycleTest, NoDirectory) {
  const std::string absent = dir_.File("absent");  // the directory may be given without a trailing '/'
  // Given by the caller, this takes the place of the fixture's directory in Run.
  Outcome start = Start({{"TARVO_GATEWAY_CONFIG_DIR", absent}});
  ExpectFailure(start);
  // The path in the message shows that a '/' was put between directory and file name.
  EXPECT_EQ(Messages(start.stderr_text),
            Fatal("Error creating config: open " + absent + "/mqttConfig.yaml: no such file or directory"));
  // The daemon creates a missing file but not the directory it belongs in.
  EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST_F(ConfigLifecycleTest, UnwritableFileWithAMissingKey) {
  // Without gatewayuid the daemon has to write the file, which is what must fail here; a complete
  // file would load without a write.
  const std::string content = absl::StrReplaceAll(kComplete, {{"gatewayuid: GW-1\n", ""}});
  WriteFile(ConfigPath(), content);
  std::vector<std::string> argv;
  std::string reason;
  // The two branches bring about the same refusal in different ways and so expect different system
  // errors.
  if (::geteuid() != 0) {
    ::chmod(ConfigPath().c_str(), 0444);
    argv = {kDaemon};
    reason = "permission denied";
  } else {
    // Root ignores permissions: make the file a read-only bind mount in a
    // mount namespace of the daemon's own.
    const std::string mount = "mount --bind '" + ConfigPath() + "' '" + ConfigPath() +
                              "' && mount -o remount,bind,ro '" + ConfigPath() + "'";
    // Tries the mounts alone first, so that a system that does not allow them skips the test
    // instead of looking like a failing daemon. The mount goes away with the probe's namespace and
    // has to be made again for the real run.
    Subprocess probe({"/usr/bin/unshare", "-m", "/bin/sh", "-c", mount});
    if (probe.Wait(absl::Seconds(10)) != 0) GTEST_SKIP() << "no mount namespace: " << probe.Stderr();
    // exec puts the daemon in the shell's place, so the status that Run collects, and the stop it
    // may send, belong to the daemon itself.
    argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", mount + " && exec '" + kDaemon + "'"};
    reason = "read-only file system";
  }
  Outcome start = Run(argv, {});
  ExpectFailure(start);
  EXPECT_EQ(Messages(start.stderr_text),
            Info("Config already exists") + Fatal("Error saving config: open " + ConfigPath() + ": " + reason));
  // Read outside the daemon's namespace, where the read-only mount does not exist; this is the
  // underlying file.
  EXPECT_EQ(ReadFile(ConfigPath()), content);
}

// A full disk while the file is rewritten: the start fails with the write
// error, the file stays byte for byte, and no temporary file is left. The
// file fills one page of the tiny file system, so a rewrite in place would
// need a second page too.
TEST_F(ConfigLifecycleTest, FullDiskLeavesTheFileAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  // Serves as the mount point. The small file system covers it inside the namespace, while the
  // test goes on seeing an empty directory.
  const std::string etc = dir_.File("etc");
  std::filesystem::create_directory(etc);
  const std::string path = etc + "/mqttConfig.yaml";
  // Leaves out most keys, so that the daemon has to write in both cases.
  const std::string user =
      "broker:\n  mqtt_host: broker.customer.example\n  mqtt_user: alice\n  mqtt_password: s3cret\n";
  // Sets the size of the file. This line has 3908 bytes and the broker settings 88, which makes
  // 3996, or 4013 with the legacy key: with 4096-byte pages, one page of the two that 8 KiB gives.
  // The fill file takes the other.
  const std::string long_plant = "plant: " + std::string(3900, 'p') + "\n";
  const struct {
    const char* name;
    std::string content;
    // The two cases fail at different writes. Completion runs after "Config already exists" was
    // logged; migration runs before it and announces the migrated key before its write fails.
    std::string want_messages;
  } cases[] = {
      {"completion", user + long_plant,
       Info("Config already exists") +
           Fatal("Error saving config: While marshaling config: write " + path + ": no space left on device")},
      {"migration", user + "url_grpc: host:1\n" + long_plant,
       Info("Migrated legacy config key 'url_grpc' to 'grpc_urls'") +
           Fatal("Error writing migrated config: write " + path + ": no space left on device")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lies on the ordinary file system, so the copies made here outlive the namespace and the
    // small file system in it.
    const TempDir outside;
    WriteFile(outside.File("before.yaml"), c.content);
    // In a mount namespace of its own: an 8 KiB file system at `etc`, the
    // file on it, the rest filled up; then the daemon, then a copy of what
    // is left, out to `outside`.
    const std::string script =
        "mount -t tmpfs -o size=8k,mode=0700 tmpfs '" + etc + "' || exit 99\n"
        "cp '" + outside.File("before.yaml") + "' '" + path + "' || exit 99\n"
        "head -c 65536 /dev/zero > '" + etc + "/fill' 2>/dev/null\n"
        "TARVO_GATEWAY_CONFIG_DIR='" + etc + "' '" + kDaemon + "'\n"
        "status=$?\n"
        "cp '" + path + "' '" + outside.File("after.yaml") + "'\n"
        "ls -A '" + etc + "' > '" + outside.File("names") + "'\n"
        "exit $status\n";
    // The directory set inside the script overrides the one Run puts in the environment. The
    // script saves the daemon's status at once, since the cp and ls after it would replace it.
    // Filling the disk is meant to end in an error, so that line has no exit of its own.
    Outcome start = Run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, {});
    // The script uses 99 for a failed mount or a failed copy before the daemon runs, so it cannot
    // be mistaken for the daemon's 1.
    if (start.status == 99) GTEST_SKIP() << "no tmpfs in a mount namespace: " << start.stderr_text;
    ExpectFailure(start);
    EXPECT_EQ(Messages(start.stderr_text), c.want_messages);
    EXPECT_EQ(ReadFile(outside.File("after.yaml")), c.content);
    // ls sorts the names. A temporary file left by the failed write would be a further line.
    EXPECT_EQ(ReadFile(outside.File("names")), "fill\nmqttConfig.yaml\n");
  }
}

// A configuration file that is a symbolic link is migrated and completed
// through it: the target gets the new content and keeps its mode, and the
// link stays a link.
TEST_F(ConfigLifecycleTest, LinkedFileIsCompletedThroughItsTarget) {
  std::filesystem::create_directory(dir_.File("shared"));
  // The target has another name than the link and lies in another directory, so a file put beside
  // the link by mistake could not pass for the target.
  const std::string target = dir_.File("shared/gateway.yaml");
  // Needs migration and completion, so both kinds of rewrite have to go through the link.
  WriteFile(target, "url_grpc: host:1\n");
  // Differs from the 0600 of a newly created file; otherwise a lost mode would go unnoticed.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // A relative link, which is resolved from the directory the link is in, not from the daemon's
  // working directory.
  ASSERT_EQ(::symlink("shared/gateway.yaml", ConfigPath().c_str()), 0);

  Outcome start = Start();
  EXPECT_EQ(Messages(start.stderr_text),
            Info("Migrated legacy config key 'url_grpc' to 'grpc_urls'") + Info("Config already exists"));
  EXPECT_EQ(ReadFile(target), DefaultsWith("grpc_urls:\n    - localhost:50100\n", "grpc_urls: host:1\n"));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The wider mask takes in the set-id and sticky bits, so none of them may have been added.
  EXPECT_EQ(st.st_mode & 07777, 0640);
  EXPECT_EQ(std::filesystem::read_symlink(ConfigPath()), "shared/gateway.yaml");
  // One entry means that no temporary file stayed beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.File("shared")),
                          std::filesystem::directory_iterator()),
            1);
}

// Symbolic links to the configuration file and directories others may
// write, as root in a mount namespace of the test's own with a file system
// at /mnt (so that every directory from "/" down is root's), uid 65534
// standing for another local user. Only a link that no one else can have
// planted or redirected is followed; otherwise the start ends naming what
// is unsafe, nothing is written, and nothing of the target shows.
TEST_F(ConfigLifecycleTest, LinksAndDirectoriesOthersMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of root and of another user need root";
  // Stands for a private file that a planted link could lead to. The words `secrethash` and
  // `duplicate` are markers, one in each line, that the last checks look for in the log; an error
  // that quotes the file would show one of them.
  const std::string kSecret = "root:$6$secrethash:19000:0:99999:7:::\nroot:duplicate\n";
  // Valid but far from complete, so a start that accepts it has to write. The accepted link is
  // thereby tested for writing as well as for reading.
  const std::string kPartial = "broker_url: tcp://127.0.0.1:1\ngatewayuid: GW-7\n";
  // The refused links differ from the accepted one in who owns or may write a part of the path:
  // the directory, the link, a directory passed on the way, or the target. A sticky directory is
  // refused like any other that others may write. The last two cases have no link and are refused
  // at the write: there a complete file is not needed to be read, but saving or creating one is
  // not allowed.
  const struct {
    const char* name;
    // Has to end in a newline, because the command that starts the daemon is appended directly
    // after it.
    std::string setup;      // shell lines; the configuration directory is /mnt/t/etc
    std::string target;     // the file the link leads to
    std::string content;    // of the target
    // The message names the first part of the path found unsafe, along with the reason.
    std::string fatal;      // empty: the start gets past its configuration
  } cases[] = {
      {"link from a directory another user owns",
       "mkdir -m 0755 /mnt/t/etc && chown 65534:65534 /mnt/t/etc\n"
       "ln -s /mnt/t/secret/shadow /mnt/t/etc/mqttConfig.yaml && chown -h 65534:65534 /mnt/t/etc/mqttConfig.yaml\n",
       "/mnt/t/secret/shadow", kSecret,
       "Error reading config for migration: open /mnt/t/etc/mqttConfig.yaml: symbolic link not followed: "
       "/mnt/t/etc is owned by uid 65534"},
      {"link in a sticky directory",
       "mkdir -m 1777 /mnt/t/etc\nln -s /mnt/t/secret/shadow /mnt/t/etc/mqttConfig.yaml\n",
       "/mnt/t/secret/shadow", kSecret,
       "Error reading config for migration: open /mnt/t/etc/mqttConfig.yaml: symbolic link not followed: "
       "/mnt/t/etc is writable by group or others"},
      {"link another user made",
       "mkdir -m 0750 /mnt/t/etc\n"
       "ln -s /mnt/t/secret/shadow /mnt/t/etc/mqttConfig.yaml && chown -h 65534:65534 /mnt/t/etc/mqttConfig.yaml\n",
       "/mnt/t/secret/shadow", kSecret,
       "Error reading config for migration: open /mnt/t/etc/mqttConfig.yaml: symbolic link not followed: "
       "symbolic link /mnt/t/etc/mqttConfig.yaml is owned by uid 65534"},
      {"link through a directory others may write",
       "mkdir -m 0750 /mnt/t/etc && mkdir -m 0777 /mnt/t/open && ln -s /mnt/t/secret /mnt/t/open/s\n"
       "ln -s /mnt/t/open/s/shadow /mnt/t/etc/mqttConfig.yaml\n",
       "/mnt/t/secret/shadow", kSecret,
       "Error reading config for migration: open /mnt/t/etc/mqttConfig.yaml: symbolic link not followed: "
       "/mnt/t/open is writable by group or others"},
      {"link to a file others may write",
       "mkdir -m 0750 /mnt/t/etc && ln -s ../secret/shadow /mnt/t/etc/mqttConfig.yaml\n"
       "chmod 0666 /mnt/t/secret/shadow\n",
       "/mnt/t/secret/shadow", kSecret,
       "Error reading config for migration: open /mnt/t/etc/mqttConfig.yaml: symbolic link not followed: "
       "/mnt/t/secret/shadow is writable by group or others"},
      {"the operator's own link to a file on a data partition",
       "mkdir -m 0750 /mnt/t/etc && ln -s /mnt/t/secret/shadow /mnt/t/etc/mqttConfig.yaml\n",
       "/mnt/t/secret/shadow", kPartial, ""},
      {"a configuration directory others may write",
       "mkdir -m 0777 /mnt/t/etc && cp /mnt/t/secret/shadow /mnt/t/etc/mqttConfig.yaml\n",
       "/mnt/t/etc/mqttConfig.yaml", kPartial,
       "Error saving config: open /mnt/t/etc/mqttConfig.yaml: not written: /mnt/t/etc is writable by group or "
       "others"},
      {"a first start in a directory another user owns",
       "mkdir -m 0755 /mnt/t/etc && chown 65534:65534 /mnt/t/etc\n", "/mnt/t/etc/mqttConfig.yaml", "",
       "Error creating config: open /mnt/t/etc/mqttConfig.yaml: not written: /mnt/t/etc is owned by uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir outside;
    WriteFile(outside.File("content"), c.content);
    // The mount on /mnt is seen by this script alone and ends with it, which is why the target's
    // content, mode and owner are copied to `outside` before the exit. Code 99 means that the
    // mount is not possible here, 98 that the common files could not be laid out. The daemon's
    // status is saved before cat and stat can replace it.
    const std::string script =
        "mount -t tmpfs -o mode=0755 tmpfs /mnt || exit 99\n"
        "mkdir -m 0755 /mnt/t /mnt/t/secret && cp '" + outside.File("content") + "' /mnt/t/secret/shadow &&\n"
        "chmod 0600 /mnt/t/secret/shadow || exit 98\n" + c.setup +
        "TARVO_GATEWAY_CONFIG_DIR=/mnt/t/etc TARVO_GATEWAY_LOG_DIR='" + log_dir_.path() + "' SENTRY_DSN= '" +
        kDaemon + "'\n"
        "status=$?\n"
        "cat '" + c.target + "' > '" + outside.File("after") + "' 2>/dev/null\n"
        "stat -c '%a %u' '" + c.target + "' > '" + outside.File("stat") + "' 2>/dev/null\n"
        "exit $status\n";
    // Not started through Run, which stops its process as soon as another logger writes. That
    // could end the shell before it has copied the results out.
    Subprocess run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script});
    const int status = run.Wait(absl::Seconds(30));
    if (status == 99) GTEST_SKIP() << "no tmpfs at /mnt in a mount namespace: " << run.Stderr();
    // Without the common files the checks below would say nothing about the daemon, so the test
    // ends here.
    ASSERT_NE(status, 98) << run.Stderr();
    const std::string messages = Messages(run.Stderr());
    if (c.fatal.empty()) {
      // Completed through the link; the target keeps its mode and owner.
      EXPECT_EQ(messages, Info("Config already exists")) << run.Stderr();
      // The user's own value is still there, and the pull rate checked next is a default that was
      // missing: together they show that the target was completed, not replaced by plain defaults.
      EXPECT_THAT(ReadFile(outside.File("after")), HasSubstr("gatewayuid: GW-7\n"));
      EXPECT_THAT(ReadFile(outside.File("after")), HasSubstr("pullrate: '*/5 * * * * *'\n"));
      EXPECT_EQ(ReadFile(outside.File("stat")), "600 0\n");
    } else {
      EXPECT_EQ(status, 1);
      // A file that is read before the write is refused says so first.
      EXPECT_THAT(messages, ::testing::AnyOf(Fatal(c.fatal), Info("Config already exists") + Fatal(c.fatal)))
          << run.Stderr();
      // On the refused first start there is no target, so cat writes nothing and the copy is
      // empty, like the expected content.
      EXPECT_EQ(ReadFile(outside.File("after")), c.content);
      if (!c.content.empty()) {
        // One side has to be a std::string; comparing two character pointers would compare
        // addresses. This case's own setup gives the target mode 0666, so that is the mode that
        // must be unchanged.
        const bool open_target = c.name == std::string("link to a file others may write");
        EXPECT_EQ(ReadFile(outside.File("stat")), open_target ? "666 0\n" : "600 0\n");
      }
    }
    // Checked on the complete error output, not just on the configuration logger's lines.
    EXPECT_THAT(run.Stderr(), Not(HasSubstr("secrethash")));
    EXPECT_THAT(run.Stderr(), Not(HasSubstr("duplicate")));
  }
}

// A file of another owner that the daemon's user may write cannot keep its
// owner when it is replaced: the start says the chown failed and leaves the
// file as it was.
TEST_F(ConfigLifecycleTest, AFileWhoseOwnerCannotBeKeptIsNotReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of root and a run as another user need root";
  // The same number is written out in the setpriv arguments below; the two have to be changed
  // together.
  constexpr uid_t kUser = 65534;
  const TempDir base;
  const std::string etc = base.File("etc");
  // The other user has to be able to pass through this directory to reach `etc`.
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
  // As owner, the other user may create and rename files here, so the directory itself does not
  // stand in the way of a replacement.
  ASSERT_EQ(::chown(etc.c_str(), kUser, kUser), 0);
  const std::string path = etc + "/mqttConfig.yaml";
  // The missing key makes the daemon want to save the file.
  const std::string content = absl::StrReplaceAll(kComplete, {{"gatewayuid: GW-1\n", ""}});
  WriteFile(path, content);
  // Written by root, the file stays root's, and this mode lets the other user write to it. A new
  // file made by that user would belong to 65534, and handing it to root is what an ordinary user
  // may not do.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Logs are sent to `etc` too, a directory this user can write to, so the count of entries at the
  // end covers log files as well.
  Subprocess run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kDaemon},
                 {{"TARVO_GATEWAY_CONFIG_DIR", etc}, {"TARVO_GATEWAY_LOG_DIR", etc}, {"SENTRY_DSN", ""}});
  EXPECT_EQ(run.Wait(absl::Seconds(20)), 1);
  EXPECT_EQ(Messages(run.Stderr()), Info("Config already exists") +
                                        Fatal("Error saving config: chown " + path + ": operation not permitted"))
      << run.Stderr();
  EXPECT_EQ(ReadFile(path), content);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The configuration file is the one entry: the replacement that was begun has been removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(etc), std::filesystem::directory_iterator()), 1);
}

// The YAML file is complete and would stay as it is whichever file was loaded. What proves the
// order is the JSON file, which lacks most keys and gets them.
TEST_F(ConfigLifecycleTest, AJsonNamedFileComesFirstInTheSearch) {
  WriteFile(ConfigPath(), kComplete);
  WriteFile(dir_.File("mqttConfig.json"), "{\"gatewayuid\": \"from-json\"}");
  Outcome start = Start();
  EXPECT_EQ(ReadFile(ConfigPath()), kComplete);
  const std::string json = ReadFile(dir_.File("mqttConfig.json"));
  EXPECT_THAT(json, HasSubstr("\"gatewayuid\": \"from-json\""));
  // The added key is in JSON's own notation, so the file was not rewritten as YAML.
  EXPECT_THAT(json, HasSubstr("\"grpc_urls\": ["));
}

// A file under another extension is completed in the format that its
// extension names, read back in that format, and left alone after that.
TEST_F(ConfigLifecycleTest, ATomlFileIsCompletedAsToml) {
  const std::string path = dir_.File("mqttConfig.toml");
  // A default port is written as a text, "8883", while a number from the file stays a number. The
  // data topic holds `=`, `#` and a non-ASCII letter, which have to come through the rewrite
  // unharmed.
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> want_lines;
  } cases[] = {
      {"empty file", "", {"gatewayuid = \"NOT_INITIALIZED\"", "mqtt_port = \"8883\""}},
      {"a missing key",
       "# Gateway settings\n"
       "alarmtopic = \"tarvo/alarms\"\n"
       "datatopic = \"plant 1: data = #1 \u00fc\"\n"
       "debugmode = true\n"
       "grpc_urls = [\"a:1\", \"b:2\"]\n"
       "[broker]\n"
       "mqtt_host = \"broker.example\"\n"
       "mqtt_port = 8883\n",
       {"datatopic = \"plant 1: data = #1 \u00fc\"", "debugmode = true", "gatewayuid = \"NOT_INITIALIZED\"",
        "[broker]", "mqtt_host = \"broker.example\"", "mqtt_port = 8883", "mqtt_user = \"ostrelin\"", "\"a:1\","}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.content);
    const Outcome start = Start();
    EXPECT_EQ(Messages(start.stderr_text), Info("Config already exists"));
    EXPECT_TRUE(PastConfiguration(start.stderr_text)) << start.stderr_text;
    const std::string completed = ReadFile(path);
    for (const std::string& line : c.want_lines) {
      // Matches whole lines, so a longer line that merely contains the text does not pass. The
      // newline in front also means that a wanted line cannot be the file's first.
      EXPECT_THAT(completed, HasSubstr("\n" + line + "\n")) << completed;
    }
    // With a colon this would be the YAML spelling of the key.
    EXPECT_THAT(completed, Not(HasSubstr("pullrate:")));
    // A file under another extension counts as the existing configuration, so no default YAML file
    // is made beside it.
    EXPECT_FALSE(std::filesystem::exists(ConfigPath()));

    // The second start has to read what the first one wrote; an output it could not parse, or
    // found incomplete, would fail here.
    const Outcome again = Start();
    EXPECT_EQ(Messages(again.stderr_text), Info("Config already exists"));
    EXPECT_TRUE(PastConfiguration(again.stderr_text)) << again.stderr_text;
    EXPECT_EQ(ReadFile(path), completed);
  }
}

TEST_F(ConfigLifecycleTest, FilesOfTheOtherFormatsAreCompletedInTheirOwn) {
  // The values contain characters that matter to their format, such as an escaped `=` in
  // properties or a space and `#` in dotenv, and must come back properly written. The dotenv key
  // is given in upper case and returns in lower case.
  const struct {
    const char* ext;
    std::string content;
    std::vector<std::string> want_lines;
  } cases[] = {
      {"properties", "gatewayuid=GW\\=1\n", {"broker.mqtt_port=8883", "gatewayuid=GW\\=1", "grpc_urls=localhost\\:50100"}},
      {"hcl", "gatewayuid = \"GW 1\"\n", {"broker {", "  mqtt_port = \"8883\"", "gatewayuid = \"GW 1\""}},
      {"dotenv", "GATEWAYUID=\"GW #1\"\n", {"broker.mqtt_port=8883", "gatewayuid=\"GW #1\"", "pullrate=\"*/5 * * * * *\""}},
      {"ini", "gatewayuid = GW: 1\n", {"[broker]", "mqtt_port = 8883", "gatewayuid = GW: 1", "pullrate = */5 * * * * *"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    // Removed again at the end of the case, so that the next start does not find files of two
    // formats.
    const std::string path = dir_.File(std::string("mqttConfig.") + c.ext);
    WriteFile(path, c.content);
    const Outcome start = Start();
    EXPECT_EQ(Messages(start.stderr_text), Info("Config already exists"));
    EXPECT_TRUE(PastConfiguration(start.stderr_text)) << start.stderr_text;
    const std::string completed = ReadFile(path);
    for (const std::string& line : c.want_lines) {
      // The newline put before the text lets a wanted line be the first in the file, as gatewayuid
      // or broker may be.
      EXPECT_THAT("\n" + completed, HasSubstr("\n" + line + "\n")) << completed;
    }
    const Outcome again = Start();
    EXPECT_EQ(Messages(again.stderr_text), Info("Config already exists"));
    EXPECT_EQ(ReadFile(path), completed);
    ::unlink(path.c_str());
  }
}

// Legacy keys are migrated in mqttConfig.yaml only; found in a file of
// another format they end the start, as in a JSON file.
TEST_F(ConfigLifecycleTest, ALegacyKeyInATomlFileEndsTheStart) {
  const std::string path = dir_.File("mqttConfig.toml");
  // The same setting that ExistingFiles sees migrated when it stands in the YAML file.
  const std::string content = "url_grpc = \"host:1\"\n";
  WriteFile(path, content);
  const Outcome start = Start();
  ExpectFailure(start);
  EXPECT_EQ(Messages(start.stderr_text),
            Info("Config already exists") +
                Fatal("Legacy config key for gRPC URLs is no longer valid. Use 'grpc_urls' instead."));
  // The file lacks nearly every key, yet it is neither migrated nor completed before the start
  // ends.
  EXPECT_EQ(ReadFile(path), content);
}

TEST_F(ConfigLifecycleTest, ATomlSyntaxErrorNamesTheLineOnly) {
  // The first line is valid and carries a password; the list left open on the second is the error.
  // A message that quoted the text around it could reveal the first line.
  WriteFile(dir_.File("mqttConfig.toml"), "broker_url = \"mqtt://u:secret@h\"\nqos = [\n");
  const Outcome start = Start();
  ExpectFailure(start);
  const std::string messages = Messages(start.stderr_text);
  EXPECT_THAT(messages, HasSubstr("Error reading config file: While parsing config: toml: line 2: ")) << messages;
  // Searches the raw output, so a line from any other logger would be caught too.
  EXPECT_THAT(start.stderr_text, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace gateway
