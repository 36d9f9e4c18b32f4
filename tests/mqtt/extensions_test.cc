// The broker's TLS trust and the client's identity from mqtt_ca_file,
// mqtt_cert_file and mqtt_key_file, against a mosquitto listener that
// requires a client certificate: which pairs it takes, what a refusal
// says, and the start errors of unusable files, each naming its key and
// never showing key material.
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/handler/mqtt/mqtt_handler.h"
#include "internal/utils/logger/logger.h"
#include "tests/mqtt/broker_test_util.h"
#include "tests/testing/mosquitto.h"
#include "tests/testing/testing.h"

namespace gateway::broker {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::Mosquitto;
using testing::MosquittoOptions;

struct FatalExit : std::runtime_error {
  FatalExit() : std::runtime_error("fatal") {}
};

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class TlsIdentityExtensionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    MosquittoOptions options;
    options.mutual_tls = true;
    broker_ = new Mosquitto(options);
    ASSERT_TRUE(broker_->Start()) << broker_->Log();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override {
    config::GlobalConfig = &config_;
    capture_ = std::make_shared<Capture>();
    logger::Log.AddHook(capture_);
    logger::Log.SetLevel(logger::Level::kDebug);
    logger::Log.SetExit([](int) { throw FatalExit(); });
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }

  std::string MutualTls() const { return absl::StrCat("mqtts://localhost:", broker_->mutual_tls_port()); }

  // Connects with the files given; "connected", or the fatal line's message.
  std::string Connect(const std::string& url, const std::string& ca, const std::string& cert, const std::string& key) {
    config_.BrokerURL = url;
    config_.Broker.MQTT_CA_FILE = ca;
    config_.Broker.MQTT_CERT_FILE = cert;
    config_.Broker.MQTT_KEY_FILE = key;
    MqttHandler handler;
    try {
      handler.BuildMQTTConn();
    } catch (const FatalExit&) {
      const auto lines = capture_->Lines();
      return lines.empty() ? "" : lines.back();
    }
    handler.CloseMQTTConn();
    return "connected";
  }

  static Mosquitto* broker_;
  config::MQTTConfig config_;
  std::shared_ptr<Capture> capture_;
};

Mosquitto* TlsIdentityExtensionTest::broker_ = nullptr;

TEST_F(TlsIdentityExtensionTest, TheBrokerTakesOnlyTheRightPair) {
  // Other shapes of the right files: a bundle of roots, a key in the
  // traditional EC format, and an RSA leaf (PKCS#1 key) under an
  // intermediate CA that only the chain in the certificate file names.
  testing::TempDir dir;
  const std::string d = dir.path();
  const std::string client_ca = broker_->client_ca_file();
  const std::string client_ca_key = broker_->dir() + "/client-ca.key";
  testing::WriteFile(d + "ca.ext", "basicConstraints=critical,CA:TRUE\n");
  const std::string make = absl::StrCat(
      "cd ", d, " && cat ", client_ca, " ", broker_->ca_file(), " > bundle.crt", " && openssl ec -in ",
      broker_->client_key_file(), " -out ec.key 2>/dev/null && chmod 600 ec.key",
      " && openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj /CN=intermediate",
      " && openssl x509 -req -in inter.csr -CA ", client_ca, " -CAkey ", client_ca_key,
      " -set_serial 71 -days 2 -extfile ca.ext -out inter.crt",
      " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=leaf",
      " && openssl x509 -req -in leaf.csr -CA inter.crt -CAkey inter.key -set_serial 72 -days 2 -out leaf.crt",
      " && cat leaf.crt inter.crt > chain.crt",
      " && openssl rsa -in leaf.key -traditional -out rsa.key && chmod 600 rsa.key");
  ASSERT_EQ(std::system((make + " >setup.log 2>&1").c_str()), 0) << testing::ReadFile(d + "setup.log");
  ASSERT_THAT(testing::ReadFile(d + "ec.key"), HasSubstr("BEGIN EC PRIVATE KEY"));
  ASSERT_THAT(testing::ReadFile(d + "rsa.key"), HasSubstr("BEGIN RSA PRIVATE KEY"));

  const std::string prefix = "fatal: Error connecting to MQTT broker: network Error : tls: ";
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string outcome;      // "connected", or a regular expression of the fatal line
    bool host_roots = false;  // SSL_CERT_FILE names the broker's CA
  } cases[] = {
      {"right pair", broker_->ca_file(), broker_->client_cert_file(), broker_->client_key_file(), "connected"},
      {"bundle of roots", d + "bundle.crt", broker_->client_cert_file(), broker_->client_key_file(), "connected"},
      {"traditional EC key", broker_->ca_file(), broker_->client_cert_file(), d + "ec.key", "connected"},
      {"chain with an intermediate", broker_->ca_file(), d + "chain.crt", d + "rsa.key", "connected"},
      // Without the intermediate the broker cannot place the leaf.
      {"leaf without its chain", broker_->ca_file(), d + "leaf.crt", d + "rsa.key", prefix + "tlsv1 alert unknown ca"},
      // The broker's alert is the cause, not a reset connection.
      {"no certificate", broker_->ca_file(), "", "", prefix + "tlsv13 alert certificate required"},
      {"another CA's pair", broker_->ca_file(), broker_->stranger_cert_file(), broker_->stranger_key_file(),
       prefix + "tlsv1 alert unknown ca"},
      // mqtt_ca_file takes the place of the host's roots: the broker's CA
      // among them does not help.
      {"roots of the file only", broker_->client_ca_file(), broker_->client_cert_file(), broker_->client_key_file(),
       prefix + "certificate verify failed: .+", /*host_roots=*/true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.host_roots) ::setenv("SSL_CERT_FILE", broker_->ca_file().c_str(), 1);
    const int connected_before = Count(broker_->Log(), "New client connected from");
    const std::string outcome = Connect(MutualTls(), c.ca, c.cert, c.key);
    ::unsetenv("SSL_CERT_FILE");
    if (c.outcome == "connected") {
      ASSERT_EQ(outcome, "connected") << capture_->Text();
      const std::string id = ClientIdOf(capture_->Text());
      EXPECT_TRUE(broker_->WaitForLog(" as " + id + " (p2, c1, k60).", absl::Seconds(5))) << broker_->Log();
    } else {
      EXPECT_THAT(outcome, MatchesRegex(c.outcome));
      EXPECT_EQ(Count(broker_->Log(), "New client connected from"), connected_before) << broker_->Log();
    }
    capture_->Clear();
  }
}

TEST_F(TlsIdentityExtensionTest, TheLegacyBrokerSettingsTakeTheFilesToo) {
  config_.Broker.MQTT_PROTOCOL = "mqtts";
  config_.Broker.MQTT_HOST = "localhost";
  config_.Broker.MQTT_PORT = std::to_string(broker_->mutual_tls_port());
  EXPECT_EQ(Connect("", broker_->ca_file(), broker_->client_cert_file(), broker_->client_key_file()), "connected")
      << capture_->Text();
  config_.Broker = {};
}

TEST_F(TlsIdentityExtensionTest, UnusableFilesEndTheStartNamingTheKey) {
  testing::TempDir dir;
  const std::string garbage = dir.File("garbage.pem");
  testing::WriteFile(garbage, "secret-looking bytes that are no PEM\n");
  const std::string garbage_key = dir.File("garbage.key");
  testing::WriteFile(garbage_key, "secret-looking bytes that are no PEM\n");
  ::chmod(garbage_key.c_str(), 0600);
  // Opening a FIFO for reading waits for a writer, which never comes.
  const std::string fifo = dir.File("fifo.key");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string encrypted_key = dir.File("encrypted.key");
  ASSERT_EQ(std::system(("openssl pkey -in " + broker_->client_key_file() + " -aes256 -passout pass:pw -out " +
                         encrypted_key + " && chmod 600 " + encrypted_key)
                            .c_str()),
            0);
  // The right key, but others may read it.
  std::vector<std::string> open_keys;
  for (const mode_t mode : {0644, 0640, 0604}) {
    open_keys.push_back(dir.File(absl::StrCat("open-", mode, ".key")));
    testing::WriteFile(open_keys.back(), testing::ReadFile(broker_->client_key_file()));
    ::chmod(open_keys.back().c_str(), mode);
  }
  const std::string ca = broker_->ca_file();
  const std::string cert = broker_->client_cert_file();
  const std::string key = broker_->client_key_file();
  const std::string tcp = absl::StrCat("tcp://127.0.0.1:", testing::FreePort());
  const std::string ws = absl::StrCat("ws://127.0.0.1:", testing::FreePort());

  const std::string prefix = "fatal: Error connecting to MQTT broker: ";
  struct Case {
    std::string url, ca, cert, key;
    std::string line;
  } cases[] = {
      {tcp, "", "", key, prefix + "mqtt_key_file is set, but " + tcp + " is no TLS broker address"},
      {ws, ca, "", "", prefix + "mqtt_ca_file is set, but " + ws + " is no TLS broker address"},
      {MutualTls(), ca, cert, "", prefix + "mqtt_cert_file is set without mqtt_key_file"},
      {MutualTls(), dir.File("missing.pem"), "", "",
       prefix + "tls: mqtt_ca_file " + dir.File("missing.pem") + ": open: no such file or directory"},
      {MutualTls(), dir.path(), "", "", prefix + "tls: mqtt_ca_file " + dir.path() + ": not a regular file"},
      {MutualTls(), ca, cert, fifo, prefix + "tls: mqtt_key_file " + fifo + ": not a regular file"},
      {MutualTls(), garbage, "", "", prefix + "tls: mqtt_ca_file " + garbage + ": no PEM certificate in it"},
      {MutualTls(), ca, garbage, key, prefix + "tls: mqtt_cert_file " + garbage + ": no PEM certificate in it"},
      {MutualTls(), ca, cert, garbage_key,
       prefix + "tls: mqtt_key_file " + garbage_key + ": no unencrypted PEM private key in it"},
      {MutualTls(), ca, cert, encrypted_key,
       prefix + "tls: mqtt_key_file " + encrypted_key + ": no unencrypted PEM private key in it"},
      {MutualTls(), ca, cert, broker_->stranger_key_file(),
       prefix + "tls: mqtt_key_file " + broker_->stranger_key_file() + ": does not match mqtt_cert_file " + cert},
      {MutualTls(), ca, cert, open_keys[0], prefix + "tls: mqtt_key_file " + open_keys[0] + ": readable by others"},
      {MutualTls(), ca, cert, open_keys[1], prefix + "tls: mqtt_key_file " + open_keys[1] + ": readable by others"},
      {MutualTls(), ca, cert, open_keys[2], prefix + "tls: mqtt_key_file " + open_keys[2] + ": readable by others"},
  };
  const int connections_before = Count(broker_->Log(), "New connection from");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Connect(c.url, c.ca, c.cert, c.key), c.line);
  }
  // Each ended before dialling.
  EXPECT_EQ(Count(broker_->Log(), "New connection from"), connections_before) << broker_->Log();

  // No line shows a byte of a key: neither a PEM line nor the bytes of a
  // file that is none.
  std::vector<std::string> secrets = {"secret-looking", "PRIVATE KEY"};
  for (const std::string& file : {key, broker_->stranger_key_file(), encrypted_key}) {
    for (absl::string_view line : absl::StrSplit(testing::ReadFile(file), '\n', absl::SkipEmpty())) {
      if (line.find("-----") == absl::string_view::npos) secrets.emplace_back(line.substr(0, 24));
    }
  }
  for (const std::string& line : capture_->Lines()) {
    for (const std::string& secret : secrets) EXPECT_THAT(line, ::testing::Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace gateway::broker
