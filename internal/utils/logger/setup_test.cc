/*
 * Runs logger set-up end to end. The fixture hands SetupLogger a Logger, a configuration, report
 * options, an in-memory writer in the place of standard error and a log file in a temp directory;
 * the tests then read back both outputs and the events a local collector received. The exit
 * function is replaced by one that throws, so a fatal message can be observed without ending the
 * test process. The remaining tests call sentryClientOptions and logName directly. Both read the
 * process-wide environment, so a test removes the variables it set before the next one runs.
 */
#include "internal/utils/logger/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "tests/logger/collector.h"
#include "tests/testing/testing.h"

namespace gateway::logger {
namespace {

using ::gateway::testing::Collector;
using ::gateway::testing::Eventually;
using ::gateway::testing::ReadFile;
using ::gateway::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class CaptureWriter : public Writer {
 public:
  absl::Status Write(std::string_view bytes) override {
    // Keeps an append from overlapping a read through Text(), whichever threads log and read.
    std::lock_guard<std::mutex> lock(mu);
    text.append(bytes);
    return absl::OkStatus();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// Thrown in place of exiting: it unwinds out of Fatal() or SetupLogger(), so EXPECT_THROW can
// catch it and the checks after it still run.
struct ExitCalled : std::runtime_error {
  ExitCalled() : std::runtime_error("exit") {}
};

class SetupLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before a test calls Setup(), because set-up itself can end in a fatal message, as
    // it does for an invalid DSN. The code is stored first, since nothing after the throw runs.
    log_.SetExit([this](int code) {
      exit_code_ = code;
      throw ExitCalled();
    });
  }
  void Setup(const std::string& dsn, bool debug = false) {
    config::MQTTConfig config;
    config.GatewayUID = "gw-7";
    config.DebugMode = debug;
    // Only the DSN of these options is replaced, so a SENTRY_DSN in the environment of the test
    // run cannot send reports elsewhere.
    ReportOptions options = sentryClientOptions(config.GatewayUID);
    options.dsn = dsn;
    SetupLogger(log_, config, options, stderr_, file_);
  }

  TempDir dir_;
  // Its initializer uses dir_, so dir_ must stay declared above it: members are initialized in
  // declaration order.
  std::string file_ = dir_.File("logs/mqttLogs.log");
  std::shared_ptr<CaptureWriter> stderr_ = std::make_shared<CaptureWriter>();
  Logger log_;
  // -1 until the exit function is called, so a missing exit cannot pass for status 1.
  int exit_code_ = -1;
};

TEST_F(SetupLoggerTest, LinesGoToStandardErrorThenFileAndWarningsAreReported) {
  Collector collector;
  Setup(collector.Dsn());
  log_.Debug("Pull data");
  log_.Info("Connected to MQTT broker");
  log_.Warnf("Error publishing data to MQTT: %s", "timeout");

  // Both outputs hold the same bytes, so the checks below on one text cover the file as well.
  EXPECT_EQ(ReadFile(file_), stderr_->Text());
  const std::string text = stderr_->Text();
  EXPECT_THAT(text, Not(HasSubstr("Pull data")));
  // regex_match has to consume the whole text, so an extra line or a missing newline fails too.
  // The first line pins the time layout, as in "Mon, 02 Jan 2006 15:04:05 +0000"; the second only
  // needs some time.
  const std::regex line(
      R"(time="[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4}" level=info msg="Connected to MQTT broker"\n)"
      R"(time="[^"]+" level=warning msg="Error publishing data to MQTT: timeout"\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;

  // The report arrives in its own time, hence the polling. Had the info line been reported first,
  // the level check below would fail.
  ASSERT_TRUE(Eventually([&] { return collector.Requests().size() == 1; }, absl::Seconds(30)));
  const nlohmann::json event = Collector::Event(collector.Requests()[0]);
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["message"], "Error publishing data to MQTT: timeout");
  EXPECT_EQ(event["server_name"], "tarvo-gateway-mqtt-gw-7");
  EXPECT_EQ(event["environment"], "production");
}

TEST_F(SetupLoggerTest, DebugModeLowersThreshold) {
  Setup("", /*debug=*/true);
  // The same level that the test above shows being dropped without debug mode.
  log_.Debugf("Sample message: %s", "[]");
  EXPECT_THAT(ReadFile(file_), HasSubstr("level=debug msg=\"Sample message: []\""));
}

TEST_F(SetupLoggerTest, InvalidDsnEndsStartWithoutRepeatingIt) {
  // Attached by hand so that the fatal message is captured even when set-up fails before it has
  // installed its outputs.
  log_.SetOutput(stderr_, false);
  EXPECT_THROW(Setup("ftp://secretkey@reports.example/1"), ExitCalled);
  EXPECT_EQ(exit_code_, 1);
  EXPECT_THAT(stderr_->Text(),
              HasSubstr("level=fatal msg=\"Error intialize Sentry: DsnParseError: invalid scheme\""));
  EXPECT_THAT(stderr_->Text(), Not(HasSubstr("secretkey")));
}

// The fatal message's report has left before the process would exit, even
// from a slow service.
TEST_F(SetupLoggerTest, FatalReportDrainsBeforeExit) {
  Collector collector(Collector::Mode::kAnswer, absl::Milliseconds(300));
  Setup(collector.Dsn());
  size_t delivered_at_exit = 0;
  // Replaces the fixture's exit function to count the requests at the moment of exit. Counting
  // after the throw would also accept a report that arrived too late.
  log_.SetExit([&](int code) {
    exit_code_ = code;
    delivered_at_exit = collector.Requests().size();
    throw ExitCalled();
  });
  EXPECT_THROW(log_.Fatal("Error creating MQTT client: ", absl::UnavailableError("refused")),
               ExitCalled);
  EXPECT_EQ(exit_code_, 1);
  // An assertion rather than an expectation, because the next line indexes the first request.
  ASSERT_EQ(delivered_at_exit, 1u);
  const nlohmann::json event = Collector::Event(collector.Requests()[0]);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["message"], "Error creating MQTT client: refused");
}

TEST_F(SetupLoggerTest, FatalExitsEvenWhenServiceNeverAnswers) {
  Collector silent(Collector::Mode::kNeverAnswer);
  Setup(silent.Dsn());
  // A wait for the report without an upper bound would keep Fatal() from ever reaching the exit
  // function, and the test would hang here.
  EXPECT_THROW(log_.Fatal("Error creating config"), ExitCalled);
  EXPECT_EQ(exit_code_, 1);
}

TEST(SentryClientOptionsTest, FromEnvironment) {
  ::setenv("SENTRY_DSN", "http://k@127.0.0.1:1/5", 1);
  ::setenv("SENTRY_RELEASE", "1.2.3", 1);
  ::setenv("SENTRY_TAGS_site", "plant-3", 1);
  ReportOptions options = sentryClientOptions("0000");
  EXPECT_EQ(options.dsn, "http://k@127.0.0.1:1/5");
  EXPECT_EQ(options.release, "1.2.3");
  EXPECT_EQ(options.server_name, "tarvo-gateway-mqtt-0000");
  EXPECT_EQ(options.environment, "production");
  // The tag's key is what follows SENTRY_TAGS_, with its case kept.
  EXPECT_EQ(options.tags.at("site"), "plant-3");
  ::unsetenv("SENTRY_DSN");
  ::unsetenv("SENTRY_RELEASE");
  ::unsetenv("SENTRY_TAGS_site");
}

// Without SENTRY_RELEASE the release is the commit a build service names.
TEST(SentryClientOptionsTest, ReleaseFromABuildServicesCommit) {
  const char* const kServices[] = {"HEROKU_SLUG_COMMIT", "SOURCE_VERSION", "CODEBUILD_RESOLVED_SOURCE_VERSION",
                                   "CIRCLE_SHA1", "GITHUB_SHA", "VERCEL_GIT_COMMIT_SHA"};
  ::unsetenv("SENTRY_RELEASE");
  for (const char* name : kServices) {
    ::setenv(name, "0123abcd", 1);
    EXPECT_EQ(sentryClientOptions("0000").release, "0123abcd") << name;
    ::setenv(name, "", 1);  // empty counts as unset
    // Compared for inequality only: the test leaves open which release applies once the variable
    // is empty.
    EXPECT_NE(sentryClientOptions("0000").release, "0123abcd") << name;
    ::unsetenv(name);
  }
  ::setenv("GITHUB_SHA", "from-github", 1);
  ::setenv("SENTRY_RELEASE", "site-7", 1);
  // Both variables are set at this point, so this checks the precedence: the explicit release wins
  // over the commit.
  EXPECT_EQ(sentryClientOptions("0000").release, "site-7");
  ::unsetenv("SENTRY_RELEASE");
  ::unsetenv("GITHUB_SHA");
}

TEST(LogNameTest, FollowsEnvironment) {
  // A null dir means the variable is unset, which selects the default directory. The last case
  // checks that a trailing slash is not doubled: "/tmp/y/" gives "/tmp/y/mqttLogs.log".
  struct Case {
    const char* dir;
    std::string path;
  } cases[] = {{nullptr, "/var/log/mqttLogs.log"}, {"/tmp/x", "/tmp/x/mqttLogs.log"}, {"/tmp/y/", "/tmp/y/mqttLogs.log"}};
  for (const Case& c : cases) {
    if (c.dir == nullptr) {
      ::unsetenv("TARVO_GATEWAY_LOG_DIR");
    } else {
      ::setenv("TARVO_GATEWAY_LOG_DIR", c.dir, 1);
    }
    EXPECT_EQ(logName(), c.path);
  }
  ::unsetenv("TARVO_GATEWAY_LOG_DIR");
}

}  // namespace
}  // namespace gateway::logger
