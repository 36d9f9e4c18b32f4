/*
 * Drives OpenTransport and the Stream it yields from the outside, against real mosquitto brokers
 * and against small scripted peers that run blocking socket calls on threads of their own. The
 * test thread stays off the loop: Open, Write and Read of the fixture post the call to the loop
 * thread, then wait with a time limit on a future that the callback fulfils. Streams and Openings
 * must also be destroyed on the loop, so a test that got a stream ends with Drop. A peer notes
 * what it received in a Recorded, which the test compares once the exchange is over. Objects a
 * peer's threads refer to are declared before the peer, whose destructor joins those threads.
 */
#include "internal/handler/mqtt/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include <boost/asio/steady_timer.hpp>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/loop/loop.h"
#include "tests/testing/mosquitto.h"
#include "tests/testing/testing.h"

namespace gateway::broker {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using gateway::testing::Mosquitto;
using gateway::testing::MosquittoOptions;

// MQTT 3.1.1 CONNECT: clean session, keep-alive 60, client id "transport-test".
const std::string kConnect("\x10\x1a\x00\x04MQTT\x04\x02\x00\x3c\x00\x0etransport-test", 28);
// Packet type 2 in the high nibble, two bytes to follow, no session present, return code 0. The
// explicit length is needed because the literal holds zero bytes, at which a plain conversion
// would stop.
const std::string kConnackAccepted("\x20\x02\x00\x00", 4);

// ---- small blocking peers, each on a thread of the test ----

int ListenLoopback(int backlog = 16) {
  // The port stays 0 in the zeroed address, so the kernel picks a free one and PortOf tells which.
  // A failed bind or listen gives -1.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Asks the kernel for the local address, which works for sockets bound to port 0 too, and turns
// the port from network to host byte order.
int PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Blocks until the connection stands or is refused; the caller owns the descriptor, and -1 means
// that nothing was connected.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port nothing listens on (bound, never listening, while the test runs).
class ClosedPort {
 public:
  // Binding without listen keeps the kernel from handing the port to another socket, while a
  // connect to it is still refused at once.
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  ~ClosedPort() { ::close(fd_); }
  int port() const { return PortOf(fd_); }

 private:
  int fd_;
};

// A send may take part of the data, so the rest is offered again until none is left. MSG_NOSIGNAL
// turns a write to a peer that hung up into an error; without it SIGPIPE would end the whole test
// program. Empty data succeeds without a call.
bool SendAll(int fd, absl::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// False when the peer hangs up or the socket fails before n bytes came; `out` then has its full
// size but holds zeros after the part received. With n of 0 it succeeds without touching the
// socket.
bool RecvExactly(int fd, size_t n, std::string* out) {
  out->resize(n);
  for (size_t done = 0; done < n;) {
    const ssize_t got = ::recv(fd, out->data() + done, n - done, 0);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Reads up to the blank line that ends an HTTP head, one byte at a time so
// that nothing after it is taken.
std::string ReadHead(int fd) {
  // A peer that hangs up early, or a head that reaches 16384 bytes, ends the loop as well, so the
  // result need not end in a blank line.
  std::string head;
  char c;
  while (head.size() < 16384 && !absl::EndsWith(head, "\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  return head;
}

// Header names (lower case) and values of a request head.
std::map<std::string, std::string> Headers(const std::string& head) {
  // Names are lowered so that lookups don't depend on the sender's spelling. A header sent twice
  // keeps its last value.
  std::map<std::string, std::string> headers;
  std::vector<std::string> lines = absl::StrSplit(head, "\r\n", absl::SkipEmpty());
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    headers[absl::AsciiStrToLower(lines[i].substr(0, colon))] =
        std::string(absl::StripAsciiWhitespace(lines[i].substr(colon + 1)));
  }
  return headers;
}

// The proof RFC 6455 asks of a server: SHA-1 over the key's text, not decoded from Base64,
// followed by the RFC's fixed GUID. The 20 digest bytes become 28 Base64 characters. A client must
// refuse an upgrade in which this value is wrong.
std::string WebSocketAccept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return absl::Base64Escape(absl::string_view(reinterpret_cast<const char*>(digest), len));
}

// Accepts connections one after another on 127.0.0.1 and hands each to
// `serve` on its own thread; the destructor ends it all.
class TinyServer {
 public:
  // `serve` borrows the descriptor: the server closes it in its destructor and not when `serve`
  // returns. A peer that wants its client to see the end of the stream must therefore call
  // shutdown itself.
  explicit TinyServer(std::function<void(int fd)> serve) : serve_(std::move(serve)), fd_(ListenLoopback()) {
    // Started in the constructor's body, when the mutex and the vectors the thread uses have been
    // built, although they are declared after thread_.
    thread_ = std::thread([this] {
      while (true) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown of the listening socket makes accept4 fail, which is how this
        // loop ends.
        if (client < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        clients_.push_back(client);
        workers_.emplace_back([this, client] { serve_(client); });
      }
    });
  }
  // The order matters. The accept thread is stopped and joined first, so no client can be added
  // later and fd_ is not closed under a running accept4. Shutting the clients down then wakes
  // workers blocked in recv, and they can be joined.
  ~TinyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::lock_guard<std::mutex> lock(mu_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    for (std::thread& t : workers_) t.join();
    // Closed after the joins: a descriptor closed while its worker still ran could be given out
    // again, and the worker would then read from a stranger's socket.
    for (int c : clients_) ::close(c);
  }
  int port() const { return PortOf(fd_); }

 private:
  std::function<void(int)> serve_;
  int fd_;
  std::thread thread_;
  std::mutex mu_;
  // Connections taken so far, kept until the destructor even when their worker has finished.
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
};

// Keeps what a peer saw, for the test thread.
struct Recorded {
  // Guards both vectors: peers append from their own threads while the test thread may read.
  std::mutex mu;
  std::vector<std::string> heads;
  std::vector<std::string> frames;
  void AddHead(std::string head) {
    std::lock_guard<std::mutex> lock(mu);
    heads.push_back(std::move(head));
  }
  // Returns a copy, so the caller can look at it without the lock while a peer goes on adding.
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lock(mu);
    return heads;
  }
};

// An HTTP CONNECT proxy: answers `status_line` and, for 200, relays to
// 127.0.0.1:<the port asked for>.
void ServeProxy(int fd, Recorded* recorded, const std::string& status_line) {
  const std::string head = ReadHead(fd);
  recorded->AddHead(head);
  if (!absl::StartsWith(status_line, "HTTP/1.1 200")) {
    // The body "forbidden" has the 9 bytes that Content-Length promises, so this is a complete
    // HTTP answer without a hang-up.
    SendAll(fd, status_line + "\r\nContent-Length: 9\r\n\r\nforbidden");
    return;
  }
  const std::string target = head.substr(8, head.find(' ', 8) - 8);
  // Only the port is used, since the peers of these tests listen on loopback; the last colon is
  // searched for because a host may hold colons of its own.
  const int upstream = ConnectLoopback(std::stoi(target.substr(target.rfind(':') + 1)));
  if (upstream < 0) return;
  // The blank line ends the proxy's own words; what follows on this connection belongs to the
  // tunnel. It is sent after the upstream connect succeeded, so a 200 means that the tunnel
  // stands.
  SendAll(fd, status_line + "\r\n\r\n");
  // One thread per direction, as the calls block. Whichever side ends first shuts down the other
  // socket, which wakes the opposite loop.
  std::thread up([fd, upstream] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0 && SendAll(upstream, {buffer, static_cast<size_t>(n)})) {
    }
    ::shutdown(upstream, SHUT_RDWR);
  });
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(upstream, buffer, sizeof(buffer), 0)) > 0 && SendAll(fd, {buffer, static_cast<size_t>(n)})) {
  }
  ::shutdown(fd, SHUT_RDWR);
  // Joined before `upstream` is closed, because the thread still uses that descriptor. `fd` is
  // left to the TinyServer.
  up.join();
  ::close(upstream);
}

// ---- the test fixture: a loop of our own ----

class TransportTest : public ::testing::Test {
 protected:
  using OpenResult = absl::StatusOr<std::unique_ptr<Stream>>;

  // Opens on the loop and waits for `done`; with `deadline`, calls
  // TimedOut that long after the start.
  OpenResult Open(const TransportOptions& options, std::optional<std::chrono::milliseconds> deadline = {}) {
    // Shared because std::function needs a copyable callable and a promise can't be copied. A
    // second call of `done` would make set_value throw, so calling back twice does not go
    // unnoticed.
    auto outcome = std::make_shared<std::promise<OpenResult>>();
    std::future<OpenResult> future = outcome->get_future();
    // Held here until the outcome is in: dropping the last reference cancels the opening, and
    // `done` would then not be called.
    std::shared_ptr<Opening> opening;
    std::unique_ptr<boost::asio::steady_timer> timer;
    loop_.RunAndWait([&] {
      opening = OpenTransport(loop_.Context(), options, [outcome](OpenResult r) { outcome->set_value(std::move(r)); });
      if (deadline) {
        timer = std::make_unique<boost::asio::steady_timer>(loop_.Context(), *deadline);
        // Resetting the timer below ends a wait still under way with an error, and the deadline is
        // then not reported.
        timer->async_wait([o = opening.get()](const boost::system::error_code& ec) {
          if (!ec) o->TimedOut();
        });
      }
    });
    // Longer than the deadlines the tests pass in, so it ends the wait only when the opening
    // neither succeeds nor fails by itself.
    const bool ready = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Both belong to the loop, so they are released there, the timer first because its handler
    // holds a plain pointer to the opening.
    loop_.RunAndWait([&] {
      timer.reset();
      opening.reset();
    });
    if (!ready) return absl::DeadlineExceededError("test: the opening never ended");
    return future.get();
  }

  absl::Status Write(Stream& stream, std::string bytes) {
    auto outcome = std::make_shared<std::promise<absl::Status>>();
    // The stream does not copy the bytes, and they must stay valid until `done`. The callback
    // shares ownership of them, so they survive even when this function gives up waiting.
    auto data = std::make_shared<std::string>(std::move(bytes));
    loop_.RunAndWait([&] {
      stream.Write({boost::asio::buffer(*data)}, [outcome, data](absl::Status s) { outcome->set_value(s); });
    });
    // Taking the future after the write may have completed loses nothing, since the promise keeps
    // the status until it is asked for.
    auto future = outcome->get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return absl::DeadlineExceededError("test: write never ended");
    }
    return future.get();
  }

  // Reads until `n` bytes came or the stream failed.
  absl::StatusOr<std::string> Read(Stream& stream, size_t n) {
    // Lives on the heap, shared with the pending callback, so the buffer a read fills does not
    // vanish when the wait below runs out of time.
    struct State {
      std::string data;
      size_t have = 0;
      std::promise<absl::Status> done;
    };
    auto state = std::make_shared<State>();
    state->data.resize(n);
    // A chain of reads that starts its next link from the callback. The function holds a pointer
    // to itself, which makes it a reference cycle that must be broken by hand afterwards.
    auto step = std::make_shared<std::function<void()>>();
    *step = [state, step, &stream] {
      // Asks for no more than what is missing, so bytes after the first n stay in the stream for a
      // later Read. With n of 5 and pieces of 2, 1 and 2 bytes, the reads start at offsets 0, 2
      // and 3.
      stream.Read(boost::asio::buffer(state->data.data() + state->have, state->data.size() - state->have),
                  [state, step](absl::Status s, size_t got) {
                    // An error drops the bytes read so far: the caller gets the status alone.
                    if (!s.ok()) return state->done.set_value(s);
                    state->have += got;
                    if (state->have == state->data.size()) return state->done.set_value(absl::OkStatus());
                    (*step)();
                  });
    };
    loop_.RunAndWait([&] { (*step)(); });
    auto future = state->done.get_future();
    const bool ready = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    loop_.RunAndWait([&] { *step = nullptr; });  // breaks the cycle
    if (!ready) return absl::DeadlineExceededError("test: read never ended");
    if (absl::Status s = future.get(); !s.ok()) return s;
    return state->data;
  }

  // CONNECT out, CONNACK back.
  void ExpectConnack(Stream& stream) {
    // ASSERT in a helper returns from the helper only; the test that called it goes on, marked as
    // failed.
    ASSERT_TRUE(Write(stream, kConnect).ok());
    // Four bytes is the whole CONNACK. The round trip proves that the layers pass data both ways,
    // which a successful opening alone would not.
    absl::StatusOr<std::string> connack = Read(stream, 4);
    ASSERT_TRUE(connack.ok()) << connack.status();
    EXPECT_EQ(*connack, kConnackAccepted);
  }

  // Overwriting the result destroys the Stream, whose destructor closes the connection, and that
  // has to happen on the loop thread. The error left behind keeps later code from taking the
  // result for an open stream.
  void Drop(OpenResult& result) {
    loop_.RunAndWait([&] { result = absl::CancelledError("dropped"); });
  }

  // Runs on the test thread, since making a context reads files and must stay off the loop. After
  // a failure the test is marked failed and gets nullptr.
  std::shared_ptr<TlsContext> Tls(const TlsFiles& files) {
    absl::StatusOr<std::shared_ptr<TlsContext>> tls = MakeTlsContext(files);
    EXPECT_TRUE(tls.ok()) << tls.status();
    return tls.ok() ? *tls : nullptr;
  }

  // For the forms that have a host and a port; a unix socket endpoint is filled in by hand where
  // it is needed.
  static Endpoint At(Transport transport, const std::string& host, int port, const std::string& path = "/") {
    Endpoint e;
    e.transport = transport;
    e.host = host;
    e.port = port;
    e.path = path;
    return e;
  }

  // As a member of the fixture it outlives the locals of a test body, so streams and openings are
  // gone before their loop is.
  loop::Loop loop_;
};

// ---- against mosquitto ----

TEST_F(TransportTest, TcpTlsAndUnixReachMosquitto) {
  MosquittoOptions options;
  options.tls = true;
  options.tls_ipv6 = true;
  options.unix_socket = true;
  Mosquitto broker(options);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // One context serves the TLS cases below, as one session would use it for its successive
  // attempts.
  const std::shared_ptr<TlsContext> tls = Tls({.ca_file = broker.ca_file()});

  Endpoint unix_socket;
  unix_socket.transport = Transport::kUnix;
  unix_socket.unix_path = broker.unix_path();
  struct Case {
    const char* name;
    TransportOptions options;
  } cases[] = {
      {"tcp", {.endpoint = At(Transport::kTcp, "127.0.0.1", broker.tcp_port())}},
      // localhost gives ::1 first, where nothing listens: the next address is dialled.
      {"tls by name", {.endpoint = At(Transport::kTls, "localhost", broker.tls_port()), .tls = tls}},
      {"tls to 127.0.0.1", {.endpoint = At(Transport::kTls, "127.0.0.1", broker.tls_port()), .tls = tls}},
      {"tls to ::1", {.endpoint = At(Transport::kTls, "::1", broker.tls6_port()), .tls = tls}},
      {"unix", {.endpoint = unix_socket}},
  };
  // Each connection is dropped before the next is opened, so the brokers' sessions with the same
  // client id don't meet.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenResult stream = Open(c.options);
    ASSERT_TRUE(stream.ok()) << stream.status();
    ExpectConnack(**stream);
    Drop(stream);
  }
}

TEST_F(TransportTest, HostRootsComeFromSslCertFile) {
  MosquittoOptions options;
  options.tcp = false;
  options.tls = true;
  Mosquitto broker(options);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const char* before = std::getenv("SSL_CERT_FILE");
  // Copied, because the pointer getenv returned may no longer be valid after setenv.
  const std::string saved = before != nullptr ? before : "";
  ::setenv("SSL_CERT_FILE", broker.ca_file().c_str(), 1);
  const std::shared_ptr<TlsContext> tls = Tls({});
  // The variable is put back before the connection is opened, so the handshake can succeed only
  // with roots taken while the context was made. An unset variable is unset again, since an empty
  // one is a different setting.
  if (before != nullptr) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  OpenResult stream = Open({.endpoint = At(Transport::kTls, "127.0.0.1", broker.tls_port()), .tls = tls});
  ASSERT_TRUE(stream.ok()) << stream.status();
  ExpectConnack(**stream);
  Drop(stream);

  // Without the test CA the broker's certificate is not trusted.
  const std::shared_ptr<TlsContext> other = Tls({.ca_file = broker.dir() + "server.crt"});
  stream = Open({.endpoint = At(Transport::kTls, "127.0.0.1", broker.tls_port()), .tls = other});
  ASSERT_FALSE(stream.ok());
  // Only the beginning is fixed here; the reason after it is OpenSSL's wording for this chain.
  EXPECT_THAT(std::string(stream.status().message()), StartsWith("tls: certificate verify failed: "));
}

TEST_F(TransportTest, ReadAfterTheBrokerClosesGivesEof) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  OpenResult stream = Open({.endpoint = At(Transport::kTcp, "127.0.0.1", broker.tcp_port())});
  ASSERT_TRUE(stream.ok()) << stream.status();
  ExpectConnack(**stream);
  ASSERT_TRUE(Write(**stream, kConnect).ok());  // a second CONNECT: the broker hangs up
  // The broker sends nothing more, so the read ends with the hang-up and not with a byte.
  absl::StatusOr<std::string> more = Read(**stream, 1);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(std::string(more.status().message()), "EOF");
  Drop(stream);
}

TEST_F(TransportTest, MutualTlsNeedsTheRightClientCertificate) {
  MosquittoOptions options;
  options.tcp = false;
  options.mutual_tls = true;
  Mosquitto broker(options);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const Endpoint endpoint = At(Transport::kTls, "127.0.0.1", broker.mutual_tls_port());

  // The accepted certificate comes first: it shows that the listener works, so the refusals below
  // are due to the certificate.
  OpenResult stream = Open({.endpoint = endpoint,
                            .tls = Tls({.ca_file = broker.ca_file(),
                                        .cert_file = broker.client_cert_file(),
                                        .key_file = broker.client_key_file()})});
  ASSERT_TRUE(stream.ok()) << stream.status();
  ExpectConnack(**stream);
  Drop(stream);

  // Refused: with TLS 1.3 the broker's alert comes after the client's
  // side of the handshake is done, so the handshake works and the alert
  // reaches the first read, or the first write, which then finds the
  // broker gone ("connection reset by peer"); both name the alert.
  for (const TlsFiles& files :
       {TlsFiles{.ca_file = broker.ca_file()},
        TlsFiles{.ca_file = broker.ca_file(), .cert_file = broker.stranger_cert_file(),
                 .key_file = broker.stranger_key_file()}}) {
    // The two orders take different ways through StreamCore::WriteFailed. With a read pending, a
    // failed write is parked until that read reports the alert; without one, the stream reads the
    // alert itself.
    for (const bool read_first : {false, true}) {
      SCOPED_TRACE(absl::StrCat(files.cert_file, read_first ? " read first" : " write first"));
      stream = Open({.endpoint = endpoint, .tls = Tls(files)});
      // A refusal during the handshake is fine as well, provided that the text names the alert;
      // there is no stream to go on with then.
      if (!stream.ok()) {
        EXPECT_THAT(std::string(stream.status().message()), MatchesRegex("tls: .*alert.*"));
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the broker's verdict arrives
      // The callbacks refer to these and to the buffer by reference, so both futures must be
      // waited for before this round ends.
      std::promise<absl::Status> read_done, write_done;
      char buffer[4];
      auto read = [&] {
        (*stream)->Read(boost::asio::buffer(buffer), [&](absl::Status s, size_t) { read_done.set_value(s); });
      };
      // Started in one step on the loop, so in the read-first case the read is already pending
      // when the write's outcome is handled.
      loop_.RunAndWait([&] {
        if (read_first) read();
        (*stream)->Write({boost::asio::buffer(kConnect)}, [&](absl::Status s) { write_done.set_value(s); });
      });
      const absl::Status written = write_done.get_future().get();
      // Begun only after the write has ended, so a failed write had no pending read to lean on.
      if (!read_first) loop_.RunAndWait(read);
      const absl::Status got = read_done.get_future().get();
      ASSERT_FALSE(got.ok());
      // The write may also succeed, when the kernel takes the bytes before the reset arrives; the
      // alert is then left for the read.
      if (!written.ok()) {
        EXPECT_THAT(std::string(written.message()), MatchesRegex("tls: .*alert.*"));
      }
      // A read after a write that met the alert finds the stream ended.
      if (read_first || written.ok()) {
        EXPECT_THAT(std::string(got.message()), MatchesRegex("tls: .*alert.*"));
      }
      Drop(stream);
    }
  }
}

// Name lookups in a namespace of their own, where the host's resolver
// knows no name at all: the test runs itself again there.
TEST_F(TransportTest, LookupFailureNamesTheHost) {
  // Set by the parent run below; it makes the child do the checks instead of starting a further
  // child.
  if (std::getenv("GATEWAY_TRANSPORT_LOOKUP_CHILD") != nullptr) {
    const OpenResult direct = Open({.endpoint = At(Transport::kTcp, "broker.plant", 1883)});
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(std::string(direct.status().message()),
              "dial tcp broker.plant:1883: lookup broker.plant: no such host");
    // The lookup fails at the proxy, so the endpoint itself is not dialled. The expected text has
    // the proxy's host and port but not the user and password of its address.
    const OpenResult proxied =
        Open({.endpoint = At(Transport::kWebSocket, "127.0.0.1", 80), .proxy = "gw:pw@proxy.plant:3128"});
    ASSERT_FALSE(proxied.ok());
    EXPECT_EQ(std::string(proxied.status().message()),
              "proxy proxy.plant:3128: dial tcp proxy.plant:3128: lookup proxy.plant: no such host");
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount and network namespace needs root";
  gateway::testing::TempDir dir;
  gateway::testing::WriteFile(dir.File("hosts"), "");
  gateway::testing::WriteFile(dir.File("resolv.conf"), "");
  // Makes the resolver consult the hosts file alone, which is empty, so no name is found and no
  // DNS server is asked.
  gateway::testing::WriteFile(dir.File("nsswitch.conf"), "hosts: files\n");
  char self[4096];
  // readlink writes no terminating zero; one byte is kept back for it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  // The mount namespace keeps the bind mounts from touching the host's own files. exec replaces
  // the shell, so the exit code waited for is that of the test program.
  gateway::testing::Subprocess child(
      {"/usr/bin/unshare", "--net", "--mount", "/bin/sh", "-c",
       absl::StrCat("mount --bind ", dir.File("hosts"), " /etc/hosts && mount --bind ", dir.File("resolv.conf"),
                    " /etc/resolv.conf && mount --bind ", dir.File("nsswitch.conf"),
                    " /etc/nsswitch.conf && exec ", self, " --gtest_filter=TransportTest.LookupFailureNamesTheHost")},
      {{"GATEWAY_TRANSPORT_LOOKUP_CHILD", "1"}});
  EXPECT_EQ(child.Wait(absl::Seconds(60)), 0) << child.Stdout() << child.Stderr();
  // The exit code alone isn't enough: a filter that matches no test, or a skipped test, also ends
  // with 0.
  EXPECT_THAT(child.Stdout(), HasSubstr("[  PASSED  ] 1 test"));
}

TEST_F(TransportTest, WebSocketReachesMosquittoDirectlyAndThroughAProxy) {
  MosquittoOptions options;  // mosquitto 2.0 does not start with WebSocket listeners alone
  options.websocket = true;
  options.websocket_tls = true;
  Mosquitto broker(options);
  if (::geteuid() != 0) GTEST_SKIP() << "the WebSocket broker runs in a network namespace, which needs root";
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::shared_ptr<TlsContext> tls = Tls({.ca_file = broker.ca_file()});

  // Declared before the proxy, so it still exists while the proxy's destructor joins the workers
  // that write to it.
  Recorded recorded;
  TinyServer proxy([&](int fd) { ServeProxy(fd, &recorded, "HTTP/1.1 200 Connection established"); });
  // An "@" in the password is written as %40, since a bare one separates the credentials from the
  // host. The proxy must receive it decoded, as "gw:p@ss".
  const std::string proxy_address = absl::StrCat("gw:p%40ss@127.0.0.1:", proxy.port());
  struct Case {
    const char* name;
    TransportOptions options;
  } cases[] = {
      {"ws", {.endpoint = At(Transport::kWebSocket, "127.0.0.1", broker.websocket_port(), "/mqtt")}},
      {"wss", {.endpoint = At(Transport::kWebSocketTls, "127.0.0.1", broker.websocket_tls_port()), .tls = tls}},
      {"ws via proxy",
       {.endpoint = At(Transport::kWebSocket, "127.0.0.1", broker.websocket_port()), .proxy = proxy_address}},
      {"wss via proxy",
       {.endpoint = At(Transport::kWebSocketTls, "127.0.0.1", broker.websocket_tls_port()),
        .tls = tls,
        .proxy = proxy_address}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenResult stream = Open(c.options);
    ASSERT_TRUE(stream.ok()) << stream.status();
    ExpectConnack(**stream);
    Drop(stream);
  }
  const std::vector<std::string> heads = recorded.Heads();
  // Two of the four cases name a proxy; the direct ones must leave no trace here.
  ASSERT_EQ(heads.size(), 2u);
  const std::string credentials = absl::Base64Escape("gw:p@ss");
  // The whole head is compared, so an extra header or another order fails the test. The cases ran
  // one after another, which makes the first head that of the plain WebSocket case.
  EXPECT_EQ(heads[0], absl::StrCat("CONNECT 127.0.0.1:", broker.websocket_port(), " HTTP/1.1\r\nHost: 127.0.0.1:",
                                   broker.websocket_port(), "\r\nProxy-Authorization: Basic ", credentials,
                                   "\r\n\r\n"));
  EXPECT_THAT(heads[1], StartsWith(absl::StrCat("CONNECT 127.0.0.1:", broker.websocket_tls_port(), " HTTP/1.1\r\n")));
}

// ---- the WebSocket upgrade request, as a peer of our own sees it ----

// Answers an upgrade with `answer` (with "%ACCEPT%" replaced), then reads
// one frame into `recorded` and sends one binary frame "abc".
void ServeUpgrade(int fd, Recorded* recorded, std::string answer) {
  const std::string head = ReadHead(fd);
  recorded->AddHead(head);
  const std::map<std::string, std::string> headers = Headers(head);
  const auto key = headers.find("sec-websocket-key");
  // Absent from refusals such as the 404, which are sent as they stand.
  const size_t at = answer.find("%ACCEPT%");
  // The placeholder is 8 characters long. A request without a key gets an empty value, which no
  // client may accept.
  if (at != std::string::npos) answer.replace(at, 8, key != headers.end() ? WebSocketAccept(key->second) : "");
  SendAll(fd, answer);
  std::string header;
  // The first two bytes of a frame: flags and opcode, then mask bit and length. A client that
  // hangs up instead of sending a frame ends the peer here.
  if (!RecvExactly(fd, 2, &header)) return;
  std::string mask, payload;
  // The mask bit is stripped to get the length: 0x85 & 0x7f is 5. Lengths above 125 use a longer
  // header that is not parsed, so tests send short messages to this peer.
  if (!RecvExactly(fd, 4, &mask) || !RecvExactly(fd, header[1] & 0x7f, &payload)) return;
  // Client frames are masked: each payload byte is XORed with one of four mask bytes in turn, and
  // the same XOR restores it.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  {
    std::lock_guard<std::mutex> lock(recorded->mu);
    // Keeps the flags and opcode byte before the unmasked payload, so a test can check the frame's
    // type along with its content. It is stored before the reply goes out, so whoever has read
    // "abc" finds it here.
    recorded->frames.push_back(header.substr(0, 1) + payload);
  }
  // The literal is split because "a", "b" and "c" are hex digits and would be read as part of the
  // escape \x03. Server frames carry no mask: 0x82 is a final binary frame, followed by the length
  // 3.
  SendAll(fd, std::string("\x82\x03" "abc", 5));
  ::shutdown(fd, SHUT_WR);
}

// An upgrade that agrees to the sub-protocol; the accept value is filled in per connection, as it
// depends on the client's key.
constexpr char kUpgraded[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: %ACCEPT%\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";

TEST_F(TransportTest, UpgradeRequestAsksForMqttAtThePathWithNoOtherHeaders) {
  Recorded recorded;
  TinyServer server([&](int fd) { ServeUpgrade(fd, &recorded, kUpgraded); });
  // The query belongs to the endpoint's path and must reach the request line unchanged.
  OpenResult stream = Open({.endpoint = At(Transport::kWebSocket, "127.0.0.1", server.port(), "/ws?tenant=a")});
  ASSERT_TRUE(stream.ok()) << stream.status();
  ASSERT_TRUE(Write(**stream, "hello").ok());
  absl::StatusOr<std::string> reply = Read(**stream, 3);
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(*reply, "abc");
  absl::StatusOr<std::string> more = Read(**stream, 1);  // the peer hangs up
  EXPECT_FALSE(more.ok());
  EXPECT_EQ(std::string(more.status().message()), "EOF");
  Drop(stream);

  const std::vector<std::string> heads = recorded.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_THAT(heads[0], StartsWith("GET /ws?tenant=a HTTP/1.1\r\n"));
  std::map<std::string, std::string> headers = Headers(heads[0]);
  EXPECT_EQ(headers["host"], absl::StrCat("127.0.0.1:", server.port()));
  EXPECT_EQ(headers["sec-websocket-protocol"], "mqtt");
  EXPECT_EQ(absl::AsciiStrToLower(headers["upgrade"]), "websocket");
  // Compares the complete set of names, so a header added by a library, such as a user agent or an
  // offer of compression, fails the test.
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) names.push_back(name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("host", "upgrade", "connection", "sec-websocket-key",
                                                     "sec-websocket-version", "sec-websocket-protocol"));
  // The vector is read directly, and the server's worker may still be running.
  std::lock_guard<std::mutex> lock(recorded.mu);
  ASSERT_EQ(recorded.frames.size(), 1u);
  EXPECT_EQ(recorded.frames[0], "\x82hello");  // one final binary frame
}

TEST_F(TransportTest, WebSocketThroughAProxyToOurPeer) {
  // Two records keep the CONNECT the proxy saw apart from the upgrade that came through the
  // tunnel.
  Recorded upgrades, connects;
  TinyServer server([&](int fd) { ServeUpgrade(fd, &upgrades, kUpgraded); });
  TinyServer proxy([&](int fd) { ServeProxy(fd, &connects, "HTTP/1.1 200 Connection established"); });
  OpenResult stream = Open({.endpoint = At(Transport::kWebSocket, "127.0.0.1", server.port(), "/mqtt"),
                            .proxy = absl::StrCat("127.0.0.1:", proxy.port())});
  ASSERT_TRUE(stream.ok()) << stream.status();
  ASSERT_TRUE(Write(**stream, "x").ok());
  EXPECT_TRUE(Read(**stream, 3).ok());
  Drop(stream);
  ASSERT_EQ(connects.Heads().size(), 1u);
  // An address without credentials must give no Proxy-Authorization line.
  EXPECT_EQ(connects.Heads()[0], absl::StrCat("CONNECT 127.0.0.1:", server.port(), " HTTP/1.1\r\nHost: 127.0.0.1:",
                                              server.port(), "\r\n\r\n"));
  ASSERT_EQ(upgrades.Heads().size(), 1u);
  // The request names the path alone, as for a direct connection: the proxy carries a tunnel and
  // does not forward the request itself.
  EXPECT_THAT(upgrades.Heads()[0], StartsWith("GET /mqtt HTTP/1.1\r\n"));
}

// ---- failures and their texts ----

TEST_F(TransportTest, FailuresNameTheStepAndTheCause) {
  MosquittoOptions broker_options;
  broker_options.tcp = false;
  broker_options.tls = true;
  Mosquitto broker(broker_options);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::shared_ptr<TlsContext> tls = Tls({.ca_file = broker.ca_file()});

  // Must live until the last case has run, or another socket could get the port and the dial would
  // no longer be refused.
  ClosedPort closed;
  Recorded recorded;
  TinyServer not_found([&](int fd) {
    ServeUpgrade(fd, &recorded, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  // The accept value is right and the sub-protocol line is left out, so the missing agreement is
  // the one thing to object to.
  TinyServer no_protocol([&](int fd) {
    ServeUpgrade(fd, &recorded,
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: %ACCEPT%\r\n\r\n");
  });
  TinyServer forbidding_proxy([&](int fd) { ServeProxy(fd, &recorded, "HTTP/1.1 403 Forbidden"); });
  Endpoint missing_socket;
  missing_socket.transport = Transport::kUnix;
  // In the broker's own directory, where the folder exists and the socket does not; the error is
  // thus about the socket file.
  missing_socket.unix_path = broker.dir() + "none.sock";
  const std::string c = std::to_string(closed.port());

  struct Case {
    TransportOptions options;
    // The complete text, compared for equality. In the proxy cases this also shows that the
    // password "secret" appears in no message.
    std::string error;
  } cases[] = {
      {{.endpoint = At(Transport::kTcp, "127.0.0.1", closed.port())},
       "dial tcp 127.0.0.1:" + c + ": connect: connection refused"},
      {{.endpoint = missing_socket}, "dial unix " + missing_socket.unix_path + ": connect: no such file or directory"},
      {{.endpoint = At(Transport::kTls, "localhost", broker.tls_wrong_host_port()), .tls = tls},
       "tls: certificate verify failed: hostname mismatch"},
      {{.endpoint = At(Transport::kTls, "127.0.0.1", broker.tls_wrong_host_port()), .tls = tls},
       "tls: certificate verify failed: IP address mismatch"},
      {{.endpoint = At(Transport::kWebSocket, "127.0.0.1", not_found.port())},
       "websocket handshake refused: HTTP 404 Not Found"},
      {{.endpoint = At(Transport::kWebSocket, "127.0.0.1", no_protocol.port())},
       "websocket handshake: the broker did not agree to sub-protocol mqtt"},
      {{.endpoint = At(Transport::kWebSocket, "127.0.0.1", not_found.port()),
        .proxy = absl::StrCat("gw:secret@127.0.0.1:", forbidding_proxy.port())},
       absl::StrCat("proxy 127.0.0.1:", forbidding_proxy.port(), " refused CONNECT: HTTP 403 Forbidden")},
      {{.endpoint = At(Transport::kWebSocketTls, "127.0.0.1", not_found.port()),
        .tls = tls,
        .proxy = "gw:secret@127.0.0.1:" + c},
       "proxy 127.0.0.1:" + c + ": dial tcp 127.0.0.1:" + c + ": connect: connection refused"},
  };
  for (const Case& k : cases) {
    OpenResult stream = Open(k.options);
    ASSERT_FALSE(stream.ok()) << k.error;
    EXPECT_EQ(std::string(stream.status().message()), k.error);
  }
}

// Proxies that answer CONNECT with something other than a clean head:
// each attempt ends with a text naming the proxy, never hangs or grows.
TEST_F(TransportTest, OddProxyAnswersFailTheAttempt) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // after "proxy 127.0.0.1:<port>"
  } cases[] = {
      {"bytes after the head", "HTTP/1.1 200 Connection established\r\n\r\nEXTRA", ": data after the CONNECT reply"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", " refused CONNECT: no HTTP answer ("},
      {"a head of 1 MiB", "HTTP/1.1 200 OK\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       " refused CONNECT: no HTTP answer ("},
      {"hang-up", "", " refused CONNECT: no answer"},
      // Beast takes no control bytes in a reason phrase, so none reach a log line.
      {"reason with control bytes", "HTTP/1.1 407 Auth\x1b[2J\r\n\r\n", " refused CONNECT: no HTTP answer (bad reason)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the case by reference, which holds because the server is destroyed at the end of
    // the same round.
    TinyServer proxy([&](int fd) {
      ReadHead(fd);
      // For the hang-up case there is nothing to send, and the shutdown that follows is the whole
      // answer.
      SendAll(fd, c.answer);
      ::shutdown(fd, SHUT_WR);
      char b;
      // Stays until the client hangs up, so the peer leaves no unread data and the end of the
      // stream is seen as an orderly one.
      while (::recv(fd, &b, 1, 0) > 0) {
      }
    });
    // Port 9 is a placeholder target: the attempt must fail at the proxy. If it hung instead, the
    // deadline would give a timeout text, which matches none of the expected beginnings.
    OpenResult stream = Open({.endpoint = At(Transport::kWebSocket, "127.0.0.1", 9),
                              .proxy = absl::StrCat("127.0.0.1:", proxy.port())},
                             std::chrono::seconds(5));
    ASSERT_FALSE(stream.ok());
    EXPECT_THAT(std::string(stream.status().message()),
                StartsWith(absl::StrCat("proxy 127.0.0.1:", proxy.port(), c.error)));
  }
}

// A broker's WebSocket side may ping, fragment a message, send text or
// empty frames and close: the reader gets the payload bytes in order, then
// "EOF".
TEST_F(TransportTest, WebSocketControlAndFragmentedFramesReadAsOneStream) {
  // Lengths are given because two frames hold zero bytes, and "ab" and "c" stand apart so that
  // they don't extend the hex escapes. The payloads "ab", "c", nothing and "de" make the 5 bytes
  // "abcde". The empty frame checks that StreamCore::Read reads on instead of reporting zero
  // bytes.
  const std::string frames = std::string("\x89\x02hi", 4) +      // ping
                             std::string("\x02\x02" "ab", 4) +   // binary, not final
                             std::string("\x89\x00", 2) +        // ping between fragments
                             std::string("\x80\x01" "c", 3) +    // final continuation
                             std::string("\x82\x00", 2) +        // empty binary
                             std::string("\x81\x02" "de", 4) +   // text
                             std::string("\x88\x02\x03\xe8", 4);  // close 1000
  // Fulfilled by the server's thread, so it is declared before the server and outlives it.
  std::promise<std::string> answered;
  TinyServer server([&](int fd) {
    const std::map<std::string, std::string> headers = Headers(ReadHead(fd));
    std::string answer = kUpgraded;
    answer.replace(answer.find("%ACCEPT%"), 8, WebSocketAccept(headers.at("sec-websocket-key")));
    // The frames go out together with the upgrade answer, so the client may receive them in one
    // piece; what it reads beyond the head must still reach the stream.
    SendAll(fd, answer + frames);
    // Collect what comes back (pongs, then the close frame, 0x88 masked),
    // and hang up as a broker does after the closing handshake.
    std::string back;
    char buffer[256];
    ssize_t n;
    while (back.find('\x88') == std::string::npos && (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
      back.append(buffer, static_cast<size_t>(n));
    }
    // Reached also when the client hangs up first, so the test does not wait in vain for the
    // answer.
    answered.set_value(back);
    ::shutdown(fd, SHUT_RDWR);
  });
  OpenResult stream = Open({.endpoint = At(Transport::kWebSocket, "127.0.0.1", server.port())});
  ASSERT_TRUE(stream.ok()) << stream.status();
  // The five bytes span two fragments and a second message, which a single read need not deliver
  // together; the helper gathers them.
  absl::StatusOr<std::string> got = Read(**stream, 5);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, "abcde");
  absl::StatusOr<std::string> more = Read(**stream, 1);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(std::string(more.status().message()), "EOF");
  Drop(stream);
  const std::string back = answered.get_future().get();
  ASSERT_GE(back.size(), 2u);
  // 0x8a is the final flag with opcode 10, a pong. The cast is needed where char is signed, as the
  // byte would otherwise compare as -118.
  EXPECT_EQ(static_cast<unsigned char>(back[0]), 0x8a);  // the first pong
}

// A broker that sends a close frame but leaves the TCP connection open:
// the read should end ("EOF") soon after. Today Beast answers the close and
// then waits, without a time limit, for the broker to hang up, so the loss
// is seen only when the keep-alive gives up (up to 70 s later).
TEST_F(TransportTest, CloseFrameEndsTheReadWhenTheBrokerKeepsTheConnection) {
  TinyServer server([&](int fd) {
    const std::map<std::string, std::string> headers = Headers(ReadHead(fd));
    std::string answer = kUpgraded;
    answer.replace(answer.find("%ACCEPT%"), 8, WebSocketAccept(headers.at("sec-websocket-key")));
    SendAll(fd, answer + std::string("\x88\x02\x03\xe8", 4));
    char b;
    // Takes in the client's answer to the close frame but does not hang up, so the end has to come
    // from the client's side.
    while (::recv(fd, &b, 1, 0) > 0) {
    }
  });
  OpenResult stream = Open({.endpoint = At(Transport::kWebSocket, "127.0.0.1", server.port())});
  ASSERT_TRUE(stream.ok()) << stream.status();
  // StreamCore::PeerClosing gives the broker kWebSocketCloseWait, one second, and then closes the
  // socket. The failed read is reported as "EOF" because peer_closed_ is set, well within the 10
  // seconds this helper waits.
  absl::StatusOr<std::string> more = Read(**stream, 1);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(std::string(more.status().message()), "EOF");
  Drop(stream);
}

TEST_F(TransportTest, TimedOutEndsTheStepUnderWay) {
  // A listener whose accept queue is full: the dial hangs.
  const int full = ListenLoopback(0);
  std::vector<int> fillers;
  // With a backlog of 0 few connections fit into the queue, and nobody accepts them; four attempts
  // are enough to fill it.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that connect returns at once; a blocking one would hang here as the dial
    // under test is meant to.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(PortOf(full));
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    fillers.push_back(fd);
  }
  // Gives the kernel time to settle these connections before the first case dials.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A listener that accepts (in the kernel) and never answers.
  const int silent = ListenLoopback();
  // The host's roots do, as no certificate ever arrives to be checked.
  const std::shared_ptr<TlsContext> tls = Tls({});
  Recorded recorded;
  TinyServer silent_proxy([&](int fd) {
    // Reading the whole head shows that the CONNECT was sent; the client then waits for an answer
    // that does not come.
    recorded.AddHead(ReadHead(fd));
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  const std::string f = std::to_string(PortOf(full));
  const std::string s = std::to_string(PortOf(silent));
  const std::string p = std::to_string(silent_proxy.port());

  struct Case {
    TransportOptions options;
    std::string error;
  } cases[] = {
      {{.endpoint = At(Transport::kTcp, "127.0.0.1", PortOf(full))}, "dial tcp 127.0.0.1:" + f + ": i/o timeout"},
      {{.endpoint = At(Transport::kTls, "127.0.0.1", PortOf(silent)), .tls = tls}, "tls: handshake: i/o timeout"},
      {{.endpoint = At(Transport::kWebSocket, "127.0.0.1", PortOf(silent))}, "websocket handshake: i/o timeout"},
      {{.endpoint = At(Transport::kWebSocket, "127.0.0.1", PortOf(silent)), .proxy = "127.0.0.1:" + f},
       "proxy 127.0.0.1:" + f + ": dial tcp 127.0.0.1:" + f + ": i/o timeout"},
      {{.endpoint = At(Transport::kWebSocket, "127.0.0.1", PortOf(silent)), .proxy = "127.0.0.1:" + p},
       "proxy 127.0.0.1:" + p + ": CONNECT: i/o timeout"},
  };
  for (const Case& k : cases) {
    // The same 300 ms for each case; what differs is the step the attempt has reached by then, and
    // with it the text.
    OpenResult stream = Open(k.options, std::chrono::milliseconds(300));
    ASSERT_FALSE(stream.ok()) << k.error;
    EXPECT_EQ(std::string(stream.status().message()), k.error);
    // The code separates a passed deadline from a failure that merely mentions a timeout.
    EXPECT_EQ(stream.status().code(), absl::StatusCode::kDeadlineExceeded);
  }
  // Kept open until now, since closing them earlier would make room in the queue and let the dial
  // succeed.
  for (int fd : fillers) ::close(fd);
  ::close(full);
  ::close(silent);
}

TEST_F(TransportTest, NothingIsCalledBackAfterCancelOrClose) {
  const int silent = ListenLoopback();
  // Raised on the loop thread and read on the test thread.
  std::atomic<int> calls{0};
  auto count = [&calls](OpenResult) { ++calls; };
  const TransportOptions options{.endpoint = At(Transport::kWebSocket, "127.0.0.1", PortOf(silent))};
  std::shared_ptr<Opening> cancelled, dropped;
  loop_.RunAndWait([&] {
    cancelled = OpenTransport(loop_.Context(), options, count);
    dropped = OpenTransport(loop_.Context(), options, count);
    // Both fail at once (nothing listens there), yet neither may call back.
    OpenTransport(loop_.Context(), {.endpoint = At(Transport::kTcp, "127.0.0.1", ClosedPort().port())}, count);
  });
  // Lets both openings get past the dial, so that they are stopped while they wait for the
  // handshake answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  loop_.RunAndWait([&] {
    // The two ways to give up are tried side by side: an explicit Cancel, and letting go of the
    // last reference.
    cancelled->Cancel();
    cancelled->TimedOut();  // after Cancel: nothing
    dropped.reset();
  });
  // Aborted operations still run their handlers on the loop; the pause leaves them time to call
  // back wrongly before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls.load(), 0);
  // The cancelled opening is still referenced here and must be released on the loop thread.
  loop_.RunAndWait([&] { cancelled.reset(); });

  // A read under way when the stream is closed never completes.
  Recorded recorded;
  TinyServer server([&](int fd) { ServeUpgrade(fd, &recorded, kUpgraded); });
  OpenResult stream = Open({.endpoint = At(Transport::kWebSocket, "127.0.0.1", server.port())});
  ASSERT_TRUE(stream.ok()) << stream.status();
  // Declared outside the loop step, because the read refers to it after that step has returned.
  char buffer[16];
  // Read and Close in one step, so the read cannot have completed in between; its handler later
  // finds closed_ set and returns without calling back.
  loop_.RunAndWait([&] {
    (*stream)->Read(boost::asio::buffer(buffer), [&calls](absl::Status, size_t) { ++calls; });
    (*stream)->Close();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 0);
  Drop(stream);
  ::close(silent);
}

}  // namespace
}  // namespace gateway::broker
