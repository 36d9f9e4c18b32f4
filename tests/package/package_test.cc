// The Debian package as an administrator gets it: built by CPack from this
// build tree, its name and metadata, its files, what lintian and systemd
// say about it, the packaged daemon under the unit's restrictions over the
// broker transports (TCP, TLS, WebSocket, Unix socket), and a life cycle in
// a scratch root (dpkg --root, maintainer scripts run with DPKG_ROOT, so the
// host is left alone): installed and enabled, the installed daemon started
// through the path variables against mosquitto and the buffer simulator
// until it publishes and tells its supervisor it is ready and alive, then
// removed and purged.
//
// Skipped where dpkg-deb is missing; the scratch-root install needs root.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/testing/mosquitto.h"
#include "tests/testing/testing.h"

namespace gateway {
namespace {

namespace fs = std::filesystem;
using ::gateway::testing::BinaryPath;
using ::gateway::testing::FreePort;
using ::gateway::testing::Mosquitto;
using ::gateway::testing::ReadFile;
using ::gateway::testing::Subprocess;
using ::gateway::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kPackage[] = "tarvo-gateway-mqtt";
constexpr absl::Duration kTimeout = absl::Seconds(20);

// Full path of a program found in PATH, or empty.
std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (absl::string_view dir : absl::StrSplit(path ? path : "/usr/bin:/bin", ':')) {
    const std::string candidate = absl::StrCat(dir, "/", name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

Result RunCommand(const std::vector<std::string>& argv, std::map<std::string, std::string> env = {}) {
  Subprocess process(argv, std::move(env));
  Result result;
  result.status = process.Wait(absl::Minutes(3));
  result.out = process.Stdout();
  result.err = process.Stderr();
  return result;
}

std::string Describe(const Result& r) { return absl::StrCat("status ", r.status, "\n", r.out, r.err); }

// A configuration pulling every second; without `alarmtopic` unless
// `complete`, so that the daemon completes and rewrites the file.
std::string ConfigText(const std::string& broker_url, const std::string& grpc_url, bool complete) {
  return absl::StrCat(complete ? "alarmtopic: tarvo/alarms\n" : "",
                      "broker:\n"
                      "    mqtt_host: localhost\n"
                      "    mqtt_password: \"\"\n"
                      "    mqtt_port: \"8883\"\n"
                      "    mqtt_protocol: mqtts\n"
                      "    mqtt_user: package\n"
                      "broker_url: ",
                      broker_url,
                      "\n"
                      "datatopic: tarvo/data\n"
                      "debugmode: false\n"
                      "gatewayuid: package-test\n"
                      "grpc_urls:\n"
                      "    - \"",
                      grpc_url,
                      "\"\n"
                      "includemongoid: false\n"
                      "includepath: true\n"
                      "includetimestamp: true\n"
                      "plant: Test\n"
                      "pullrate: '*/1 * * * * *'\n");
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket of ours.
class NotifyListener {
 public:
  explicit NotifyListener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    timeval timeout{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~NotifyListener() { ::close(fd_); }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // Reads messages until one holds `field`; keeps everything it read.
  bool WaitFor(const std::string& field, absl::Duration timeout) {
    const absl::Time end = absl::Now() + timeout;
    while (absl::Now() < end) {
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) continue;
      const std::string message(buffer, n);
      received_ += message + "\n--\n";
      for (absl::string_view line : absl::StrSplit(message, '\n')) {
        if (line == field) return true;
      }
    }
    return false;
  }
  const std::string& received() const { return received_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::string received_;
};

class PackageTest : public ::testing::Test {
 protected:
  // The package is built once for all tests, unless CTest has built it
  // (GATEWAY_PACKAGE_DIR).
  static void SetUpTestSuite() {
    if (Which("dpkg-deb").empty()) return;
    const Result arch = RunCommand({Which("dpkg"), "--print-architecture"});
    arch_ = std::string(absl::StripAsciiWhitespace(arch.out));
    const std::string name = absl::StrCat(kPackage, "_", GATEWAY_PACKAGE_VERSION, "_", arch_, ".deb");
    if (const char* built = std::getenv("GATEWAY_PACKAGE_DIR"); built != nullptr && *built != '\0') {
      deb_ = absl::StrCat(built, "/", name);
      build_log_ = "built by the package_build test";
      return;
    }
    out_dir_ = new TempDir;
    const Result r =
        RunCommand({GATEWAY_CPACK, "-G", "DEB", "--config", GATEWAY_CPACK_CONFIG, "-B", out_dir_->path()});
    build_log_ = Describe(r);
    deb_ = out_dir_->File(name);
  }
  static void TearDownTestSuite() {
    delete out_dir_;
    out_dir_ = nullptr;
  }

  void SetUp() override {
    if (Which("dpkg-deb").empty()) GTEST_SKIP() << "dpkg-deb is not installed";
    ASSERT_TRUE(fs::exists(deb_)) << "no " << deb_ << " after cpack:\n" << build_log_;
  }

  static std::string Field(const std::string& name) {
    return std::string(absl::StripAsciiWhitespace(RunCommand({Which("dpkg-deb"), "-f", deb_, name}).out));
  }

  // Unpacks the files (no maintainer scripts) into a fresh directory.
  static std::unique_ptr<TempDir> Extract() {
    auto root = std::make_unique<TempDir>();
    const Result r = RunCommand({Which("dpkg-deb"), "-x", deb_, root->path()});
    EXPECT_EQ(r.status, 0) << Describe(r);
    return root;
  }

  static inline TempDir* out_dir_ = nullptr;
  static inline std::string arch_;
  static inline std::string build_log_;
  static inline std::string deb_;
};

TEST_F(PackageTest, MetadataNamesThisMachineAndComputedDependencies) {
  EXPECT_FALSE(arch_.empty());
  EXPECT_EQ(Field("Package"), kPackage);
  EXPECT_EQ(Field("Version"), GATEWAY_PACKAGE_VERSION);
  EXPECT_EQ(Field("Architecture"), arch_);
  EXPECT_FALSE(Field("Maintainer").empty());
  EXPECT_FALSE(Field("Description").empty());

  // Computed from the binary: the libraries it links, with versions, each
  // a package that is installed here (where the binary was built and runs).
  // gRPC, protobuf and Abseil are linked in, so no package of theirs is
  // needed.
  const std::string depends = Field("Depends");
  for (const char* library : {"libc6 (>=", "libssl3", "libstdc++6"}) {
    EXPECT_THAT(depends, HasSubstr(library));
  }
  // The broker session is the daemon's own: no MQTT client library.
  for (const char* linked_in : {"libgrpc", "libabsl", "libprotobuf", "libpaho"}) {
    EXPECT_THAT(depends, Not(HasSubstr(linked_in)));
  }
  for (absl::string_view entry : absl::StrSplit(depends, ',', absl::SkipWhitespace())) {
    const std::string name(absl::StripAsciiWhitespace(entry.substr(0, entry.find('('))));
    const Result installed = RunCommand({Which("dpkg-query"), "-W", "-f=${Status}", name});
    EXPECT_THAT(installed.out, HasSubstr("install ok installed")) << name;
  }

  TempDir control;
  const Result r = RunCommand({Which("dpkg-deb"), "-e", deb_, control.File("DEBIAN")});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(ReadFile(control.File("DEBIAN/conffiles")), "/etc/default/tarvo-gateway-mqtt\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const std::string path = control.File(absl::StrCat("DEBIAN/", script));
    EXPECT_EQ(::access(path.c_str(), X_OK), 0) << script;
  }
}

TEST_F(PackageTest, HoldsTheDaemonItsUnitManualPageAndEtcFilesOnly) {
  const Result listing = RunCommand({Which("dpkg-deb"), "--contents", deb_});
  ASSERT_EQ(listing.status, 0) << Describe(listing);
  // "-rwxr-xr-x root/root 1045976 2026-12-16 08:20 ./usr/sbin/tarvo-gateway-mqtt"
  std::map<std::string, std::string> modes;
  for (absl::string_view line : absl::StrSplit(listing.out, '\n', absl::SkipEmpty())) {
    std::vector<absl::string_view> columns = absl::StrSplit(line, ' ', absl::SkipEmpty());
    ASSERT_GE(columns.size(), 6u) << line;
    EXPECT_EQ(columns[1], "root/root") << line;
    modes[std::string(columns[5])] = std::string(columns[0]);
  }
  const std::map<std::string, std::string> expected = {
      {"./usr/sbin/tarvo-gateway-mqtt", "-rwxr-xr-x"},
      {"./lib/systemd/system/tarvo-gateway-mqtt.service", "-rw-r--r--"},
      {"./usr/share/man/man8/tarvo-gateway-mqtt.8.gz", "-rw-r--r--"},
      {"./etc/default/tarvo-gateway-mqtt", "-rw-------"},
      {"./etc/tarvo-gateway/", "drwxr-x---"},
      {"./usr/share/doc/tarvo-gateway-mqtt/copyright", "-rw-r--r--"},
      {"./usr/share/doc/tarvo-gateway-mqtt/changelog.gz", "-rw-r--r--"},
  };
  for (const auto& [path, mode] : expected) {
    ASSERT_TRUE(modes.count(path)) << path << " missing from\n" << listing.out;
    EXPECT_EQ(modes[path], mode) << path;
  }
  for (const auto& [path, mode] : modes) {
    // No development tool, nothing for /usr/local, and the configuration
    // file stays the daemon's own.
    EXPECT_THAT(path, ::testing::Not(HasSubstr("buffer-sim")));
    EXPECT_THAT(path, ::testing::Not(HasSubstr("/usr/local")));
    EXPECT_THAT(path, ::testing::Not(HasSubstr("mqttConfig")));
    EXPECT_FALSE(absl::StartsWith(path, "./usr/lib/systemd")) << path;
  }

  // The man page is a real page, and the defaults file only has examples.
  auto root = Extract();
  const Result man = RunCommand({Which("gzip"), "-dc", root->File("usr/share/man/man8/tarvo-gateway-mqtt.8.gz")});
  EXPECT_THAT(man.out, HasSubstr(".TH \"tarvo-gateway-mqtt\" \"8\""));
  EXPECT_THAT(man.out, HasSubstr("TARVO_GATEWAY_CONFIG_DIR"));
  for (absl::string_view line : absl::StrSplit(ReadFile(root->File("etc/default/tarvo-gateway-mqtt")), '\n')) {
    if (!line.empty()) {
      EXPECT_TRUE(absl::StartsWith(line, "#")) << "not commented out: " << line;
    }
  }
}

TEST_F(PackageTest, LintianFindsNoErrors) {
  const std::string lintian = Which("lintian");
  if (lintian.empty()) GTEST_SKIP() << "lintian is not installed";
  const Result r = RunCommand({lintian, "--display-info", "--tag-display-limit", "0", deb_});
  for (absl::string_view line : absl::StrSplit(r.out, '\n')) {
    EXPECT_FALSE(absl::StartsWith(line, "E:")) << line;
    // Built hardened: stack protector, fortified calls, full RELRO, PIE.
    EXPECT_THAT(line, Not(HasSubstr(" hardening-"))) << line;
  }
  EXPECT_NE(r.status, 2) << Describe(r);  // 2: lintian itself failed
}

TEST_F(PackageTest, UnitStartsTheInstalledDaemonAndPassesSystemdChecks) {
  auto root = Extract();
  const std::string unit = ReadFile(root->File("lib/systemd/system/tarvo-gateway-mqtt.service"));
  ASSERT_THAT(unit, HasSubstr("\nExecStart=/usr/sbin/tarvo-gateway-mqtt\n"));
  EXPECT_TRUE(fs::exists(root->File("usr/sbin/tarvo-gateway-mqtt")));

  const std::string analyze = Which("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  // verify loads the unit with the host's units; the daemon it names must
  // exist, so it is pointed at the unpacked one.
  TempDir units;
  const std::string copy = units.File("tarvo-gateway-mqtt.service");
  std::string pointed = unit;
  pointed.replace(pointed.find("ExecStart=/") + 10, 1, root->path());
  testing::WriteFile(copy, pointed);
  const Result verify = RunCommand({analyze, "verify", "--man=no", copy});
  EXPECT_EQ(verify.status, 0) << Describe(verify);
  EXPECT_THAT(verify.err, IsEmpty()) << "unknown or invalid settings";

  // Exposure 0 (locked down) to 10 (unsafe), times ten: at most 2.0.
  const Result security =
      RunCommand({analyze, "security", "--offline=true", "--threshold=20", "--no-pager", copy});
  EXPECT_EQ(security.status, 0) << Describe(security);
}

// The unpacked daemon under the unit's file system, /proc, address family,
// capability and umask restrictions (unit_sandbox), over every broker
// transport and with the buffer service on a Unix socket: it completes and
// rewrites its configuration file, writes its log file and publishes.
TEST_F(PackageTest, WorksUnderTheUnitsRestrictionsOverEveryTransport) {
  if (::geteuid() != 0) GTEST_SKIP() << "the sandbox needs root for its namespaces";
  const std::string sandbox = BinaryPath("tests/package/unit_sandbox");
  {
    TempDir probe;
    const Result r = RunCommand({sandbox, probe.path(), "--", Which("true")});
    if (r.status == 125) GTEST_SKIP() << "no sandbox here: " << r.err;
    ASSERT_EQ(r.status, 0) << Describe(r);
  }
  auto root = Extract();

  struct Transport {
    std::string name;
    testing::MosquittoOptions options;
    std::function<std::string(const Mosquitto&)> url;
    bool buffer_on_unix_socket = false;
  };
  auto tcp = [](const Mosquitto& b) { return absl::StrCat("tcp://127.0.0.1:", b.tcp_port()); };
  auto with = [](bool testing::MosquittoOptions::*listener) {
    testing::MosquittoOptions options;
    options.*listener = true;
    return options;
  };
  const std::vector<Transport> transports = {
      {"tcp", {}, tcp},
      {"tls", with(&testing::MosquittoOptions::tls), [](const Mosquitto& b) { return absl::StrCat("mqtts://localhost:", b.tls_port()); }},
      {"websocket", with(&testing::MosquittoOptions::websocket),
       [](const Mosquitto& b) { return absl::StrCat("ws://127.0.0.1:", b.websocket_port()); }},
      {"unix socket", with(&testing::MosquittoOptions::unix_socket), [](const Mosquitto& b) { return "unix://" + b.unix_path(); }},
      {"buffer service on a unix socket", {}, tcp, /*buffer_on_unix_socket=*/true},
  };
  for (const Transport& t : transports) {
    SCOPED_TRACE(t.name);
    Mosquitto broker(t.options);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    TempDir etc;
    TempDir logs;
    const std::string buffer_addr = t.buffer_on_unix_socket ? "unix:" + logs.File("buffer.sock")
                                                            : absl::StrCat("127.0.0.1:", FreePort());
    Subprocess sim({BinaryPath("tools/buffer-sim/buffer-sim"), "--listen", buffer_addr, "--records", "3"});
    ASSERT_TRUE(sim.WaitForOutput("buffer-sim listening on", kTimeout, /*from_stdout=*/true)) << sim.Stderr();
    const std::string config = etc.File("mqttConfig.yaml");
    testing::WriteFile(config, ConfigText(t.url(broker), buffer_addr, /*complete=*/false));

    Subprocess daemon({sandbox, etc.path(), logs.path(), "--", root->File("usr/sbin/tarvo-gateway-mqtt")},
                      {{"TARVO_GATEWAY_CONFIG_DIR", etc.path()},
                       {"TARVO_GATEWAY_LOG_DIR", logs.path()},
                       {"SENTRY_DSN", ""},
                       {"SSL_CERT_FILE", broker.ca_file()}});
    EXPECT_TRUE(daemon.WaitForOutput("Published 3 data messages to topic 'tarvo/data'", kTimeout))
        << daemon.Stderr() << broker.Log();
    daemon.Stop();
    EXPECT_THAT(ReadFile(config), HasSubstr("alarmtopic: tarvo/alarms\n")) << "not completed";
    EXPECT_THAT(ReadFile(logs.File("mqttLogs.log")), HasSubstr("Published 3 data messages"));
    EXPECT_EQ(ModeOf(logs.File("mqttLogs.log")) & 077, 0u) << "log file readable by others";
  }
}

TEST_F(PackageTest, InstalledItPublishesThenRemoveKeepsConfigurationAndPurgeDeletesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg --root needs root to own the unpacked files";
  TempDir root;
  for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log"}) {
    fs::create_directories(root.File(dir));
  }
  testing::WriteFile(root.File("var/lib/dpkg/status"), "");
  // A configuration directory made before the package, readable by all, and
  // an environment file kept from an older package, readable by all.
  fs::create_directories(root.File("etc/tarvo-gateway"));
  fs::permissions(root.File("etc/tarvo-gateway"), fs::perms::owner_all | fs::perms::group_read |
                                                      fs::perms::group_exec | fs::perms::others_read |
                                                      fs::perms::others_exec);
  // Maintainer scripts run unchrooted with DPKG_ROOT; dependencies are the
  // host's, which dpkg cannot see in the scratch database.
  auto dpkg = [&](const std::vector<std::string>& action) {
    std::vector<std::string> argv = {Which("dpkg"), "--root=" + root.path(), "--log=/dev/null",
                                     "--force-script-chrootless", "--force-depends"};
    argv.insert(argv.end(), action.begin(), action.end());
    return RunCommand(argv);
  };

  Result r = dpkg({"--install", deb_});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const std::string enabled = root.File("etc/systemd/system/multi-user.target.wants/tarvo-gateway-mqtt.service");
  EXPECT_TRUE(fs::is_symlink(enabled)) << "not enabled on install";
  EXPECT_EQ((fs::status(root.File("etc/tarvo-gateway")).permissions() & fs::perms::all),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ((fs::status(root.File("etc/default/tarvo-gateway-mqtt")).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);

  // The installed daemon, configured in the package's directory.
  Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string buffer_addr = absl::StrCat("127.0.0.1:", FreePort());
  Subprocess sim({BinaryPath("tools/buffer-sim/buffer-sim"), "--listen", buffer_addr, "--records", "3"});
  ASSERT_TRUE(sim.WaitForOutput("buffer-sim listening on", kTimeout, /*from_stdout=*/true)) << sim.Stderr();
  const std::string config = root.File("etc/tarvo-gateway/mqttConfig.yaml");
  testing::WriteFile(config, ConfigText(absl::StrCat("tcp://127.0.0.1:", broker.tcp_port()), buffer_addr,
                                        /*complete=*/true));
  TempDir logs;
  NotifyListener manager(logs.File("notify"));
  ASSERT_TRUE(manager.bound());
  {
    Subprocess daemon({root.File("usr/sbin/tarvo-gateway-mqtt")},
                      {{"TARVO_GATEWAY_CONFIG_DIR", root.File("etc/tarvo-gateway")},
                       {"TARVO_GATEWAY_LOG_DIR", logs.path()},
                       {"SENTRY_DSN", ""},
                       {"NOTIFY_SOCKET", manager.path()},
                       {"WATCHDOG_USEC", "2000000"}});
    EXPECT_TRUE(manager.WaitFor("READY=1", kTimeout)) << manager.received() << daemon.Stderr();
    EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", kTimeout)) << manager.received();
    EXPECT_TRUE(daemon.WaitForOutput("Published 3 data messages to topic 'tarvo/data'", kTimeout))
        << daemon.Stderr();
    daemon.Stop();
  }
  EXPECT_THAT(ReadFile(logs.File("mqttLogs.log")), HasSubstr("Published 3 data messages"));

  // What the daemon and its rotation leave in /var/log, and a stranger.
  for (const char* file : {"mqttLogs.log", "mqttLogs-2026-01-01T00-00-00.000.log.gz",
                           "mqttLogs-2026-01-01T00-00-00.000.log", "syslog", "mqttLogs-operator-notes.log",
                           "mqttLogs-2026-01-01T00-00-00.log.gz", "mqttLogs-2026-01-01T00-00-00.000.log.gz.tmp"}) {
    testing::WriteFile(root.File(absl::StrCat("var/log/", file)), "x\n");
  }
  // A rewrite of the configuration cut short leaves its temporary copy.
  testing::WriteFile(root.File("etc/tarvo-gateway/.mqttConfig.yaml.tmp-Ab3xYz"), "mqtt_password: secret\n");

  struct Expectation {
    std::string path;
    bool after_remove;
    bool after_purge;
  };
  const std::vector<Expectation> expectations = {
      {"usr/sbin/tarvo-gateway-mqtt", false, false},
      {"lib/systemd/system/tarvo-gateway-mqtt.service", false, false},
      {"usr/share/man/man8/tarvo-gateway-mqtt.8.gz", false, false},
      {"etc/default/tarvo-gateway-mqtt", true, false},
      {"etc/tarvo-gateway/mqttConfig.yaml", true, false},
      {"etc/tarvo-gateway", true, false},
      {"etc/systemd/system/multi-user.target.wants/tarvo-gateway-mqtt.service", true, false},
      {"var/log/mqttLogs.log", true, false},
      {"var/log/mqttLogs-2026-01-01T00-00-00.000.log.gz", true, false},
      {"var/log/mqttLogs-2026-01-01T00-00-00.000.log", true, false},
      {"var/log/mqttLogs-2026-01-01T00-00-00.000.log.gz.tmp", true, false},
      {"etc/tarvo-gateway/.mqttConfig.yaml.tmp-Ab3xYz", true, false},
      {"var/log/syslog", true, true},
      // Other files beside it, even with the log's name in front: kept.
      {"var/log/mqttLogs-operator-notes.log", true, true},
      {"var/log/mqttLogs-2026-01-01T00-00-00.log.gz", true, true},
  };
  auto present = [&](const std::string& path) { return fs::exists(fs::symlink_status(root.File(path))); };

  r = dpkg({"--remove", kPackage});
  ASSERT_EQ(r.status, 0) << Describe(r);
  for (const Expectation& e : expectations) EXPECT_EQ(present(e.path), e.after_remove) << "remove: " << e.path;

  r = dpkg({"--purge", kPackage});
  ASSERT_EQ(r.status, 0) << Describe(r);
  for (const Expectation& e : expectations) EXPECT_EQ(present(e.path), e.after_purge) << "purge: " << e.path;
  // A masked unit left by remove is gone too.
  EXPECT_FALSE(present("etc/systemd/system/tarvo-gateway-mqtt.service"));
}

}  // namespace
}  // namespace gateway
