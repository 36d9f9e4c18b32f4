#include "internal/utils/logger/error_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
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
      {"https://abc@reports.example:8443/42?x=1#top", "https://reports.example:8443/api/42/envelope/"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Dsn> dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn.ok()) << c.dsn << ": " << dsn.status();
    EXPECT_EQ(dsn->EnvelopeUrl(), c.url) << c.dsn;
  }
}

TEST(DsnTest, AuthCarriesTheDecodedKeyAndSecret) {
  struct Case {
    std::string dsn;
    std::string auth;
  } cases[] = {
      {"https://abc@o1.reports.example/42", "Sentry sentry_version=7, sentry_client=x/1, sentry_key=abc"},
      {"http://abc:secret@127.0.0.1:9000/42",
       "Sentry sentry_version=7, sentry_client=x/1, sentry_key=abc, sentry_secret=secret"},
      {"http://a%62c:s%3Ac%40t@127.0.0.1:9000/42",
       "Sentry sentry_version=7, sentry_client=x/1, sentry_key=abc, sentry_secret=s:c@t"},
      {"http://abc:@127.0.0.1:9000/42", "Sentry sentry_version=7, sentry_client=x/1, sentry_key=abc"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Dsn> dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn.ok()) << c.dsn << ": " << dsn.status();
    EXPECT_EQ(dsn->AuthHeader("x/1"), c.auth) << c.dsn;
  }
}

TEST(DsnTest, InvalidDsnErrorsNeverRepeatIt) {
  struct Case {
    std::string dsn;
    std::string error;
  } cases[] = {
      {"ftp://secretkey@reports.example/42", "DsnParseError: invalid scheme"},
      {"https://reports.example/42", "DsnParseError: empty username"},
      {"https://%zzsecretkey@reports.example/42", "DsnParseError: invalid url"},
      {"https://secretkey:s%0d%0aX:1@reports.example/42", "DsnParseError: invalid url"},
      {"https://secretkey%4@reports.example/42", "DsnParseError: invalid url"},
      {"https://secretkey@reports.example/", "DsnParseError: empty project id"},
      {"https://secretkey@reports.example", "DsnParseError: empty project id"},
      {"secretkey at nowhere", "DsnParseError: invalid url"},
      {"https://secretkey@reports.example:notaport/42", "DsnParseError: invalid url"},
      {"https://secretkey@reports.example:65536/42", "DsnParseError: invalid url"},
      {"https://secretkey@[::1/42", "DsnParseError: invalid url"},
      {"https://secretkey@[not-an-address]/42", "DsnParseError: invalid url"},
      {"https://secretkey@/42", "DsnParseError: invalid url"},
      {"https://secret key@reports.example/42", "DsnParseError: invalid url"},
      {"https://secretkey@reports.example/4\n2", "DsnParseError: invalid url"},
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

TEST(ProxyTest, FromEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string scheme, host;
    Env env;
    std::string proxy;  // "host port user password"; empty: direct
  } cases[] = {
      {"https", "reports.example", {}, ""},
      {"https", "reports.example", {{"https_proxy", "http://p.lan:3128"}}, "p.lan 3128  "},
      {"https", "reports.example", {{"HTTPS_PROXY", "p.lan:8080"}}, "p.lan 8080  "},
      {"https", "reports.example", {{"https_proxy", ""}, {"HTTPS_PROXY", "p.lan"}}, ""},
      {"http", "reports.example", {{"HTTP_PROXY", "p.lan"}}, ""},  // never the upper-case one
      {"http", "reports.example", {{"http_proxy", "p.lan"}}, "p.lan 1080  "},
      {"http", "reports.example", {{"ALL_PROXY", "HTTP://u:p%40ss@[fd00::1]:9"}}, "fd00::1 9 u p@ss"},
      {"http", "reports.example", {{"all_proxy", "a.lan:1"}, {"ALL_PROXY", "b.lan:2"}}, "a.lan 1  "},
      {"https", "reports.example", {{"https_proxy", "p.lan:1"}, {"all_proxy", "a.lan:2"}}, "p.lan 1  "},
      {"https", "reports.example", {{"https_proxy", "p.lan"}, {"no_proxy", "example"}}, ""},
      {"https", "reports.example", {{"https_proxy", "p.lan"}, {"NO_PROXY", "*"}}, ""},
      {"https", "reports.example", {{"https_proxy", "p.lan"}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, "p.lan 1080  "},
  };
  for (const Case& c : cases) {
    auto proxy = ProxyFromEnvironment(c.scheme, c.host, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    ASSERT_TRUE(proxy.ok()) << c.proxy << ": " << proxy.status();
    const std::string got =
        *proxy ? absl::StrCat((*proxy)->host, " ", (*proxy)->port, " ", (*proxy)->user, " ", (*proxy)->password)
               : "";
    EXPECT_EQ(got, c.proxy) << c.scheme << "://" << c.host;
  }

  // Only plain HTTP proxies; the error never repeats the setting.
  for (const char* unsupported : {"socks5://secret@p.lan:1080", "https://secret@p.lan", "http://secret@:1"}) {
    auto proxy = ProxyFromEnvironment("https", "reports.example", [&](const char* name) -> const char* {
      return std::string_view(name) == "https_proxy" ? unsupported : nullptr;
    });
    EXPECT_FALSE(proxy.ok()) << unsupported;
    EXPECT_THAT(std::string(proxy.status().message()), Not(HasSubstr("secret")));
  }
}

TEST(ProxyTest, NoProxyList) {
  struct Case {
    std::string host, no_proxy;
    bool direct;
  } cases[] = {
      {"reports.example", "reports.example", true},
      {"Reports.Example.", "reports.example", true},
      {"eu.reports.example", ".reports.example", true},
      {"eu.reports.example", "reports.example.", true},
      {"notreports.example", "reports.example", false},
      {"reports.example", "eu.reports.example", false},
      {"reports.example", "a.lan, b.lan,,reports.example", true},
      {"reports.example", "a.lan b.lan reports.example", false},  // a blank ends the list
      {"reports.example", "", false},
      {"reports.example", "*", true},
      {"reports.example", "*.example", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.3", "10.1.2.0/30", true},
      {"10.1.2.3", "10.1.2.0/31", false},
      {"[fd00::5]", "fd00::/16", true},
      {"fd00::5", "fd01::/16", false},
      {"10.1.2.3", "10.1.2.3/33", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.host, c.no_proxy), c.direct) << c.host << " in " << c.no_proxy;
  }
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

// Answers that never end, in the body or in the headers, or that trickle
// in: the exchange is cut short (after a few KiB, or at the request's
// deadline) and the worker goes on with the next report.
TEST(ReportClientTest, EndlessOrTricklingAnswersAreCutShort) {
  struct Case {
    Collector::Mode mode;
    absl::Duration timeout;
  } cases[] = {
      {Collector::Mode::kEndlessBody, absl::Seconds(30)},
      {Collector::Mode::kEndlessHeaders, absl::Seconds(30)},
      {Collector::Mode::kTrickle, absl::Milliseconds(500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Collector collector(c.mode);
    ReportOptions options;
    options.dsn = collector.Dsn();
    options.request_timeout = c.timeout;
    auto client = ReportClient::Create(options);
    ASSERT_TRUE(client.ok());
    const absl::Time start = absl::Now();
    EXPECT_TRUE((*client)->Capture(Warning("first")));
    EXPECT_TRUE((*client)->Capture(Warning("second")));
    EXPECT_TRUE((*client)->Flush(absl::Seconds(10)));
    EXPECT_LT(absl::Now() - start, absl::Seconds(5));
    EXPECT_EQ(collector.Requests().size(), 2u);
  }
}

// Sets environment variables for the life of a test, restoring them after.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::string> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ReportClientTest, ProxyFromEnvironment) {
  Collector proxy;
  Collector service;
  ReportOptions options;
  options.dsn = service.Dsn();
  const std::string proxy_url = absl::StrCat("http://gw:s%40cret@127.0.0.1:", proxy.port());
  {
    ScopedEnv env({{"http_proxy", proxy_url}, {"no_proxy", "reports.example"}});
    auto client = ReportClient::Create(options);
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE((*client)->Capture(Warning("through the proxy")));
    EXPECT_TRUE((*client)->Flush(absl::Seconds(30)));
  }
  {
    ScopedEnv env({{"http_proxy", proxy_url}, {"no_proxy", "reports.example,127.0.0.1"}});
    auto client = ReportClient::Create(options);
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE((*client)->Capture(Warning("direct")));
    EXPECT_TRUE((*client)->Flush(absl::Seconds(30)));
  }
  {
    // HTTPS goes through a tunnel; this proxy's answer is no TLS service,
    // so the report is dropped after the CONNECT.
    ScopedEnv env({{"https_proxy", proxy_url}, {"no_proxy", ""}});
    ReportOptions tls = options;
    tls.dsn = "https://publickey@reports.example:8443/42";
    auto client = ReportClient::Create(tls);
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE((*client)->Capture(Warning("tunnelled")));
    EXPECT_TRUE((*client)->Flush(absl::Seconds(30)));
  }
  const std::vector<Collector::Request> via_proxy = proxy.Requests();
  ASSERT_EQ(via_proxy.size(), 2u);
  EXPECT_EQ(via_proxy[0].method, "POST");
  EXPECT_EQ(via_proxy[0].target, absl::StrCat("http://127.0.0.1:", service.port(), "/api/42/envelope/"));
  EXPECT_EQ(via_proxy[0].headers.at("proxy-authorization"), "Basic " + absl::Base64Escape("gw:s@cret"));
  EXPECT_EQ(Collector::Event(via_proxy[0])["message"], "through the proxy");
  EXPECT_EQ(via_proxy[1].method, "CONNECT");
  EXPECT_EQ(via_proxy[1].target, "reports.example:8443");
  EXPECT_EQ(via_proxy[1].headers.count("proxy-authorization"), 1u);
  const std::vector<Collector::Request> direct = service.Requests();
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(Collector::Event(direct[0])["message"], "direct");
}

// A TLS stand-in for the service, with a certificate for "localhost" only,
// signed by a CA of its own (in ca_dir(), hashed for SSL_CERT_DIR).
class TlsService {
 public:
  TlsService() {
    const std::string& d = dir_.path();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script = absl::StrCat(
        "cd ", d, " && mkdir ca && openssl req -x509 ", ec,
        " -keyout ca.key -out ca/ca.crt -days 2 -subj /CN=report-test-ca && openssl rehash ca",
        " && printf 'subjectAltName=DNS:localhost\\n' > server.ext && openssl req ", ec,
        " -keyout server.key -out server.csr -subj /CN=localhost",
        " && openssl x509 -req -in server.csr -CA ca/ca.crt -CAkey ca.key -CAcreateserial -days 2",
        " -out server.crt -extfile server.ext) >/dev/null 2>&1");
    ok_ = std::system(("(" + script).c_str()) == 0;
    if (!ok_) return;
    server_ = std::make_unique<httplib::SSLServer>((d + "server.crt").c_str(), (d + "server.key").c_str());
    server_->Post("/api/42/envelope/", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> lock(mu_);
      bodies_.push_back(request.body);
      response.set_content("{}", "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~TlsService() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return ok_ && port_ > 0; }
  int port() const { return port_; }
  std::string ca_file() const { return dir_.File("ca/ca.crt"); }
  std::string ca_dir() const { return dir_.File("ca"); }
  size_t Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_.size();
  }

 private:
  gateway::testing::TempDir dir_;
  bool ok_ = false;
  int port_ = 0;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

// An HTTP proxy that opens CONNECT tunnels to 127.0.0.1, one at a time,
// and remembers each request's first line.
class TunnelProxy {
 public:
  TunnelProxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TunnelProxy() {
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }
  void Serve() {
    while (!stopping_) {
      if (!Readable(listen_fd_)) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Tunnel(client);
      ::close(client);
    }
  }
  void Tunnel(int client) {
    std::string head;
    char c;
    while (!absl::EndsWith(head, "\r\n\r\n")) {
      if (!Readable(client)) {
        if (stopping_) return;
        continue;
      }
      if (::read(client, &c, 1) != 1) return;
      head.push_back(c);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(head.substr(0, head.find("\r\n")));
    }
    const size_t colon = head.find(':', head.find(' '));
    const int port = std::atoi(head.c_str() + colon + 1);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
    char buf[16384];
    while (!stopping_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (!open) break;
    }
    ::close(server);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// HTTPS reports reach only a service whose certificate chains to the
// host's roots, which SSL_CERT_FILE or SSL_CERT_DIR may name, and whose
// certificate names the DSN's host.
TEST(ReportClientTest, TlsVerifiesTheServiceAgainstTheHostsRoots) {
  TlsService service;
  if (!service.ok()) GTEST_SKIP() << "openssl could not make the test certificates";
  TunnelProxy proxy;
  const std::string proxy_url = absl::StrCat("127.0.0.1:", proxy.port());
  struct Case {
    std::string host;
    std::map<std::string, std::string> env;
    bool delivered;
  } cases[] = {
      {"localhost", {}, false},
      {"localhost", {{"SSL_CERT_FILE", service.ca_file()}}, true},
      {"localhost", {{"SSL_CERT_DIR", service.ca_dir()}}, true},
      {"127.0.0.1", {{"SSL_CERT_FILE", service.ca_file()}}, false},  // not the certificate's name
      // Through a proxy's tunnel, checked all the same.
      {"localhost", {{"SSL_CERT_FILE", service.ca_file()}, {"https_proxy", proxy_url}}, true},
      {"localhost", {{"https_proxy", proxy_url}}, false},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + (c.env.empty() ? "" : " " + c.env.begin()->first));
    ScopedEnv env(c.env);
    ReportOptions options;
    options.dsn = absl::StrCat("https://publickey@", c.host, ":", service.port(), "/42");
    auto client = ReportClient::Create(options);
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE((*client)->Capture(Warning("over TLS")));
    EXPECT_TRUE((*client)->Flush(absl::Seconds(30)));
    expected += c.delivered ? 1 : 0;
    EXPECT_EQ(service.Received(), expected);
  }
  EXPECT_THAT(proxy.Requests(), ::testing::Each(absl::StrCat("CONNECT localhost:", service.port(), " HTTP/1.1")));
  EXPECT_EQ(proxy.Requests().size(), 2u);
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
