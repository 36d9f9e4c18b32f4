#include "internal/utils/logger/error_report.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "absl/random/random.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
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

// Abseil here has a string_view of its own.
absl::string_view Abs(std::string_view text) { return absl::string_view(text.data(), text.size()); }

// The connection of one report exchange, plain or TLS, as the HTTP client
// reads and writes it. Every wait ends at the exchange's deadline or when
// the client is being destroyed, and at most `read_budget` bytes are read:
// the client library itself bounds neither a trickling peer nor the size of
// an answer's headers.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(int fd, SSL* ssl, Clock::time_point deadline, size_t read_budget,
                const std::atomic<bool>& abort)
      : fd_(fd), ssl_(ssl), deadline_(deadline), left_(read_budget), abort_(abort) {}

  bool is_readable() const override { return (ssl_ != nullptr && SSL_pending(ssl_) > 0) || Wait(POLLIN); }
  bool is_writable() const override { return Wait(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (left_ == 0) return -1;  // longer than any answer of the service
    size = std::min({size, left_, static_cast<size_t>(INT_MAX)});
    while (true) {
      ssize_t n;
      if (ssl_ != nullptr) {
        if (SSL_pending(ssl_) == 0 && !Wait(POLLIN)) return -1;
        ERR_clear_error();
        const int r = SSL_read(ssl_, ptr, static_cast<int>(size));
        if (r <= 0) {
          const int error = SSL_get_error(ssl_, r);
          if (error == SSL_ERROR_WANT_READ) continue;
          if (error == SSL_ERROR_WANT_WRITE && Wait(POLLOUT)) continue;
          return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        n = r;
      } else {
        if (!Wait(POLLIN)) return -1;
        n = ::recv(fd_, ptr, size, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n < 0) return -1;
      }
      left_ -= static_cast<size_t>(n);
      return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    size = std::min(size, static_cast<size_t>(INT_MAX));
    while (true) {
      if (abort_) return -1;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        const int r = SSL_write(ssl_, ptr, static_cast<int>(size));
        if (r > 0) return r;
        const int error = SSL_get_error(ssl_, r);
        if (error == SSL_ERROR_WANT_WRITE && Wait(POLLOUT)) continue;
        if (error == SSL_ERROR_WANT_READ && Wait(POLLIN)) continue;
        return -1;
      }
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && Wait(POLLOUT)) continue;
      return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(::getsockname, ip, port); }
  int socket() const override { return fd_; }

 private:
  // True when `events` (or a hang-up or error) came before the deadline.
  bool Wait(short events) const {
    while (!abort_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      // In slices, so that a client being destroyed is noticed soon.
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void Address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host;
    port = std::atoi(service);
  }

  const int fd_;
  SSL* const ssl_;
  const Clock::time_point deadline_;
  size_t left_;
  const std::atomic<bool>& abort_;
};

// The library's client (plain or TLS) with its exchanges on a BoundedStream.
template <typename Base>
class BoundedClient : public Base {
 public:
  BoundedClient(const std::string& host, int port, Clock::time_point deadline, const std::atomic<bool>& abort)
      : Base(host, port), deadline_(deadline), abort_(abort) {}

 private:
  bool process_socket(const typename Base::Socket& socket,
                      std::function<bool(httplib::Stream&)> callback) override {
    if (abort_) return false;
    // Non-blocking, so that a TLS record that arrives in pieces cannot hold
    // a read past the deadline.
    const int flags = ::fcntl(socket.sock, F_GETFL);
    if (flags < 0 || ::fcntl(socket.sock, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    BoundedStream stream(socket.sock, socket.ssl, deadline_, kMaxResponseBytes, abort_);
    return callback(stream);
  }

  const Clock::time_point deadline_;
  const std::atomic<bool>& abort_;
};

// A TCP connection to host:port, made before `deadline`; -1 when none.
int ConnectTcp(const std::string& host, int port, Clock::time_point deadline, const std::atomic<bool>& abort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      int error = errno;
      if (error == EINPROGRESS) {
        BoundedStream wait(fd, nullptr, deadline, 0, abort);
        socklen_t len = sizeof error;
        error = wait.is_writable() && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 ? error : ETIMEDOUT;
      }
      if (error != 0) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// Asks the HTTP proxy on `fd` for a tunnel to `target` ("host:port") and
// reads its answer, at most kMaxResponseBytes of it, a byte at a time so
// that nothing of the tunnel's own traffic is taken.
bool OpenTunnel(int fd, const std::string& target, const ProxySetting& proxy, Clock::time_point deadline,
                const std::atomic<bool>& abort) {
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.user.empty()) {
    request += "Proxy-Authorization: Basic " + absl::Base64Escape(proxy.user + ":" + proxy.password) + "\r\n";
  }
  request += "User-Agent: " + std::string(kReportClientName) + "\r\n\r\n";
  BoundedStream stream(fd, nullptr, deadline, kMaxResponseBytes, abort);
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = stream.write(request.data() + sent, request.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  while (!absl::EndsWith(answer, "\r\n\r\n")) {
    char c;
    if (stream.read(&c, 1) != 1) return false;
    answer.push_back(c);
  }
  // "HTTP/1.1 200 Connection established": any 2xx opens the tunnel.
  const size_t blank = answer.find(' ');
  return answer.starts_with("HTTP/") && blank != std::string::npos && answer.compare(blank + 1, 1, "2") == 0;
}

// The TLS client through an HTTP proxy: it opens the CONNECT tunnel itself.
// The library's own tunnel code holds a lock that its answer handling takes
// again (a proxy answering "Connection: close" hangs it for good), and bounds
// neither the time nor the size of the proxy's answer.
class TunnelledTlsClient : public BoundedClient<httplib::SSLClient> {
 public:
  TunnelledTlsClient(const std::string& host, int port, ProxySetting proxy, Clock::time_point deadline,
                     const std::atomic<bool>& abort)
      : BoundedClient(host, port, deadline, abort), proxy_(std::move(proxy)), deadline_(deadline), abort_(abort),
        target_((host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + std::to_string(port)) {}

 private:
  bool create_and_connect_socket(Socket& socket, httplib::Error& error) override {
    if (!is_valid()) {
      error = httplib::Error::SSLConnection;
      return false;
    }
    const int fd = ConnectTcp(proxy_.host, proxy_.port, deadline_, abort_);
    if (fd < 0) {
      error = httplib::Error::Connection;
      return false;
    }
    if (!OpenTunnel(fd, target_, proxy_, deadline_, abort_)) {
      ::close(fd);
      error = httplib::Error::Connection;
      return false;
    }
    socket.sock = fd;
    return true;
  }

  const ProxySetting proxy_;
  const Clock::time_point deadline_;
  const std::atomic<bool>& abort_;
  const std::string target_;
};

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
  info.modules["cpp-httplib"] = CPPHTTPLIB_VERSION;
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
    if (in_flight_ != nullptr) in_flight_->stop();  // wakes a wait on its socket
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

  const Clock::time_point deadline = Clock::now() + absl::ToChronoNanoseconds(options_.request_timeout);
  std::unique_ptr<httplib::ClientImpl> http;
  if (dsn_.scheme == "https") {
    std::unique_ptr<httplib::SSLClient> tls;
    if (*proxy) {
      tls = std::make_unique<TunnelledTlsClient>(server_host_, server_port_, **proxy, deadline, abort_);
    } else {
      tls = std::make_unique<BoundedClient<httplib::SSLClient>>(server_host_, server_port_, deadline, abort_);
    }
    tls->enable_server_certificate_verification(true);
    http = std::move(tls);
  } else {
    http = std::make_unique<BoundedClient<httplib::ClientImpl>>(server_host_, server_port_, deadline, abort_);
    if (*proxy) {  // requests to the proxy name the whole URL
      http->set_proxy((*proxy)->host, (*proxy)->port);
      if (!(*proxy)->user.empty()) http->set_proxy_basic_auth((*proxy)->user, (*proxy)->password);
    }
  }
  // Connecting and the TLS handshake, done by the library before the
  // bounded exchange, get half the time each.
  const auto half = absl::ToChronoMicroseconds(options_.request_timeout / 2);
  http->set_connection_timeout(half);
  http->set_read_timeout(half);
  http->set_write_timeout(half);
  http->set_keep_alive(false);
  http->set_follow_location(false);
  http->set_url_encode(false);
  http->set_decompress(false);

  httplib::Request request;
  request.method = "POST";
  request.path = path_;
  request.headers = {{"User-Agent", std::string(kReportClientName)},
                     {"Content-Type", "application/x-sentry-envelope"},
                     {"X-Sentry-Auth", auth_header_}};
  request.body = Envelope(NewEventId(), entry, options_, host_info_, absl::Now());
  // The answer's content is of no use; BoundedStream caps how much is read.
  request.content_receiver = [](const char*, size_t, uint64_t, uint64_t) { return true; };
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    in_flight_ = http.get();
  }
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  // The outcome is not reported anywhere: a failed delivery is a dropped event.
  (void)http->send(request, response, error);
  std::lock_guard<std::mutex> lock(mu_);
  in_flight_ = nullptr;
}

absl::Status ReportHook::Fire(const Entry& entry) {
  (void)client_->Capture(entry);
  return absl::OkStatus();
}

}  // namespace gateway::logger
