// An open broker connection over its stack of layers (TCP or a unix
// socket, TLS, WebSocket): reads, writes, the failure texts of both, and the
// close. The opening steps in transport.cc make one of these once the stack
// is up and hand it to the session as a Stream. Internal to transport.cc.
//
// Every asynchronous operation holds its object (shared_from_this) until
// it completes; its handler first checks whether the object was closed
// meanwhile and then returns without calling back.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_TRANSPORT_STREAM_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_TRANSPORT_STREAM_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "internal/handler/mqtt/transport.h"
#include "internal/handler/mqtt/transport_text.h"

namespace gateway::broker::transport_internal {

// How long a broker that sent a WebSocket close frame has, after our
// answer to it, to hang up before we do.
inline constexpr std::chrono::seconds kWebSocketCloseWait{1};

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using UnixSocket = asio::local::stream_protocol::socket;
using TlsStream = asio::ssl::stream<tcp::socket>;
// Without permessage-deflate support compiled in: we never offer it.
using WsStream = websocket::stream<tcp::socket, false>;
using WssStream = websocket::stream<TlsStream, false>;

template <class L>
inline constexpr bool kIsWebSocket = std::is_same_v<L, WsStream> || std::is_same_v<L, WssStream>;

// The TLS layer of a stack, or nullptr.
template <class L>
SSL* NativeTls(L& layer) {
  if constexpr (std::is_same_v<L, TlsStream>) {
    return layer.native_handle();
  } else if constexpr (std::is_same_v<L, WssStream>) {
    return layer.next_layer().native_handle();
  } else {
    return nullptr;
  }
}

// The TLS layer of a stack, or nullptr.
template <class L>
TlsStream* TlsLayer(L& layer) {
  if constexpr (std::is_same_v<L, TlsStream>) {
    return &layer;
  } else if constexpr (std::is_same_v<L, WssStream>) {
    return &layer.next_layer();
  } else {
    return nullptr;
  }
}

inline bool IsTlsError(const error_code& ec) { return ec.category() == asio::error::get_ssl_category(); }

inline bool IsEndOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == websocket::error::closed ||
         ec == http::error::end_of_stream;
}

// The cause of a failed read or write, as the session reports a loss.
inline std::string IoErrorText(const char* op, const error_code& ec, SSL* ssl) {
  if (IsEndOfStream(ec)) return "EOF";
  if (std::string tls = TlsErrorText(ec, ssl); !tls.empty()) return tls;
  if (ec.category() == asio::error::get_system_category()) return absl::StrCat(op, ": ", SystemErrorText(ec));
  return absl::StrCat(op, ": ", ec.message());
}

// The buffers of one Write, held by the stream and passed to Asio and
// Beast by reference, so a write copies no vector.
class BufferList {
 public:
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;
  explicit BufferList(const std::vector<asio::const_buffer>& buffers)
      : begin_(buffers.data()), end_(buffers.data() + buffers.size()) {}
  const_iterator begin() const { return begin_; }
  const_iterator end() const { return end_; }

 private:
  const_iterator begin_;
  const_iterator end_;
};

// Asio's own conditions hand a stream at most 64 KiB per call, so a batch
// of 76 KB went out in two system calls, each a transmission of its own
// and a wake-up of the broker. This one gives the stream all that is left:
// the kernel takes what fits and the write goes on with the rest.
struct WholeWrite {
  size_t operator()(const error_code& ec, size_t) const { return ec ? 0 : size_t{1} << 30; }
};

// One open connection: the layers L and the closed flag.
template <class L>
class StreamCore : public std::enable_shared_from_this<StreamCore<L>> {
 public:
  template <class... Args>
  explicit StreamCore(Args&&... args) : layer_(std::forward<Args>(args)...) {}

  L& layer() { return layer_; }

  void Write(std::vector<asio::const_buffer> buffers, std::function<void(absl::Status)> done) {
    write_buffers_ = std::move(buffers);
    auto handler = [self = this->shared_from_this(), done = std::move(done)](const error_code& ec,
                                                                            size_t) mutable {
      if (self->closed_) return;
      if (ec) return self->WriteFailed(ec, std::move(done));
      done(absl::OkStatus());
    };
    if constexpr (kIsWebSocket<L>) {
      layer_.async_write(BufferList(write_buffers_), std::move(handler));
    } else {
      asio::async_write(layer_, BufferList(write_buffers_), WholeWrite{}, std::move(handler));
    }
  }

  void Read(asio::mutable_buffer buffer, std::function<void(absl::Status, size_t)> done) {
    read_pending_ = true;
    layer_.async_read_some(buffer, [self = this->shared_from_this(), buffer, done = std::move(done)](
                                       const error_code& ec, size_t n) mutable {
      if (self->closed_) return;
      if (!ec && n == 0 && buffer.size() > 0) return self->Read(buffer, std::move(done));  // an empty frame
      self->read_pending_ = false;
      std::optional<ParkedWrite> parked = std::exchange(self->parked_write_, std::nullopt);
      // After a close frame the read ends as the broker hangs up, or as we
      // do when it keeps the connection: the broker closed it either way.
      const std::string text = !ec ? "" : self->peer_closed_ ? "EOF" : IoErrorText("read", ec, NativeTls(self->layer_));
      if (ec && IsTlsError(ec)) self->tls_failure_ = text;
      if (ec) {
        done(absl::UnavailableError(text), 0);
      } else {
        done(absl::OkStatus(), n);
      }
      if (parked && !self->closed_) {
        parked->done(absl::UnavailableError(ec && IsTlsError(ec) ? text : parked->text));
      }
    });
  }

  // A close frame came: Beast answers it and waits for the broker to hang
  // up, for as long as it takes; so the connection is closed from here if
  // the broker keeps it.
  void PeerClosing() {
    if (closed_ || peer_closed_) return;
    peer_closed_ = true;
    close_timer_.emplace(layer_.get_executor());
    close_timer_->expires_after(kWebSocketCloseWait);
    close_timer_->async_wait([weak = this->weak_from_this()](const error_code& ec) {
      std::shared_ptr<StreamCore> self = weak.lock();
      if (ec || self == nullptr || self->closed_) return;
      error_code ignored;
      beast::get_lowest_layer(self->layer_).close(ignored);
    });
  }

  void Close() {
    parked_write_.reset();
    if (closed_) return;
    closed_ = true;
    if (close_timer_) close_timer_->cancel();
    error_code ignored;
    beast::get_lowest_layer(layer_).close(ignored);
  }

 private:
  // A TLS peer that refuses us after the handshake (a client certificate
  // it does not accept, under TLS 1.3) sends its alert and hangs up; a
  // write then fails with "connection reset by peer" while the alert, the
  // cause an operator needs, still waits to be read. So the failure of a
  // write on TLS names the alert when one is there: read by the read under
  // way or before it, or else by a read of our own.
  void WriteFailed(const error_code& ec, std::function<void(absl::Status)> done) {
    std::string text = IoErrorText("write", ec, NativeTls(layer_));
    TlsStream* tls = TlsLayer(layer_);
    if (tls == nullptr || IsTlsError(ec)) return done(absl::UnavailableError(text));
    if (!tls_failure_.empty()) return done(absl::UnavailableError(tls_failure_));
    if (read_pending_) {
      parked_write_ = ParkedWrite{std::move(done), std::move(text)};
      return;
    }
    read_pending_ = true;
    tls->async_read_some(asio::buffer(probe_), [self = this->shared_from_this(), text = std::move(text),
                                                done = std::move(done)](const error_code& ec, size_t) {
      if (self->closed_) return;
      self->read_pending_ = false;
      std::string alert = ec ? TlsErrorText(ec, NativeTls(self->layer_)) : "";
      if (!alert.empty()) self->tls_failure_ = alert;
      done(absl::UnavailableError(alert.empty() ? text : alert));
    });
  }

  struct ParkedWrite {
    std::function<void(absl::Status)> done;
    std::string text;
  };

  L layer_;
  std::vector<asio::const_buffer> write_buffers_;
  bool closed_ = false;
  bool read_pending_ = false;
  std::optional<ParkedWrite> parked_write_;
  std::string tls_failure_;  // the TLS error a read met, if any
  char probe_[1];
  bool peer_closed_ = false;  // a WebSocket close frame came
  std::optional<asio::steady_timer> close_timer_;
};

// What the caller owns: dropping it closes the connection.
template <class L>
class StreamHandle final : public Stream {
 public:
  explicit StreamHandle(std::shared_ptr<StreamCore<L>> core) : core_(std::move(core)) {}
  ~StreamHandle() override { core_->Close(); }
  void Write(std::vector<asio::const_buffer> buffers, std::function<void(absl::Status)> done) override {
    core_->Write(std::move(buffers), std::move(done));
  }
  void Read(asio::mutable_buffer buffer, std::function<void(absl::Status, size_t)> done) override {
    core_->Read(buffer, std::move(done));
  }
  void Close() override { core_->Close(); }

 private:
  std::shared_ptr<StreamCore<L>> core_;
};

}  // namespace gateway::broker::transport_internal

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_TRANSPORT_STREAM_H_
