#include "internal/utils/logger/error_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "internal/utils/logger/dsn.h"
#include "tests/logger/collector.h"
#include "tests/testing/testing.h"

namespace gateway::logger {
namespace {

using ::gateway::testing::Collector;
using ::gateway::testing::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DsnTest, EndpointAndAuth) {
  struct Case {
    std::string dsn;
    std::string url;
  } cases[] = {
      {"https://abc@o1.reports.example/42", "https://o1.reports.example/api/42/envelope/"},
      {"http://abc:secret@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/envelope/"},
      {"https://abc@reports.example/prefix/deep/7/", "https://reports.example/prefix/deep/api/7/envelope/"},
      {"HTTP://abc@[::1]:8080/3", "http://[::1]:8080/api/3/envelope/"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Dsn> dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn.ok()) << c.dsn << ": " << dsn.status();
    EXPECT_EQ(dsn->EnvelopeUrl(), c.url) << c.dsn;
    EXPECT_EQ(dsn->AuthHeader("x/1"), "Sentry sentry_version=7, sentry_client=x/1, sentry_key=abc");
  }
}

TEST(DsnTest, InvalidDsnErrorsNeverRepeatIt) {
  struct Case {
    std::string dsn;
    std::string error;
  } cases[] = {
      {"ftp://secretkey@reports.example/42", "DsnParseError: invalid scheme"},
      {"https://reports.example/42", "DsnParseError: empty username"},
      {"https://secretkey@reports.example/", "DsnParseError: empty project id"},
      {"https://secretkey@reports.example", "DsnParseError: empty project id"},
      {"secretkey at nowhere", "DsnParseError: invalid url"},
      {"https://secretkey@reports.example:notaport/42", "DsnParseError: invalid url"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Dsn> dsn = ParseDsn(c.dsn);
    EXPECT_EQ(dsn.status().message(), c.error) << c.dsn;
    EXPECT_THAT(std::string(dsn.status().message()), Not(HasSubstr("secretkey")));
  }
}

TEST(TagsTest, OnlySentryTagsVariables) {
  const char* env[] = {"SENTRY_TAGS_site=plant-3", "SENTRY_TAGS_line=", "SENTRY_TAGS_=x",
                       "SENTRY_DSN=http://k@h/1",  "PATH=/bin",         "sentry_tags_low=1",
                       nullptr};
  EXPECT_EQ(TagsFromEnvironment(env),
            (std::map<std::string, std::string>{{"site", "plant-3"}, {"line", ""}}));
}

TEST(EnvelopeTest, EventFields) {
  ReportOptions options;
  options.dsn = "http://secretkey@127.0.0.1:1/42";
  options.server_name = "tarvo-gateway-mqtt-gw1";
  options.tags = {{"site", "plant-3"}};
  HostInfo host = HostInfo::Current();
  const absl::Time t = absl::FromUnixMillis(1700000000123);
  // Invalid UTF-8 must not lose the event.
  const Entry entry{Level::kPanic, t, "Error \xff reading"};

  const std::string envelope = Envelope("0123456789abcdef0123456789abcdef", entry, options, host, t);
  ASSERT_EQ(envelope.back(), '\n');
  std::vector<std::string> lines = absl::StrSplit(envelope, '\n');
  ASSERT_EQ(lines.size(), 4u);
  const auto header = nlohmann::json::parse(lines[0]);
  const auto item = nlohmann::json::parse(lines[1]);
  const auto event = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(header["event_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], lines[2].size());
  EXPECT_EQ(event["event_id"], header["event_id"]);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["message"], "Error \xef\xbf\xbd reading");
  EXPECT_EQ(event["timestamp"], "2023-11-14T22:13:20.123000Z");
  EXPECT_EQ(event["logger"], kReportLoggerName);
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["server_name"], "tarvo-gateway-mqtt-gw1");
  EXPECT_EQ(event["tags"]["site"], "plant-3");
  EXPECT_FALSE(event.contains("release"));
  EXPECT_EQ(event["contexts"]["device"]["num_cpu"], host.num_cpu);
  EXPECT_FALSE(event["contexts"]["os"]["name"].get<std::string>().empty());
  for (const char* absent : {"exception", "stacktrace", "threads", "breadcrumbs", "user", "request"}) {
    EXPECT_FALSE(event.contains(absent)) << absent;
  }
  EXPECT_THAT(envelope, Not(HasSubstr("secretkey")));

  options.release = "abc123";
  EXPECT_EQ(nlohmann::json::parse(EventJson("id", entry, options, host))["release"], "abc123");
}

Entry Warning(std::string message) { return Entry{Level::kWarning, absl::Now(), std::move(message)}; }

TEST(ReportClientTest, DeliversToEnvelopeEndpoint) {
  Collector collector;
  ReportOptions options;
  options.dsn = collector.Dsn("publickey");
  auto client = ReportClient::Create(options);
  ASSERT_TRUE(client.ok());
  ReportHook hook(*client);
  EXPECT_FALSE(hook.Wants(Level::kInfo));
  EXPECT_TRUE(hook.Wants(Level::kWarning));
  EXPECT_TRUE(hook.Fire(Warning("Disk nearly full")).ok());
  ASSERT_TRUE((*client)->Flush(absl::Seconds(30)));

  const std::vector<Collector::Request> requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/42/envelope/");
  EXPECT_EQ(requests[0].headers.at("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_client=tarvo-gateway-report/1.0.0, sentry_key=publickey");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(Collector::Event(requests[0])["message"], "Disk nearly full");
}

TEST(ReportClientTest, ErrorAnswersAndDownServiceOnlyDropReports) {
  Collector failing(Collector::Mode::kFail);
  ReportOptions options;
  options.dsn = failing.Dsn();
  auto client = ReportClient::Create(options);
  ASSERT_TRUE(client.ok());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*client)->Capture(Warning("w")));
  EXPECT_TRUE(Eventually([&] { return failing.Requests().size() == 3; }, absl::Seconds(30)));

  options.dsn = absl::StrCat("http://k@127.0.0.1:", gateway::testing::FreePort(), "/1");
  auto down = ReportClient::Create(options);
  ASSERT_TRUE(down.ok());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*down)->Capture(Warning("w")));
  EXPECT_TRUE((*down)->Flush(absl::Seconds(30)));
}

// One event in flight to a service that never answers, thirty waiting: the
// next one is dropped, and Flush and destruction do not wait for the reply.
TEST(ReportClientTest, QueueOfThirtyWithSilentService) {
  Collector silent(Collector::Mode::kNeverAnswer);
  ReportOptions options;
  options.dsn = silent.Dsn();
  auto client = ReportClient::Create(options);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->Capture(Warning("in flight")));
  ASSERT_TRUE(Eventually([&] { return silent.Requests().size() == 1; }, absl::Seconds(30)));
  for (int i = 0; i < 30; ++i) EXPECT_TRUE((*client)->Capture(Warning("queued"))) << i;
  EXPECT_FALSE((*client)->Capture(Warning("dropped")));
  EXPECT_FALSE((*client)->Flush(absl::Milliseconds(100)));
  client->reset();  // cuts the exchange short instead of waiting 30 s
}

TEST(ReportClientTest, EmptyDsnDisablesReports) {
  auto client = ReportClient::Create(ReportOptions{});
  ASSERT_TRUE(client.ok());
  EXPECT_FALSE((*client)->enabled());
  EXPECT_FALSE((*client)->Capture(Warning("w")));
  EXPECT_TRUE((*client)->Flush(absl::Seconds(1)));
}

}  // namespace
}  // namespace gateway::logger
