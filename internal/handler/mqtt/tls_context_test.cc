#include "internal/handler/mqtt/tls_context.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/testing/testing.h"

namespace gateway::broker {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A CA and two certificates it signs, made with the openssl tool.
class TlsFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new gateway::testing::TempDir();
    const std::string d = dir_->path();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string script = absl::StrCat("cd ", d, " && openssl req -x509 ", ec,
                                      " -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca");
    for (const char* name : {"a", "b"}) {
      absl::StrAppend(&script, " && openssl req ", ec, " -keyout ", name, ".key -out ", name,
                      ".csr -subj /CN=", name, " && openssl x509 -req -in ", name,
                      ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out ", name,
                      ".crt && chmod 600 ", name, ".key");
    }
    ok_ = std::system(absl::StrCat("(", script, ") >", d, "openssl.log 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ASSERT_TRUE(ok_) << gateway::testing::ReadFile(File("openssl.log")); }

  static std::string File(const std::string& name) { return dir_->File(name); }

  static gateway::testing::TempDir* dir_;
  static bool ok_;
};
gateway::testing::TempDir* TlsFilesTest::dir_ = nullptr;
bool TlsFilesTest::ok_ = false;

TEST_F(TlsFilesTest, UsableFilesMakeAContext) {
  for (const TlsFiles& files : {TlsFiles{}, TlsFiles{.ca_file = File("ca.crt")},
                                TlsFiles{.ca_file = File("ca.crt"), .cert_file = File("a.crt"),
                                         .key_file = File("a.key")},
                                TlsFiles{.cert_file = File("b.crt"), .key_file = File("b.key")}}) {
    absl::StatusOr<std::shared_ptr<TlsContext>> tls = MakeTlsContext(files);
    EXPECT_TRUE(tls.ok()) << tls.status();
  }
}

TEST_F(TlsFilesTest, ErrorsNameTheSettingAndTheReason) {
  gateway::testing::WriteFile(File("not-pem.txt"), "hello\n");
  const std::string key_text = gateway::testing::ReadFile(File("a.key"));
  gateway::testing::WriteFile(File("open.key"), key_text);
  ::chmod(File("open.key").c_str(), 0644);
  gateway::testing::WriteFile(File("group.key"), key_text);
  ::chmod(File("group.key").c_str(), 0640);
  // A key whose body is not base64: nothing of it may show.
  gateway::testing::WriteFile(File("broken.key"),
                              "-----BEGIN PRIVATE KEY-----\nSECRETSECRET!!\n-----END PRIVATE KEY-----\n");
  ::chmod(File("broken.key").c_str(), 0600);
  gateway::testing::WriteFile(File("cert-as.key"), gateway::testing::ReadFile(File("a.crt")));
  ::chmod(File("cert-as.key").c_str(), 0600);

  struct Case {
    TlsFiles files;
    std::string error;
  } cases[] = {
      {{.ca_file = File("missing.crt")},
       "tls: mqtt_ca_file " + File("missing.crt") + ": open: no such file or directory"},
      {{.ca_file = File("not-pem.txt")}, "tls: mqtt_ca_file " + File("not-pem.txt") + ": no PEM certificate in it"},
      {{.ca_file = dir_->path()}, "tls: mqtt_ca_file " + dir_->path() + ": not a regular file"},
      {{.cert_file = File("not-pem.txt"), .key_file = File("a.key")},
       "tls: mqtt_cert_file " + File("not-pem.txt") + ": no PEM certificate in it"},
      {{.cert_file = File("a.crt"), .key_file = File("missing.key")},
       "tls: mqtt_key_file " + File("missing.key") + ": open: no such file or directory"},
      {{.cert_file = File("a.crt"), .key_file = File("b.key")},
       "tls: mqtt_key_file " + File("b.key") + ": does not match mqtt_cert_file " + File("a.crt")},
      {{.cert_file = File("a.crt"), .key_file = File("open.key")},
       "tls: mqtt_key_file " + File("open.key") + ": readable by others"},
      {{.cert_file = File("a.crt"), .key_file = File("group.key")},
       "tls: mqtt_key_file " + File("group.key") + ": readable by others"},
      {{.cert_file = File("a.crt"), .key_file = File("broken.key")},
       "tls: mqtt_key_file " + File("broken.key") + ": no unencrypted PEM private key in it"},
      {{.cert_file = File("a.crt"), .key_file = File("cert-as.key")},
       "tls: mqtt_key_file " + File("cert-as.key") + ": no unencrypted PEM private key in it"},
      {{.cert_file = File("a.crt")}, "tls: mqtt_cert_file given without mqtt_key_file"},
      {{.key_file = File("a.key")}, "tls: mqtt_key_file given without mqtt_cert_file"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::shared_ptr<TlsContext>> tls = MakeTlsContext(c.files);
    ASSERT_FALSE(tls.ok()) << c.error;
    EXPECT_EQ(std::string(tls.status().message()), c.error);
    EXPECT_THAT(std::string(tls.status().message()), Not(HasSubstr("SECRET")));
    EXPECT_THAT(std::string(tls.status().message()), Not(HasSubstr(":error:")));  // no OpenSSL error stack
  }
}

}  // namespace
}  // namespace gateway::broker
