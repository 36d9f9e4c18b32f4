#include "internal/handler/mqtt/connect_error.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"

namespace gateway::broker {
namespace {

// The way to the broker: a plain socket, or TLS over it.
class Conn {
 public:
  Conn(int fd, int timeout_ms) : fd_(fd) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The TLS handshake as the client makes it: the host's trusted roots
  // (honouring SSL_CERT_FILE / SSL_CERT_DIR) and the host name checked.
  std::string StartTls(const std::string& host) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return "tls: no context";
    SSL_CTX_set_default_verify_paths(ctx_);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    unsigned char ip[16];
    if (::inet_pton(AF_INET, host.c_str(), ip) == 1 || ::inet_pton(AF_INET6, host.c_str(), ip) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
    ERR_clear_error();
    if (SSL_connect(ssl_) == 1) return "";
    if (const long verify = SSL_get_verify_result(ssl_); verify != X509_V_OK) {
      return absl::StrCat("tls: certificate verify failed: ", X509_verify_cert_error_string(verify));
    }
    if (const unsigned long e = ERR_get_error(); e != 0) {
      if (const char* reason = ERR_reason_error_string(e)) return absl::StrCat("tls: ", reason);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return "tls: handshake i/o timeout";
    return "tls: handshake failed: connection closed";
  }

  bool Write(absl::string_view data) {
    if (ssl_ != nullptr) return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // The first line of the peer's answer, without its line end; "" when none
  // came in time.
  std::string ReadLine() {
    std::string line;
    char c;
    while (line.size() < 1024) {
      const int n = ssl_ != nullptr ? SSL_read(ssl_, &c, 1) : static_cast<int>(::recv(fd_, &c, 1, 0));
      if (n <= 0) break;
      if (c == '\n') break;
      line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  // Reads the rest of an HTTP head.
  void SkipHead() {
    for (std::string line = ReadLine(); !line.empty(); line = ReadLine()) {
    }
  }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// "HTTP/1.1 404 Not Found" -> "HTTP 404 Not Found"; false unless `want`.
bool StatusIs(const std::string& line, int want, std::string* status) {
  std::vector<absl::string_view> parts = absl::StrSplit(line, absl::MaxSplits(' ', 2));
  int code = 0;
  if (parts.size() < 2 || !absl::StartsWith(parts[0], "HTTP/") || !absl::SimpleAtoi(parts[1], &code)) {
    *status = line.empty() ? "no answer" : absl::StrCat("answer \"", absl::CEscape(line), "\"");
    return false;
  }
  *status = absl::StrCat("HTTP ", parts[1], parts.size() > 2 ? absl::StrCat(" ", parts[2]) : "");
  return code == want;
}

std::string PercentDecoded(absl::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int value = 0;
    if (s[i] == '%' && i + 2 < s.size() && absl::SimpleHexAtoi(s.substr(i + 1, 2), &value)) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string HostPortText(const HostPort& hp) {
  return absl::StrContains(hp.host, ':') ? absl::StrCat("[", hp.host, "]:", hp.port)
                                         : absl::StrCat(hp.host, ":", hp.port);
}

}  // namespace

std::string OpenSslReason(std::string_view text_in) {
  const absl::string_view text(text_in.data(), text_in.size());
  std::vector<std::string> reasons;
  for (absl::string_view line : absl::StrSplit(text, absl::ByAnyChar("\r\n"), absl::SkipEmpty())) {
    // <thread id>:error:<code>:<library>:<function>:<reason>:<file>:<line>:<data>
    std::vector<absl::string_view> f = absl::StrSplit(line, ':');
    if (f.size() < 6 || f[1] != "error") return std::string(text);
    reasons.emplace_back(f[5]);
    if (f.size() >= 9 && !f[8].empty()) {
      reasons.back() += absl::StrCat(" (", absl::StrJoin(f.begin() + 8, f.end(), ":"), ")");
    }
  }
  if (reasons.empty()) return std::string(text);
  return absl::StrJoin(reasons, "; ");
}

std::string DiagnoseConnectFailure(const Endpoint& endpoint, const Route& route,
                                   absl::Duration timeout) {
  const Transport t = endpoint.transport;
  if (t == Transport::kUnix) return "";
  const int timeout_ms = static_cast<int>(absl::ToInt64Milliseconds(timeout));
  const bool tls = t == Transport::kTls || t == Transport::kWebSocketTls;
  const HostPort target = EndpointHostPort(endpoint);
  // A tunnel only stands in for "no proxy"; a real proxy is tried as one.
  const std::string& proxy = tls ? route.https_proxy : route.http_proxy;
  const bool through_proxy = !proxy.empty() && route.tunnel == nullptr;

  std::string error;
  int fd = -1;
  if (through_proxy) {
    absl::string_view address = proxy;
    std::string auth;
    if (const size_t at = address.rfind('@'); at != absl::string_view::npos) {
      auth = absl::Base64Escape(PercentDecoded(address.substr(0, at)));
      address = address.substr(at + 1);
    }
    const size_t colon = address.rfind(':');
    HostPort hp{std::string(address.substr(0, colon)), 0};
    if (!absl::SimpleAtoi(address.substr(colon + 1), &hp.port)) hp.port = 0;
    if (absl::StartsWith(hp.host, "[")) hp.host = hp.host.substr(1, hp.host.size() - 2);
    const std::string name = absl::StrCat("proxy ", HostPortText(hp));
    fd = DialTcp(hp.host, hp.port, timeout_ms, &error);
    if (fd < 0) return absl::StrCat(name, ": ", error);
    Conn conn(fd, timeout_ms);
    std::string request = absl::StrCat("CONNECT ", HostPortText(target), " HTTP/1.1\r\nHost: ",
                                       HostPortText(target), "\r\n");
    if (!auth.empty()) absl::StrAppend(&request, "Proxy-Authorization: Basic ", auth, "\r\n");
    absl::StrAppend(&request, "\r\n");
    std::string status;
    if (!conn.Write(request) || !StatusIs(conn.ReadLine(), 200, &status)) {
      return absl::StrCat(name, " refused CONNECT: ", status);
    }
    conn.SkipHead();
    fd = ::dup(fd);  // the rest runs on a Conn of its own
  } else {
    fd = DialTcp(target.host, target.port, timeout_ms, &error);
    if (fd < 0) return error;
  }
  Conn conn(fd, timeout_ms);
  if (tls) {
    if (std::string failed = conn.StartTls(target.host); !failed.empty()) return failed;
  }
  if (t == Transport::kWebSocket || t == Transport::kWebSocketTls) {
    const std::string request = absl::StrCat(
        "GET / HTTP/1.1\r\nHost: ", HostPortText(target),
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: mqtt\r\n\r\n");
    std::string status;
    if (!conn.Write(request) || !StatusIs(conn.ReadLine(), 101, &status)) {
      return absl::StrCat("websocket handshake refused: ", status);
    }
  }
  return "";
}

}  // namespace gateway::broker
