#include "internal/utils/logger/error_report.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/version.hpp>

#include "absl/random/random.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "internal/utils/tls/peer.h"
#include "nlohmann/json.hpp"

namespace gateway::logger {
namespace {

using Json = nlohmann::json;

std::string Rfc3339Utc(absl::Time t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E6SZ", t, absl::UTCTimeZone());
}

// Invalid UTF-8 in a message becomes U+FFFD instead of failing the event.
std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string NewEventId() {
  thread_local absl::BitGen gen;
  return absl::StrFormat("%016x%016x", absl::Uniform<uint64_t>(gen), absl::Uniform<uint64_t>(gen));
}

Json Sdk() {
  const std::string_view client = kReportClientName;
  const size_t slash = client.find('/');
  return {{"name", std::string(client.substr(0, slash))}, {"version", std::string(client.substr(slash + 1))}};
}

using Clock = std::chrono::steady_clock;

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Abseil here has a string_view of its own.
absl::string_view Abs(std::string_view text) { return absl::string_view(text.data(), text.size()); }

// One report exchange, step by step on the worker's own io_context: every
// step starts one operation and runs the context until that operation is
// done, the exchange's deadline passes or the client stops the context. A
// step that does not end in time ends the exchange: its operation is still
// pending, so the context is never run again and is destroyed with it.
class Exchange {
 public:
  Exchange(asio::io_context& io, Clock::time_point deadline, const std::atomic<bool>& abort)
      : io_(io), deadline_(deadline), abort_(abort) {}

  // `start` is called with a handler taking the operation's error code
  // (and whatever else the operation passes).
  template <typename Start>
  ErrorCode Await(Start start) {
    std::optional<ErrorCode> result;
    start([&result](const ErrorCode& ec, auto&&...) { result = ec; });
    io_.restart();
    // Checked after the restart: a stop from the client comes after the flag.
    if (abort_) return asio::error::operation_aborted;
    while (!result && io_.run_one_until(deadline_) > 0) {
    }
    if (!result) return io_.stopped() && abort_ ? asio::error::operation_aborted : asio::error::timed_out;
    return *result;
  }

  // A TCP connection to host:port, trying each address found in turn.
  ErrorCode Connect(tcp::socket& socket, const std::string& host, int port) {
    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    ErrorCode ec = Await([&](auto done) {
      resolver.async_resolve(host, std::to_string(port),
                             [&endpoints, done](const ErrorCode& e, tcp::resolver::results_type found) mutable {
                               endpoints = std::move(found);
                               done(e);
                             });
    });
    if (ec) return ec;
    return Await([&](auto done) { asio::async_connect(socket, endpoints, done); });
  }

  // Writes `message` and reads the status line and headers of the answer
  // into `parser`, at most kMaxResponseBytes in all. The body is never
  // read: the exchange ends with the headers.
  template <typename Stream, typename Message, typename Parser>
  ErrorCode Transact(Stream& stream, Message& message, Parser& parser) {
    ErrorCode ec = Await([&](auto done) { http::async_write(stream, message, done); });
    if (ec) return ec;
    parser.header_limit(kMaxResponseBytes);
    buffer_.consume(buffer_.size());
    return Await([&](auto done) { http::async_read_header(stream, buffer_, parser, done); });
  }

  // Bytes read beyond the answer's headers.
  size_t left_over() const { return buffer_.size(); }

 private:
  asio::io_context& io_;
  const Clock::time_point deadline_;
  const std::atomic<bool>& abort_;
  boost::beast::flat_buffer buffer_{kMaxResponseBytes};
};

// Asks the HTTP proxy on `socket` for a tunnel to `target` ("host:port"):
// any 2xx answer opens it.
ErrorCode OpenTunnel(Exchange& exchange, tcp::socket& socket, const std::string& target,
                     const ProxySetting& proxy) {
  http::request<http::empty_body> request{http::verb::connect, target, 11};
  request.set(http::field::host, target);
  if (!proxy.user.empty()) {
    request.set(http::field::proxy_authorization,
                "Basic " + absl::Base64Escape(proxy.user + ":" + proxy.password));
  }
  request.set(http::field::user_agent, std::string(kReportClientName));
  http::response_parser<http::empty_body> answer;
  answer.skip(true);  // an answer to CONNECT has no body
  ErrorCode ec = exchange.Transact(socket, request, answer);
  if (ec) return ec;
  // The service speaks only after the TLS client, so nothing of the tunnel
  // can have come with the answer.
  if (exchange.left_over() != 0 || answer.get().result_int() / 100 != 2) return asio::error::connection_refused;
  return {};
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int value = 0;
    if (text[i] == '%' && i + 2 < text.size() && absl::ascii_isxdigit(text[i + 1]) &&
        absl::ascii_isxdigit(text[i + 2])) {
      (void)absl::SimpleHexAtoi(Abs(text.substr(i + 1, 2)), &value);
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// "[http://][user[:password]@]host[:port][/...]".
absl::StatusOr<ProxySetting> ParseProxy(std::string_view text) {
  const size_t scheme_end = text.find("://");
  if (scheme_end != std::string_view::npos) {
    if (!absl::EqualsIgnoreCase(Abs(text.substr(0, scheme_end)), "http")) {
      return absl::UnimplementedError("only http:// proxies are supported for error reports");
    }
    text.remove_prefix(scheme_end + 3);
  }
  text = text.substr(0, text.find_first_of("/?#"));
  ProxySetting proxy;
  if (const size_t at = text.rfind('@'); at != std::string_view::npos) {
    const std::string_view login = text.substr(0, at);
    const size_t colon = login.find(':');
    proxy.user = PercentDecode(login.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = PercentDecode(login.substr(colon + 1));
    text.remove_prefix(at + 1);
  }
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return absl::InvalidArgumentError("invalid proxy address");
    proxy.host = std::string(text.substr(1, close - 1));
    text.remove_prefix(close + 1);
    if (text.starts_with(':')) port = text.substr(1);
    else if (!text.empty()) return absl::InvalidArgumentError("invalid proxy address");
  } else {
    const size_t colon = text.find(':');
    proxy.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  if (proxy.host.empty()) return absl::InvalidArgumentError("invalid proxy address");
  if (!port.empty() && (!absl::SimpleAtoi(Abs(port), &proxy.port) || proxy.port <= 0 || proxy.port > 65535)) {
    return absl::InvalidArgumentError("invalid proxy address");
  }
  return proxy;
}

// Whether `host` (an IP address of `family`) lies in `range`, an address
// with an optional "/bits" (no bits: the address itself).
bool InRange(int family, const unsigned char* host, std::string_view range) {
  const size_t slash = range.find('/');
  const int width = family == AF_INET ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    if (!absl::SimpleAtoi(Abs(range.substr(slash + 1)), &bits) || bits < 0 || bits > width) return false;
    if (bits == 0) bits = width;
  }
  unsigned char net[16];
  if (::inet_pton(family, std::string(range.substr(0, slash)).c_str(), net) != 1) return false;
  const int bytes = bits / 8;
  if (std::memcmp(host, net, static_cast<size_t>(bytes)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (host[bytes] & mask) == (net[bytes] & mask);
}

}  // namespace

bool NoProxyMatches(std::string_view host, std::string_view no_proxy) {
  if (no_proxy.empty()) return false;
  if (no_proxy == "*") return true;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  unsigned char address[16];
  int family = 0;
  const std::string host_text(host);
  if (::inet_pton(AF_INET, host_text.c_str(), address) == 1) {
    family = AF_INET;
  } else if (::inet_pton(AF_INET6, host_text.c_str(), address) == 1) {
    family = AF_INET6;
  } else if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  while (i < no_proxy.size()) {
    while (i < no_proxy.size() && blank(no_proxy[i])) ++i;
    size_t end = i;
    while (end < no_proxy.size() && !blank(no_proxy[end]) && no_proxy[end] != ',') ++end;
    std::string_view token = no_proxy.substr(i, end - i);
    i = end;
    if (!token.empty()) {
      if (family != 0) {
        if (InRange(family, address, token)) return true;
      } else {
        if (token.ends_with('.')) token.remove_suffix(1);
        if (token.starts_with('.')) token.remove_prefix(1);
        if (!token.empty() && token.size() <= host.size() &&
            absl::EqualsIgnoreCase(Abs(token), Abs(host.substr(host.size() - token.size()))) &&
            (token.size() == host.size() || host[host.size() - token.size() - 1] == '.')) {
          return true;
        }
      }
    }
    while (i < no_proxy.size() && blank(no_proxy[i])) ++i;
    // Entries are separated by commas; anything else ends the list.
    if (i >= no_proxy.size() || no_proxy[i] != ',') break;
    while (i < no_proxy.size() && no_proxy[i] == ',') ++i;
  }
  return false;
}

absl::StatusOr<std::optional<ProxySetting>> ProxyFromEnvironment(
    std::string_view scheme, std::string_view host, absl::FunctionRef<const char*(const char*)> getenv) {
  const char* no_proxy = getenv("no_proxy");
  if (no_proxy == nullptr) no_proxy = getenv("NO_PROXY");
  if (no_proxy != nullptr && NoProxyMatches(host, no_proxy)) return std::nullopt;

  const std::string lower = absl::AsciiStrToLower(Abs(scheme)) + "_proxy";
  const char* value = getenv(lower.c_str());
  if (value == nullptr && lower != "http_proxy") value = getenv(absl::AsciiStrToUpper(lower).c_str());
  if (value == nullptr) value = getenv("all_proxy");
  if (value == nullptr) value = getenv("ALL_PROXY");
  if (value == nullptr || *value == '\0') return std::nullopt;
  absl::StatusOr<ProxySetting> proxy = ParseProxy(value);
  if (!proxy.ok()) return proxy.status();
  return *std::move(proxy);
}

std::map<std::string, std::string> TagsFromEnvironment(const char* const* env) {
  constexpr std::string_view kPrefix = "SENTRY_TAGS_";
  std::map<std::string, std::string> tags;
  for (; env != nullptr && *env != nullptr; ++env) {
    std::string_view entry = *env;
    if (!entry.starts_with(kPrefix)) continue;
    entry.remove_prefix(kPrefix.size());
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    tags[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return tags;
}

HostInfo HostInfo::Current() {
  HostInfo info;
  struct utsname uts;
  if (::uname(&uts) == 0) {
    info.os_name = uts.sysname;
    info.kernel_version = uts.release;
    info.arch = uts.machine;
  }
  info.num_cpu = std::thread::hardware_concurrency();
#if defined(__clang__)
  info.runtime_name = "clang";
  info.runtime_version = __clang_version__;
#elif defined(__GNUC__)
  info.runtime_name = "gcc";
  info.runtime_version = __VERSION__;
#endif
  info.modules["boost"] = BOOST_LIB_VERSION;
  info.modules["openssl"] = OpenSSL_version(OPENSSL_VERSION_STRING);
  info.modules["zlib"] = zlibVersion();
  return info;
}

std::string_view ReportLevel(Level level) {
  if (level == Level::kPanic) return "fatal";
  return LevelName(level);
}

std::string EventJson(std::string_view event_id, const Entry& entry, const ReportOptions& options,
                      const HostInfo& host) {
  Json event = {
      {"event_id", event_id},
      {"timestamp", Rfc3339Utc(entry.time)},
      {"level", ReportLevel(entry.level)},
      {"logger", kReportLoggerName},
      {"message", entry.message},
      {"platform", "native"},
      {"environment", options.environment},
      {"server_name", options.server_name},
      {"sdk", Sdk()},
      {"contexts",
       {{"os", {{"name", host.os_name}, {"kernel_version", host.kernel_version}}},
        {"device", {{"arch", host.arch}, {"num_cpu", host.num_cpu}}},
        {"runtime", {{"name", host.runtime_name}, {"version", host.runtime_version}}}}},
      {"modules", host.modules},
  };
  if (!options.release.empty()) event["release"] = options.release;
  if (!options.tags.empty()) event["tags"] = options.tags;
  return Dump(event);
}

std::string Envelope(std::string_view event_id, const Entry& entry, const ReportOptions& options,
                     const HostInfo& host, absl::Time sent_at) {
  const std::string event = EventJson(event_id, entry, options, host);
  const Json header = {{"event_id", event_id}, {"sent_at", Rfc3339Utc(sent_at)}, {"sdk", Sdk()}};
  const Json item = {{"type", "event"}, {"length", event.size()}, {"content_type", "application/json"}};
  return Dump(header) + "\n" + Dump(item) + "\n" + event + "\n";
}

absl::StatusOr<std::shared_ptr<ReportClient>> ReportClient::Create(ReportOptions options) {
  Dsn dsn;
  if (!options.dsn.empty()) {
    absl::StatusOr<Dsn> parsed = ParseDsn(options.dsn);
    if (!parsed.ok()) return parsed.status();
    dsn = *std::move(parsed);
  }
  return std::shared_ptr<ReportClient>(new ReportClient(std::move(options), std::move(dsn)));
}

ReportClient::ReportClient(ReportOptions options, Dsn dsn)
    : options_(std::move(options)),
      dsn_(std::move(dsn)),
      enabled_(!options_.dsn.empty()),
      host_info_(HostInfo::Current()) {
  if (!enabled_) return;
  server_host_ = dsn_.host;
  if (server_host_.starts_with('[')) server_host_ = server_host_.substr(1, server_host_.size() - 2);
  server_port_ = dsn_.scheme == "https" ? 443 : 80;
  if (!dsn_.port.empty()) (void)absl::SimpleAtoi(dsn_.port, &server_port_);
  path_ = dsn_.path + "api/" + dsn_.project_id + "/envelope/";
  auth_header_ = dsn_.AuthHeader(kReportClientName);
  worker_ = std::thread([this] { Run(); });
}

ReportClient::~ReportClient() {
  if (!worker_.joinable()) return;
  abort_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (in_flight_ != nullptr) in_flight_->stop();  // ends the exchange in progress
  }
  cv_.notify_all();
  worker_.join();
}

bool ReportClient::Capture(const Entry& entry) {
  if (!enabled_) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || queue_.size() >= options_.queue_size) return false;
    queue_.push_back(entry);
  }
  cv_.notify_all();
  return true;
}

bool ReportClient::Flush(absl::Duration timeout) {
  if (!enabled_) return true;
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, absl::ToChronoNanoseconds(timeout),
                      [this] { return queue_.empty() && !busy_; });
}

void ReportClient::Run() {
  // A write to a connection the service has closed fails with EPIPE instead
  // of ending the process (TLS writes go through OpenSSL's own write()).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    Send(entry);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void ReportClient::Send(const Entry& entry) {
  // Read for every report, like the broker connection reads SSL_CERT_FILE
  // and SSL_CERT_DIR when it connects.
  absl::StatusOr<std::optional<ProxySetting>> proxy =
      ProxyFromEnvironment(dsn_.scheme, server_host_, [](const char* name) { return std::getenv(name); });
  if (!proxy.ok()) return;  // a proxy that cannot be used: the event is dropped
  const bool tls = dsn_.scheme == "https";

  // The host and port as the request names them: the port only when the
  // DSN gives one.
  const std::string authority = dsn_.host + (dsn_.port.empty() ? "" : ":" + dsn_.port);
  // Requests through a plain proxy name the whole URL.
  http::request<http::string_body> request{http::verb::post, *proxy && !tls ? dsn_.EnvelopeUrl() : path_, 11};
  request.set(http::field::host, authority);
  request.set(http::field::user_agent, std::string(kReportClientName));
  request.set(http::field::content_type, "application/x-sentry-envelope");
  request.set("X-Sentry-Auth", auth_header_);
  request.set(http::field::connection, "close");
  if (*proxy && !tls && !(*proxy)->user.empty()) {
    request.set(http::field::proxy_authorization,
                "Basic " + absl::Base64Escape((*proxy)->user + ":" + (*proxy)->password));
  }
  request.body() = Envelope(NewEventId(), entry, options_, host_info_, absl::Now());
  request.prepare_payload();

  // Declared first, so that the sockets go before it.
  asio::io_context io(1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    in_flight_ = &io;
  }
  const Clock::time_point deadline = Clock::now() + absl::ToChronoNanoseconds(options_.request_timeout);
  Exchange exchange(io, deadline, abort_);
  // The answer's content is of no use: only its headers are read.
  http::response_parser<http::empty_body> answer;
  // The outcome is not reported anywhere: a failed delivery is a dropped event.
  [&] {
    tcp::socket socket(io);
    if (*proxy) {
      if (exchange.Connect(socket, (*proxy)->host, (*proxy)->port)) return;
    } else {
      if (exchange.Connect(socket, server_host_, server_port_)) return;
    }
    if (!tls) {
      (void)exchange.Transact(socket, request, answer);
      return;
    }
    if (*proxy) {
      const std::string host = server_host_.find(':') == std::string::npos ? server_host_ : "[" + server_host_ + "]";
      if (OpenTunnel(exchange, socket, host + ":" + std::to_string(server_port_), **proxy)) return;
    }
    asio::ssl::context context(asio::ssl::context::tls_client);
    ErrorCode ec;
    context.set_default_verify_paths(ec);
    if (ec) return;
    context.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    asio::ssl::stream<tcp::socket&> stream(socket, context);
    if (!tls::PrepareTlsClient(stream.native_handle(), server_host_).ok()) return;
    if (exchange.Await([&](auto done) { stream.async_handshake(asio::ssl::stream_base::client, done); })) return;
    (void)exchange.Transact(stream, request, answer);
  }();
  ERR_clear_error();
  std::lock_guard<std::mutex> lock(mu_);
  in_flight_ = nullptr;
}

absl::Status ReportHook::Fire(const Entry& entry) {
  (void)client_->Capture(entry);
  return absl::OkStatus();
}

}  // namespace gateway::logger
