// One gRPC unary call as seen on its HTTP/2 stream: the request's framing,
// and the reading of the reply's headers, message frames and trailers into
// one message or one status.
//
//   std::string body = UnaryCall::Frame(EncodeAmount({500}));  // 00 00 00 00 03 08 F4 03
//   UnaryCall call(kMaxReceiveMessageBytes);
//   call.OnHeader(":status", "200");           // headers, then trailers
//   if (absl::Status s = call.OnData(bytes); !s.ok()) ... reset the stream ...
//   absl::StatusOr<std::string> reply = call.Finish(std::nullopt);
//
// The reply must be one uncompressed message followed by trailers with
// "grpc-status" (and "grpc-message", percent-decoded), or trailers alone.
// A status other than OK is given back as the service sent it. Otherwise:
//   - a message beyond `max_message_bytes`: ResourceExhausted, known from
//     its 5-byte prefix before the message itself arrives;
//   - a compressed message: Internal (there is no decompressor);
//   - OK without a message, a second message, a message or prefix cut
//     short, no grpc-status, an HTTP status other than 200, a content-type
//     that is not gRPC's, a stream reset by the service: Internal (or the
//     code gRPC gives the HTTP status or the reset), each with its reason.
//
// Pure; the channel drives it on the loop thread.
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_UNARY_CALL_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_UNARY_CALL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace gateway::buffer {

inline constexpr size_t kGrpcPrefixBytes = 5;
// The largest reply message a call accepts (4 MiB).
inline constexpr size_t kMaxReceiveMessageBytes = 4 * 1024 * 1024;

class UnaryCall {
 public:
  explicit UnaryCall(size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

  // The message with its 5-byte prefix (not compressed, length big-endian).
  static std::string Frame(std::string_view message);

  // One header or trailer field, in arrival order.
  void OnHeader(std::string_view name, std::string_view value);
  // Marks the end of the first header block: later fields are trailers.
  void OnHeadersEnd() { headers_done_ = true; }
  // Bytes of DATA frames. A failure ends the call: the caller resets the
  // stream and Finish gives that failure.
  absl::Status OnData(std::string_view bytes);
  // The stream closed; `reset` holds the HTTP/2 error code when the peer
  // reset it instead of ending it.
  absl::StatusOr<std::string> Finish(std::optional<uint32_t> reset);

  // Bytes of the reply message held so far.
  size_t held() const { return message_.size(); }

 private:
  const size_t max_message_bytes_;
  bool headers_done_ = false;
  std::optional<int> http_status_;
  std::string content_type_;
  std::string encoding_;
  std::optional<std::string> grpc_status_;
  std::string grpc_message_;
  absl::Status failed_;
  std::string prefix_;           // the prefix of the message being read
  std::optional<size_t> expect_; // its length, once the prefix is complete
  std::string message_;
  int messages_ = 0;             // complete messages
};

// "%41b" -> "Ab"; an escape that is not one is kept as it stands.
std::string PercentDecodeGrpcMessage(std::string_view text);

// The code gRPC gives a reply whose HTTP status is not 200.
absl::StatusCode CodeForHttpStatus(int status);

// The code gRPC gives a stream the peer reset with `error` (RFC 9113 7).
absl::StatusCode CodeForReset(uint32_t error);

}  // namespace gateway::buffer

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_UNARY_CALL_H_
