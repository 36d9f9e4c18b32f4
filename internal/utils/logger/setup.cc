#include "internal/utils/logger/setup.h"

#include <unistd.h>

#include <cstdlib>

#include "internal/utils/logger/rotating_writer.h"

extern char** environ;

#ifndef GATEWAY_BUILD_SENTRY_DSN
#define GATEWAY_BUILD_SENTRY_DSN ""
#endif
#ifndef GATEWAY_BUILD_REVISION
#define GATEWAY_BUILD_REVISION ""
#endif

namespace gateway::logger {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Variables in which known build and hosting services name the commit they
// built, tried in this order when SENTRY_RELEASE is not set.
constexpr const char* kBuildServiceCommits[] = {
    "HEROKU_SLUG_COMMIT",                 // Heroku
    "SOURCE_VERSION",                     // Heroku builds
    "CODEBUILD_RESOLVED_SOURCE_VERSION",  // AWS CodeBuild
    "CIRCLE_SHA1",                        // CircleCI
    "GAE_DEPLOYMENT_ID",                  // Google App Engine
    "GITHUB_SHA",                         // GitHub Actions
    "COMMIT_REF",                         // Netlify
    "VERCEL_GIT_COMMIT_SHA",              // Vercel
    "ZEIT_GITHUB_COMMIT_SHA",             // Vercel, earlier names
    "ZEIT_GITLAB_COMMIT_SHA",
    "ZEIT_BITBUCKET_COMMIT_SHA",
};

}  // namespace

std::string logName() {
  std::string dir = Env("TARVO_GATEWAY_LOG_DIR");
  if (dir.empty()) dir = "/var/log/";
  if (dir.back() != '/') dir.push_back('/');
  return dir + "mqttLogs.log";
}

ReportOptions sentryClientOptions(std::string_view gateway_uid) {
  ReportOptions options;
  options.dsn = GATEWAY_BUILD_SENTRY_DSN;
  if (options.dsn.empty()) options.dsn = Env("SENTRY_DSN");
  options.release = Env("SENTRY_RELEASE");
  for (const char* name : kBuildServiceCommits) {
    if (!options.release.empty()) break;
    options.release = Env(name);
  }
  if (options.release.empty()) options.release = GATEWAY_BUILD_REVISION;
  options.tags = TagsFromEnvironment(environ);
  options.server_name = "tarvo-gateway-mqtt-" + std::string(gateway_uid);
  return options;
}

void SetupLogger(Logger& log, const config::MQTTConfig& config, ReportOptions report_options,
                 std::shared_ptr<Writer> standard_error, const std::string& log_file) {
  absl::StatusOr<std::shared_ptr<ReportClient>> client = ReportClient::Create(std::move(report_options));
  if (!client.ok()) log.Fatalf("Error intialize Sentry: %s", client.status());

  log.SetTimeLayout(TimeLayout::kRFC1123Z);
  log.SetLevel(config.DebugMode ? Level::kDebug : Level::kInfo);

  RotatingWriterOptions file_options;
  file_options.filename = log_file;
  log.SetOutput(std::make_shared<MultiWriter>(std::vector<std::shared_ptr<Writer>>{
                    std::move(standard_error), std::make_shared<RotatingWriter>(std::move(file_options))}),
                /*terminal=*/false);

  // The hook shares the client made above: same settings, so it cannot fail.
  log.AddHook(std::make_shared<ReportHook>(*client));
  if ((*client)->enabled()) {
    // A fatal exit would otherwise lose its own report.
    log.SetBeforeExit([c = *client] { c->Flush(kFatalReportGrace); });
  }
}

void SetupLogger() {
  const config::MQTTConfig& config = *config::GlobalConfig;
  SetupLogger(Log, config, sentryClientOptions(config.GatewayUID),
              StandardErrorWriter(), logName());
}

}  // namespace gateway::logger
