// How a broker connection is opened on Boost.Asio: sockets and the
// resolver from Asio, TLS from asio::ssl over OpenSSL, the WebSocket
// client and the HTTP reply parser from Boost.Beast. What is ours is the
// order of the steps (dial, proxy CONNECT, TLS, WebSocket upgrade), the
// texts they fail with and the rule that nothing is called back after
// Cancel. The open connection itself is in transport_stream.h.
//
// Every asynchronous operation holds its object (shared_from_this) until
// it completes; its handler first checks whether the object was cancelled
// meanwhile and then returns without calling back.
#include "internal/handler/mqtt/transport.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "internal/handler/mqtt/tls_context.h"
#include "internal/handler/mqtt/transport_stream.h"
#include "internal/handler/mqtt/transport_text.h"

namespace gateway::broker {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using transport_internal::IoErrorText;
using transport_internal::IsEndOfStream;
using transport_internal::NativeTls;
using transport_internal::StreamCore;
using transport_internal::StreamHandle;
using transport_internal::TlsStream;
using transport_internal::UnixSocket;
using transport_internal::WsStream;
using transport_internal::WssStream;

class OpeningImpl : public std::enable_shared_from_this<OpeningImpl> {
 public:
  OpeningImpl(asio::io_context& io, TransportOptions options, OpenDone done)
      : io_(io), options_(std::move(options)), done_(std::move(done)), resolver_(io), socket_(io) {}

  void Start() {
    const Endpoint& e = options_.endpoint;
    if (e.transport == Transport::kUnix) return DialUnix();
    const bool tls = e.transport == Transport::kTls || e.transport == Transport::kWebSocketTls;
    if (tls && options_.tls == nullptr) return FailLater("tls: no TLS context");
    const bool ws = e.transport == Transport::kWebSocket || e.transport == Transport::kWebSocketTls;
    if (ws && !options_.proxy.empty()) {
      absl::StatusOr<ProxyAddress> proxy = ParseProxyAddress(options_.proxy);
      if (!proxy.ok()) return FailLater(std::string(proxy.status().message()));
      proxy_ = *std::move(proxy);
      proxy_name_ = absl::StrCat("proxy ", proxy_->HostPort());
      return Dial(proxy_->host, proxy_->port, absl::StrCat(proxy_name_, ": "));
    }
    Dial(e.host, e.port, "");
  }

  // Ends the step under way with its timeout text, before returning.
  void TimedOut() {
    if (finished_) return;
    Fail(TimeoutText(), absl::StatusCode::kDeadlineExceeded);
  }

  void Cancel() {
    if (!finished_) {
      finished_ = true;
      CloseAll();
    }
    done_ = nullptr;
  }

 private:
  enum class Step { kDial, kProxyConnect, kTls, kWebSocket, kUnix };

  std::string TimeoutText() const {
    switch (step_) {
      case Step::kDial: return absl::StrCat(dial_prefix_, "dial tcp ", dial_host_port_, ": i/o timeout");
      case Step::kProxyConnect: return absl::StrCat(proxy_name_, ": CONNECT: i/o timeout");
      case Step::kTls: return "tls: handshake: i/o timeout";
      case Step::kWebSocket: return "websocket handshake: i/o timeout";
      case Step::kUnix: return absl::StrCat("dial unix ", options_.endpoint.unix_path, ": i/o timeout");
    }
    return "i/o timeout";
  }

  void Fail(const std::string& text, absl::StatusCode code = absl::StatusCode::kUnavailable) {
    if (finished_) return;
    finished_ = true;
    CloseAll();
    OpenDone done = std::move(done_);
    done_ = nullptr;
    if (done) done(absl::Status(code, text));
  }

  // For failures found inside OpenTransport: the caller hears of them
  // from the loop, never from inside its own call.
  void FailLater(std::string text) {
    asio::post(io_, [self = shared_from_this(), text = std::move(text)] { self->Fail(text); });
  }

  template <class L>
  void Finish(std::shared_ptr<StreamCore<L>> core) {
    finished_ = true;
    close_core_ = nullptr;
    core_.reset();
    OpenDone done = std::move(done_);
    done_ = nullptr;
    if (done) {
      done(std::unique_ptr<Stream>(std::make_unique<StreamHandle<L>>(std::move(core))));
    } else {
      core->Close();
    }
  }

  void CloseAll() {
    error_code ignored;
    resolver_.cancel();
    socket_.close(ignored);
    if (unix_) unix_->close(ignored);
    if (close_core_) close_core_();
    close_core_ = nullptr;
    core_.reset();
  }

  void DialUnix() {
    step_ = Step::kUnix;
    const std::string& path = options_.endpoint.unix_path;
    unix_.emplace(io_);
    asio::local::stream_protocol::endpoint endpoint;
    try {
      endpoint = asio::local::stream_protocol::endpoint(path);
    } catch (const boost::system::system_error& e) {
      return FailLater(absl::StrCat("dial unix ", path, ": connect: ", SystemErrorText(e.code())));
    }
    unix_->async_connect(endpoint, [self = shared_from_this()](const error_code& ec) {
      if (self->finished_) return;
      if (ec) {
        return self->Fail(absl::StrCat("dial unix ", self->options_.endpoint.unix_path,
                                       ": connect: ", SystemErrorText(ec)));
      }
      self->Finish(std::make_shared<StreamCore<UnixSocket>>(std::move(*self->unix_)));
    });
  }

  // Looks `host` up (unless it is an IP literal) and dials each address
  // in turn; the error is that of the last one.
  void Dial(const std::string& host, int port, std::string prefix) {
    step_ = Step::kDial;
    dial_prefix_ = std::move(prefix);
    dial_host_ = host;
    dial_host_port_ = JoinHostPort(host, port);
    error_code not_ip;
    const asio::ip::address ip = asio::ip::make_address(host, not_ip);
    if (!not_ip) {
      addresses_ = {tcp::endpoint(ip, static_cast<unsigned short>(port))};
      next_address_ = 0;
      return asio::post(io_, [self = shared_from_this()] {
        if (!self->finished_) self->DialNext();
      });
    }
    resolver_.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                            [self = shared_from_this()](const error_code& ec, tcp::resolver::results_type found) {
                              if (self->finished_) return;
                              if (!ec && found.empty()) {
                                return self->Fail(self->dial_prefix_ +
                                                  LookupError(self->dial_host_port_, self->dial_host_,
                                                              asio::error::host_not_found));
                              }
                              if (ec) {
                                return self->Fail(self->dial_prefix_ +
                                                  LookupError(self->dial_host_port_, self->dial_host_, ec));
                              }
                              self->addresses_.clear();
                              for (const auto& entry : found) self->addresses_.push_back(entry.endpoint());
                              self->next_address_ = 0;
                              self->DialNext();
                            });
  }

  void DialNext() {
    if (next_address_ >= addresses_.size()) {
      return Fail(dial_prefix_ + DialError(dial_host_port_, last_dial_error_));
    }
    const tcp::endpoint endpoint = addresses_[next_address_++];
    error_code ec;
    socket_.close(ec);
    socket_.open(endpoint.protocol(), ec);
    if (ec) {
      last_dial_error_ = ec;
      return DialNext();
    }
    socket_.async_connect(endpoint, [self = shared_from_this()](const error_code& ec) {
      if (self->finished_) return;
      if (ec) {
        self->last_dial_error_ = ec;
        return self->DialNext();
      }
      error_code ignored;
      self->socket_.set_option(tcp::no_delay(true), ignored);
      self->Dialed();
    });
  }

  void Dialed() {
    if (proxy_ && !tunnel_open_) return SendConnect();
    const Transport t = options_.endpoint.transport;
    if (t == Transport::kTcp) {
      Finish(std::make_shared<StreamCore<tcp::socket>>(std::move(socket_)));
    } else if (t == Transport::kTls) {
      auto core = std::make_shared<StreamCore<TlsStream>>(std::move(socket_), options_.tls->context());
      Hold(core);
      StartTls(core->layer(), [this, core] { Finish(core); });
    } else if (t == Transport::kWebSocket) {
      auto core = std::make_shared<StreamCore<WsStream>>(std::move(socket_));
      Hold(core);
      StartWebSocket(core);
    } else {
      auto core = std::make_shared<StreamCore<WssStream>>(std::move(socket_), options_.tls->context());
      Hold(core);
      StartTls(core->layer().next_layer(), [this, core] { StartWebSocket(core); });
    }
  }

  // The proxy's CONNECT: one request, the reply's head read with Beast.
  void SendConnect() {
    step_ = Step::kProxyConnect;
    connect_request_ = ConnectRequest(JoinHostPort(options_.endpoint.host, options_.endpoint.port), *proxy_);
    asio::async_write(socket_, asio::buffer(connect_request_), [self = shared_from_this()](const error_code& ec, size_t) {
      if (self->finished_) return;
      if (ec) return self->Fail(absl::StrCat(self->proxy_name_, ": CONNECT: ", IoErrorText("write", ec, nullptr)));
      self->proxy_reply_.emplace();
      http::async_read_header(
          self->socket_, self->proxy_buffer_, *self->proxy_reply_, [self](const error_code& ec, size_t) {
            if (self->finished_) return;
            self->ConnectAnswered(ec);
          });
    });
  }

  void ConnectAnswered(const error_code& ec) {
    const std::string refused = absl::StrCat(proxy_name_, " refused CONNECT: ");
    if (ec && IsEndOfStream(ec)) return Fail(refused + "no answer");
    if (ec && ec.category() == asio::error::get_system_category()) {
      return Fail(absl::StrCat(proxy_name_, ": CONNECT: ", IoErrorText("read", ec, nullptr)));
    }
    if (ec) return Fail(absl::StrCat(refused, "no HTTP answer (", ec.message(), ")"));
    const auto& reply = proxy_reply_->get();
    const unsigned code = reply.result_int();
    if (code / 100 != 2) {
      const auto reason = reply.reason();
      return Fail(refused + HttpStatusText(code, std::string_view(reason.data(), reason.size())));
    }
    // The broker speaks only after us (TLS, WebSocket): a proxy that sends
    // more is not a tunnel we can use.
    if (proxy_buffer_.size() != 0) return Fail(absl::StrCat(proxy_name_, ": data after the CONNECT reply"));
    tunnel_open_ = true;
    proxy_reply_.reset();
    Dialed();
  }

  template <class L>
  void Hold(const std::shared_ptr<StreamCore<L>>& core) {
    core_ = core;
    close_core_ = [c = core.get()] { c->Close(); };
  }

  void StartTls(TlsStream& tls, std::function<void()> next) {
    step_ = Step::kTls;
    if (absl::Status ready = PrepareTlsClient(tls.native_handle(), options_.endpoint.host); !ready.ok()) {
      return Fail(std::string(ready.message()));
    }
    tls.async_handshake(asio::ssl::stream_base::client,
                        [self = shared_from_this(), &tls, next = std::move(next)](const error_code& ec) {
                          if (self->finished_) return;
                          if (ec) return self->Fail(HandshakeError(ec, tls.native_handle()));
                          next();
                        });
  }

  static std::string HandshakeError(const error_code& ec, SSL* ssl) {
    if (std::string tls = TlsErrorText(ec, ssl); !tls.empty()) return tls;
    if (IsEndOfStream(ec)) return "tls: handshake: EOF";
    return absl::StrCat("tls: handshake: ", SystemErrorText(ec));
  }

  template <class L>
  void StartWebSocket(const std::shared_ptr<StreamCore<L>>& core) {
    step_ = Step::kWebSocket;
    L& ws = core->layer();
    ws.binary(true);
    ws.auto_fragment(false);
    ws.read_message_max(0);  // read in pieces: the MQTT decoder bounds packets
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.erase(http::field::user_agent);
      request.erase(http::field::origin);
      request.set(http::field::sec_websocket_protocol, "mqtt");
    }));
    const Endpoint& e = options_.endpoint;
    ws.async_handshake(ws_response_, JoinHostPort(e.host, e.port), e.path.empty() ? "/" : e.path,
                       [self = shared_from_this(), core](const error_code& ec) {
                         if (self->finished_) return;
                         self->WebSocketAnswered(ec, core);
                       });
  }

  template <class L>
  void WebSocketAnswered(const error_code& ec, const std::shared_ptr<StreamCore<L>>& core) {
    if (ec == websocket::error::upgrade_declined) {
      const auto reason = ws_response_.reason();
      return Fail(absl::StrCat("websocket handshake refused: ",
                               HttpStatusText(ws_response_.result_int(),
                                              std::string_view(reason.data(), reason.size()))));
    }
    if (ec) {
      std::string cause = TlsErrorText(ec, NativeTls(core->layer()));
      if (!cause.empty()) return Fail(cause);
      if (IsEndOfStream(ec)) return Fail("websocket handshake: EOF");
      if (ec.category() == asio::error::get_system_category()) {
        return Fail(absl::StrCat("websocket handshake: ", SystemErrorText(ec)));
      }
      return Fail(absl::StrCat("websocket handshake: ", ec.message()));
    }
    const auto it = ws_response_.find(http::field::sec_websocket_protocol);
    if (it == ws_response_.end()) {
      return Fail("websocket handshake: the broker did not agree to sub-protocol mqtt");
    }
    if (!absl::EqualsIgnoreCase(absl::StripAsciiWhitespace(absl::string_view(it->value().data(), it->value().size())),
                                "mqtt")) {
      return Fail(absl::StrCat("websocket handshake: the broker chose sub-protocol \"",
                               absl::CHexEscape(absl::string_view(it->value().data(), it->value().size())),
                               "\" instead of mqtt"));
    }
    ws_response_ = {};
    std::weak_ptr<StreamCore<L>> weak = core;
    core->layer().control_callback([weak](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      if (std::shared_ptr<StreamCore<L>> c = weak.lock()) c->PeerClosing();
    });
    Finish(core);
  }

  asio::io_context& io_;
  const TransportOptions options_;
  OpenDone done_;
  bool finished_ = false;
  Step step_ = Step::kDial;

  tcp::resolver resolver_;
  tcp::socket socket_;
  std::optional<UnixSocket> unix_;
  std::string dial_prefix_;  // "proxy h:p: " while dialling a proxy
  std::string dial_host_;
  std::string dial_host_port_;
  std::vector<tcp::endpoint> addresses_;
  size_t next_address_ = 0;
  error_code last_dial_error_ = asio::error::host_not_found;

  std::optional<ProxyAddress> proxy_;
  std::string proxy_name_;  // "proxy h:p"
  bool tunnel_open_ = false;
  std::string connect_request_;
  beast::flat_buffer proxy_buffer_;
  std::optional<http::response_parser<http::empty_body>> proxy_reply_;

  // The stream being made, from the dial to the end of its handshakes.
  std::shared_ptr<void> core_;
  std::function<void()> close_core_;
  websocket::response_type ws_response_;
};

class OpeningHandle final : public Opening {
 public:
  explicit OpeningHandle(std::shared_ptr<OpeningImpl> impl) : impl_(std::move(impl)) {}
  ~OpeningHandle() override { impl_->Cancel(); }
  void TimedOut() override {
    const std::shared_ptr<OpeningImpl> impl = impl_;  // `done` may drop this handle
    impl->TimedOut();
  }
  void Cancel() override { impl_->Cancel(); }

 private:
  std::shared_ptr<OpeningImpl> impl_;
};

}  // namespace

std::shared_ptr<Opening> OpenTransport(asio::io_context& io, const TransportOptions& options, OpenDone done) {
  auto impl = std::make_shared<OpeningImpl>(io, options, std::move(done));
  impl->Start();
  return std::make_shared<OpeningHandle>(std::move(impl));
}

}  // namespace gateway::broker
