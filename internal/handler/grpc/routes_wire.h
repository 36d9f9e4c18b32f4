// The two messages of the buffer-service contract that the gateway sends
// and receives, and their Protocol Buffers wire form, written by hand.
//
//   std::string request = EncodeAmount(Amount{500});    // "\x08\xF4\x03"
//   SendMessage reply;
//   absl::Status s = DecodeSendMessage(bytes, &reply);
//
// Our own code instead of the protobuf library: two messages of one and
// three fields do not justify linking the library into the daemon, and the
// decoder's failures must read as fixed texts that a library upgrade would
// change. The generated bindings of routes.proto stay for the simulator
// and the test servers, and the tests compare the two.
//
// Pure functions; any thread.
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_ROUTES_WIRE_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_ROUTES_WIRE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace gateway::buffer {

// routesgRPC.Amount.
struct Amount {
  int64_t amount = 0;
};

// routesgRPC.SendMessage.
struct SendMessage {
  std::string msg;        // field 1, bytes
  std::string type;       // field 2, string
  std::string serviceId;  // field 3, string

  const std::string& GetMsg() const { return msg; }
  const std::string& GetType() const { return type; }
  const std::string& GetServiceId() const { return serviceId; }
};

// The proto3 encoding: an amount of 0 writes nothing, a negative one ten
// bytes (as int64 varints do).
std::string EncodeAmount(const Amount& request);
// The same for a SendMessage (fields in number order, empty ones left out).
std::string EncodeSendMessage(const SendMessage& message);

// Decodes a SendMessage the way proto3 reads it: fields in any order,
// unknown fields (any number, any wire type, groups included) skipped, the
// last of repeated occurrences of a field kept, a known field number with
// an unexpected wire type treated as unknown. Fails with InvalidArgument
// and a reason ("invalid wire-format data at byte 3", "field msg at byte 0
// runs past the end of the message", "field routesgRPC.SendMessage.type
// contains invalid UTF-8") on data that is not a valid encoding, and when
// `type` or `serviceId` is not valid UTF-8; `message` then holds what was
// decoded so far.
absl::Status DecodeSendMessage(std::string_view bytes, SendMessage* message);
// The same, taking the bytes over: `msg` reuses their buffer instead of a
// copy of a reply's largest part.
absl::Status DecodeSendMessage(std::string&& bytes, SendMessage* message);

// The start of the description of a reply that cannot be decoded.
inline constexpr char kUnmarshalError[] = "grpc: failed to unmarshal the received message";

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace gateway::buffer

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_ROUTES_WIRE_H_
