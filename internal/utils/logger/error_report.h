// Error reports: warnings and worse, sent as events to a service speaking
// the Sentry protocol.
//
//   ReportOptions options{.dsn = dsn, .server_name = "tarvo-gateway-mqtt-gw1"};
//   absl::StatusOr<std::shared_ptr<ReportClient>> client = ReportClient::Create(options);
//   if (!client.ok()) ...                       // an invalid DSN
//   logger.AddHook(std::make_shared<ReportHook>(*client));
//   logger.SetBeforeExit([c = *client] { c->Flush(absl::Seconds(2)); });
//
// Each event is one envelope POSTed to the DSN's envelope endpoint by the
// client's own worker thread, one request at a time, each bounded by about
// `request_timeout` from the connect to the last byte. HTTPS verifies the
// service's certificate and name against OpenSSL's default roots, which
// honour SSL_CERT_FILE and SSL_CERT_DIR. An HTTP proxy is taken from the
// environment at each report (see ProxyFromEnvironment): plain requests name
// the whole URL to it, HTTPS goes through its CONNECT tunnel; a proxy setting
// that cannot be used (socks5://...) drops the report. Of the answer only the
// status line and headers are read, at most kMaxResponseBytes: its content
// is of no use, and longer headers are cut off and the connection closed.
// The exchange runs on Boost.Asio and Beast in the worker, which loads
// OpenSSL's ciphers only for an HTTPS report.
// Capture only queues: at most `queue_size` events wait, and an event that
// finds the queue full is dropped without a word. Failed deliveries are
// dropped and reported nowhere. With an empty DSN the client is disabled: no
// thread, nothing queued, nothing sent.
//
// Reports carry the message, level, time, logger name, environment, server
// name, release, tags and a description of the host; never a stack trace,
// breadcrumbs, user data or the DSN.
//
// Thread safety: Capture and Flush may be called from any thread; Capture
// takes one mutex briefly and never waits for the network.
#ifndef GATEWAY_INTERNAL_UTILS_LOGGER_ERROR_REPORT_H_
#define GATEWAY_INTERNAL_UTILS_LOGGER_ERROR_REPORT_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/utils/logger/dsn.h"
#include "internal/utils/logger/logger.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace gateway::logger {

// Identification of this reporting library, "<name>/<version>".
inline constexpr std::string_view kReportClientName = "tarvo-gateway-report/1.0.0";
// The logger name carried by every event.
inline constexpr std::string_view kReportLoggerName = "gateway.logger";

struct ReportOptions {
  std::string dsn;  // empty: reports are off
  std::string environment = "production";
  std::string server_name;
  std::string release;  // omitted from events when empty
  std::map<std::string, std::string> tags;
  // No traces are ever started, so this only documents the setting.
  double traces_sample_rate = 0.2;
  absl::Duration request_timeout = absl::Seconds(30);
  size_t queue_size = 30;
};

// Tags from "SENTRY_TAGS_<tag>=<value>" entries of a NULL-terminated
// environment block (the tag name is the rest of the variable's name).
std::map<std::string, std::string> TagsFromEnvironment(const char* const* env);

// What events say about the machine and the program.
struct HostInfo {
  std::string os_name;         // "Linux"
  std::string kernel_version;  // uname release
  std::string arch;            // uname machine, e.g. "x86_64"
  unsigned num_cpu = 0;
  std::string runtime_name;    // the C++ compiler
  std::string runtime_version;
  std::map<std::string, std::string> modules;  // linked libraries and versions

  static HostInfo Current();
};

// The most of an answer that is read (status line and headers; the body is
// left unread). The service answers with a few hundred bytes.
inline constexpr size_t kMaxResponseBytes = 16 * 1024;

// An HTTP proxy for the error reports.
struct ProxySetting {
  std::string host;  // IPv6 addresses without brackets
  int port = 1080;
  std::string user;  // percent-decoded; empty when none
  std::string password;
};

// The proxy for a request to <scheme>://<host>, from the environment as
// `getenv` gives it: none when no_proxy (else NO_PROXY) names the host
// ("*", a name or domain suffix, an IP address or CIDR range; entries
// separated by commas); else <scheme>_proxy, then <SCHEME>_PROXY (never
// HTTP_PROXY, which a CGI request could set), then all_proxy, ALL_PROXY.
// The first variable that is set decides; an empty one means no proxy. The
// proxy is "[http://][user[:password]@]host[:port]", port 1080 when not
// given; other schemes (https://, socks5://, ...) are not supported and give
// an error, which never repeats the setting.
absl::StatusOr<std::optional<ProxySetting>> ProxyFromEnvironment(
    std::string_view scheme, std::string_view host, absl::FunctionRef<const char*(const char*)> getenv);

// Whether a no_proxy list names `host` (see above).
bool NoProxyMatches(std::string_view host, std::string_view no_proxy);

// "fatal" for panic and fatal, "error", "warning"; other levels by name.
std::string_view ReportLevel(Level level);

// The event's JSON object.
std::string EventJson(std::string_view event_id, const Entry& entry, const ReportOptions& options,
                      const HostInfo& host);
// The envelope (header, item header, event; one line each) for one event.
std::string Envelope(std::string_view event_id, const Entry& entry, const ReportOptions& options,
                     const HostInfo& host, absl::Time sent_at);

class ReportClient {
 public:
  // Fails only on a DSN that is set but cannot be parsed; the error text
  // never contains the DSN.
  static absl::StatusOr<std::shared_ptr<ReportClient>> Create(ReportOptions options);
  // Stops the worker; an exchange in progress is cut short.
  ~ReportClient();
  ReportClient(const ReportClient&) = delete;
  ReportClient& operator=(const ReportClient&) = delete;

  bool enabled() const { return enabled_; }
  // Queues an event for `entry`; false when disabled or dropped.
  bool Capture(const Entry& entry);
  // Waits until every event queued so far has been sent or given up, or
  // until `timeout` passes; true when nothing is left. Returns at once
  // when disabled.
  bool Flush(absl::Duration timeout);

 private:
  ReportClient(ReportOptions options, Dsn dsn);
  void Run();
  void Send(const Entry& entry);

  const ReportOptions options_;
  const Dsn dsn_;
  const bool enabled_;
  const HostInfo host_info_;
  std::string server_host_;  // the DSN's host, IPv6 addresses without brackets
  int server_port_ = 0;
  std::string path_;  // of the envelope endpoint
  std::string auth_header_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_ ABSL_GUARDED_BY(mu_);
  bool busy_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // The context of the exchange in progress, which the destructor stops.
  boost::asio::io_context* in_flight_ ABSL_GUARDED_BY(mu_) = nullptr;
  std::atomic<bool> abort_{false};
  // Runs from Create to the destructor when enabled.
  std::thread worker_;
};

// The logger hook: hands warning, error, fatal and panic messages to the
// client. Never fails and never blocks.
class ReportHook : public Hook {
 public:
  explicit ReportHook(std::shared_ptr<ReportClient> client) : client_(std::move(client)) {}
  bool Wants(Level level) const override { return level <= Level::kWarning; }
  absl::Status Fire(const Entry& entry) override;

 private:
  std::shared_ptr<ReportClient> client_;
};

}  // namespace gateway::logger

#endif  // GATEWAY_INTERNAL_UTILS_LOGGER_ERROR_REPORT_H_
