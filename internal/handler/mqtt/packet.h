// The MQTT 3.1.1 / 3.1 packets a publisher-only client with a clean
// session uses, as bytes: a pure codec with no I/O.
//
//   std::string bytes = Encode(Connect{.level = 4, .client_id = "gw-1"});
//   Decoder decoder;
//   decoder.Feed(bytes_from_broker);
//   while (true) {
//     absl::StatusOr<std::optional<Packet>> next = decoder.Next();
//     if (!next.ok()) ... protocol error: drop the connection ...
//     if (!next->has_value()) break;   // needs more bytes
//     std::visit(..., **next);
//   }
//
// Encoding never fails for the values the session gives it (it checks the
// topic and payload lengths before: a longer string field is cut to 65,535
// bytes, and a PUBLISH whose remaining length would pass
// kMaxRemainingLength aborts, see PublishRemainingLength); the caller keeps
// publication payloads and may encode only the PUBLISH header
// (EncodePublishHeader) so that a large payload is written from where it
// is held, without a copy.
//
// The decoder takes only what a broker may send to a client: CONNACK,
// PUBLISH (ignored by the session, but decoded), PUBACK, PUBREC, PUBREL,
// PUBCOMP, SUBACK/UNSUBACK (decoded as Other), PINGRESP. It fails with a
// clear reason ("malformed remaining length", "CONNACK of 3 bytes", "packet
// of 300000000 bytes is over the limit of ...") on bytes no broker may
// send (InvalidArgument; ResourceExhausted for the size limit); after a
// failure it stays failed, and bytes fed later are dropped. A packet's
// remaining length is bounded by `max_packet_bytes`, checked as soon as the
// fixed header is in, so a hostile peer cannot make it buffer without end.
//
// Every member has a default initializer, so that designated initializers
// may leave any out under -Wextra (GCC 12 reports members without one).
//
// Pure; a Decoder is used from one thread.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_PACKET_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "absl/status/statusor.h"

namespace gateway::broker::packet {

// Fixed-header packet types.
enum class Type : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

struct Will {
  std::string topic{};
  std::string payload{};
  int qos = 0;
  bool retain = false;
  friend bool operator==(const Will&, const Will&) = default;
};

struct Connect {
  // 4: "MQTT" level 4 (3.1.1); 3: "MQIsdp" level 3 (3.1).
  int level = 4;
  bool clean_session = true;
  uint16_t keep_alive_seconds = 60;
  std::string client_id{};
  std::optional<Will> will{};
  // The user name flag is set only when `username` is set; the password
  // flag only when both are set.
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  friend bool operator==(const Connect&, const Connect&) = default;
};

struct Connack {
  bool session_present = false;
  uint8_t return_code = 0;
  friend bool operator==(const Connack&, const Connack&) = default;
};

struct Publish {
  bool dup = false;
  int qos = 0;
  bool retain = false;
  std::string topic{};
  uint16_t packet_id = 0;  // only for QoS 1 and 2
  std::string payload{};
  friend bool operator==(const Publish&, const Publish&) = default;
};

// PUBACK, PUBREC, PUBREL, PUBCOMP: a packet type and a packet identifier.
struct Ack {
  Type type{};
  uint16_t packet_id = 0;
  friend bool operator==(const Ack&, const Ack&) = default;
};

struct Pingresp {
  friend bool operator==(const Pingresp&, const Pingresp&) = default;
};

// A packet a broker may send that the session does not act on (SUBACK,
// UNSUBACK): its type and remaining length only.
struct Other {
  Type type{};
  size_t length = 0;
  friend bool operator==(const Other&, const Other&) = default;
};

using Packet = std::variant<Connack, Publish, Ack, Pingresp, Other>;

std::string Encode(const Connect& connect);
// A whole PUBLISH; the same as EncodePublishHeader followed by the payload.
std::string Encode(const Publish& publish);
// PUBACK, PUBREC, PUBREL (with the flags 0b0010 the standard requires),
// PUBCOMP.
std::string Encode(const Ack& ack);
std::string EncodePingreq();
std::string EncodeDisconnect();

// The fixed header, the topic and the packet identifier of a PUBLISH
// whose payload has `payload_size` bytes; the payload follows on the wire.
std::string EncodePublishHeader(bool dup, int qos, bool retain, std::string_view topic, uint16_t packet_id,
                                size_t payload_size);

// The largest remaining length MQTT can express (256 MiB - 1).
inline constexpr size_t kMaxRemainingLength = 268'435'455;
// The longest string field (topic, client identifier, user name, ...).
inline constexpr size_t kMaxStringLength = 65'535;

// The remaining length of a PUBLISH with these sizes (a topic longer than
// kMaxStringLength counted as cut); it must not pass kMaxRemainingLength.
size_t PublishRemainingLength(size_t topic_size, int qos, size_t payload_size);

class Decoder {
 public:
  // Packets from the broker larger than this (remaining length) fail the
  // decoder. A broker sends a publisher only small packets; PUBLISH is
  // never subscribed to.
  explicit Decoder(size_t max_packet_bytes = 1 << 20) : max_packet_bytes_(max_packet_bytes) {}

  // Appends bytes received from the broker.
  void Feed(std::string_view bytes);

  // The next complete packet, nullopt when more bytes are needed, or an
  // error (and every later call gives the same error).
  absl::StatusOr<std::optional<Packet>> Next();

  // Bytes fed and not yet taken by Next.
  size_t Buffered() const { return buffer_.size() - offset_; }

 private:
  size_t max_packet_bytes_;
  std::string buffer_;
  size_t offset_ = 0;
  std::optional<absl::Status> error_;
};

}  // namespace gateway::broker::packet

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_PACKET_H_
