// One HTTP/2 client connection carrying unary gRPC calls: nghttp2 holds
// the protocol state (it does no I/O of its own), this class feeds it the
// socket's bytes and writes what it produces.
//
//   auto conn = std::make_shared<Http2Connection>(std::move(socket), "host:1", kMax, events);
//   conn->Start();                    // preface and SETTINGS; reads from now on
//   // events.ready once the server's SETTINGS arrived, then:
//   conn->Submit("/pkg.Service/Method", request_bytes, done);
//
// Our own client over nghttp2 instead of a gRPC library: the behaviour the
// buffer link needs (fail-fast, exact backoff, user timeout, texts of its
// own) sits where gRPC C++ keeps it internal, and its timer threads would
// keep the idle daemon awake. nghttp2 is the HTTP/2 state machine curl uses.
//
// SETTINGS sent: no server push, a stream window that takes a whole
// 4 MiB reply without a round trip, a 16 MiB connection window. No PING of
// our own is ever sent. Those of the peer are answered, as HTTP/2
// requires: at once while no call is open (a keep-alive probe), and with
// our next write when one is, kPingAckDelay after the PING at the latest.
// gRPC servers probe the bandwidth with a PING on every request they read,
// so a call would otherwise end with a write and a wake-up of the server
// for the answer alone; held, it leaves with the next call's request.
//
// Loop thread only, from construction to destruction. The object keeps
// itself alive while its socket has work pending.
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_HTTP2_CONNECTION_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_HTTP2_CONNECTION_H_

#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/handler/grpc/unary_call.h"

namespace gateway::buffer {

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;
  using Done = std::function<void(absl::StatusOr<std::string>)>;

  struct Events {
    // The server's first SETTINGS frame arrived: calls may be submitted.
    std::function<void()> ready;
    // The connection ended: closed or failed (`reason`, as "EOF" or "read:
    // connection timed out"), before or after ready. Once; no other event
    // follows. Calls still open have been failed already.
    std::function<void(std::string reason)> lost;
    // A GOAWAY arrived: no new calls; open ones below its last stream go on.
    std::function<void()> draining;
  };

  // Well within the 20 s a gRPC server waits for the answer to a
  // keep-alive PING by default, and longer than the usual pull periods.
  static constexpr std::chrono::milliseconds kPingAckDelay{10'000};

  Http2Connection(Socket socket, std::string authority, size_t max_message_bytes, Events events,
                  std::chrono::milliseconds ping_ack_delay = kPingAckDelay);
  ~Http2Connection();

  // Before Start.
  void SetEvents(Events events) { events_ = std::move(events); }
  void Start();
  void Submit(const std::string& path, std::string message, Done done);
  // Fails every open call with `status` and closes the socket.
  void Fail(const absl::Status& status);
  // Sends GOAWAY and closes once no call is open.
  void Drain();

  size_t open_calls() const { return streams_.size(); }

 private:
  struct Stream {
    explicit Stream(size_t max) : call(max) {}
    UnaryCall call;
    std::string body;
    size_t sent = 0;
    bool ended = false;  // END_STREAM received
    Done done;
  };

  void Read();
  void Flush();
  void HoldPingAck(const uint8_t* opaque_data);
  void AnswerPings();
  void Lose(std::string reason, const absl::Status& calls_status);
  void CloseWhenDone();
  void RunDeferred();

  static ssize_t ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source* source, void* user_data);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user_data);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                         size_t len, void* user_data);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                           void* user_data);

  Socket socket_;
  const std::string authority_;
  const size_t max_message_bytes_;
  Events events_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  // Room for a usual large reply (a 500-record batch is about 80 KB) in
  // one read; allocated without being cleared, so that its pages are only
  // taken once replies that large come.
  static constexpr size_t kReadBufferBytes = 256 * 1024;
  const std::unique_ptr<char[]> read_buffer_ = std::make_unique_for_overwrite<char[]>(kReadBufferBytes);
  std::string out_;       // produced while a write is in flight
  std::string writing_;   // the write in flight
  bool writing_now_ = false;
  bool ready_ = false;
  bool draining_ = false;
  bool closed_ = false;
  std::vector<std::function<void()>> deferred_;
  const std::chrono::milliseconds ping_ack_delay_;
  std::vector<std::array<uint8_t, 8>> held_ping_acks_;
  boost::asio::steady_timer ping_ack_timer_;
};

}  // namespace gateway::buffer

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_HTTP2_CONNECTION_H_
