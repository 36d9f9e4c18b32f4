// Start-up configuration of the application logger `Log`.
//
//   config::CreateConfig();   // GlobalConfig is set
//   logger::SetupLogger();    // Log: RFC 1123 times, threshold from
//                             // DebugMode, standard error + log file,
//                             // error reports for warnings and worse
//
// Called once, on the main thread, before other threads log. An invalid
// error-reporting DSN is logged on `Log` (still in its initial state) as
// "Error intialize Sentry: %s" and ends the process with status 1.
//
// The DSN is the build's GATEWAY_SENTRY_DSN, else the environment's
// SENTRY_DSN; with neither, no reports are sent and nothing fails. Before a
// fatal exit, queued reports get up to kFatalReportGrace to leave.
#ifndef GATEWAY_INTERNAL_UTILS_LOGGER_SETUP_H_
#define GATEWAY_INTERNAL_UTILS_LOGGER_SETUP_H_

#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "config/config.h"
#include "internal/utils/logger/error_report.h"
#include "internal/utils/logger/logger.h"

namespace gateway::logger {

inline constexpr absl::Duration kFatalReportGrace = absl::Seconds(2);

// "<dir>mqttLogs.log", where <dir> is TARVO_GATEWAY_LOG_DIR (a trailing '/'
// added when missing) or "/var/log/".
std::string logName();

// Error-reporting settings for a gateway: DSN from the build or SENTRY_DSN,
// release from SENTRY_RELEASE or the build's source revision, tags from
// SENTRY_TAGS_* variables, server name "tarvo-gateway-mqtt-<GatewayUID>".
ReportOptions sentryClientOptions(std::string_view gateway_uid);

// Configures `Log` from GlobalConfig, which must be loaded.
void SetupLogger();

// The steps of SetupLogger on any logger, with every input given; lines go
// to `standard_error` and then to a rotating writer for `log_file`.
void SetupLogger(Logger& log, const config::MQTTConfig& config, ReportOptions report_options,
                 std::shared_ptr<Writer> standard_error, const std::string& log_file);

}  // namespace gateway::logger

#endif  // GATEWAY_INTERNAL_UTILS_LOGGER_SETUP_H_
