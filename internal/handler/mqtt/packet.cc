// Our own codec: the few packets a publisher-only client exchanges are
// simpler to write and check against the standard's byte layouts than to
// take from a client library, whose codecs come bound to its I/O.
#include "internal/handler/mqtt/packet.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace gateway::broker::packet {
namespace {

// Past this many consumed bytes the decoder drops them from its buffer,
// when they are at least half of it: each byte is moved a bounded number
// of times, so decoding stays linear in the bytes fed.
constexpr size_t kCompactAfter = 4096;

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 321 is 2 * 128
// + 65 and becomes 0xC1 0x02. The loop tests at its end so that a length of 0 still gives one
// byte.
void PutRemainingLength(std::string& out, size_t length) {
  if (length > kMaxRemainingLength) std::abort();  // the caller checks sizes
  do {
    uint8_t byte = length % 128;
    length /= 128;
    if (length > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (length > 0);
}

// High byte first, as MQTT requires: 300 is written as 0x01 0x2C.
void PutUint16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// Keeps the size within the 16-bit prefix. Without the cut, 70,000 bytes would be announced as
// 4,464 and the rest read as the next field.
std::string_view Cut(std::string_view s) { return s.substr(0, std::min(s.size(), kMaxStringLength)); }

void PutString(std::string& out, std::string_view s) {
  s = Cut(s);
  PutUint16(out, static_cast<uint16_t>(s.size()));
  out.append(s.data(), s.size());
}

// Needs the size of all that follows, so callers build or compute the body before its header.
std::string FixedHeader(uint8_t first, size_t remaining) {
  std::string out;
  out.push_back(static_cast<char>(first));
  PutRemainingLength(out, remaining);
  return out;
}

// Indexed by packet type number, so the order of the names matters; the mask keeps the index
// within the sixteen entries.
const char* TypeName(int type) {
  static const char* const kNames[16] = {"reserved packet type 0",
                                         "CONNECT",
                                         "CONNACK",
                                         "PUBLISH",
                                         "PUBACK",
                                         "PUBREC",
                                         "PUBREL",
                                         "PUBCOMP",
                                         "SUBSCRIBE",
                                         "SUBACK",
                                         "UNSUBSCRIBE",
                                         "UNSUBACK",
                                         "PINGREQ",
                                         "PINGRESP",
                                         "DISCONNECT",
                                         "reserved packet type 15"};
  return kNames[type & 0x0F];
}

// The bytes go through uint8_t because char may be signed, and 0xFF would otherwise widen to a
// negative number. The caller must make sure that `at + 1` lies within `bytes`.
uint16_t GetUint16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]));
}

// "1 byte", "3 bytes".
std::string ByteCount(size_t n) { return absl::StrCat(n, n == 1 ? " byte" : " bytes"); }

absl::Status Malformed(std::string text) { return absl::InvalidArgumentError(std::move(text)); }

// What the first byte alone tells: a type no broker sends, or flags the
// standard fixes otherwise. Checked before the remaining length is read,
// so such a packet fails at its first byte.
absl::Status CheckFirstByte(uint8_t first) {
  // The high half is the type and the low half the flags: 0x62 is type 6, PUBREL, with the flags
  // 0x02 it must have.
  const int type = first >> 4;
  const int flags = first & 0x0F;
  const char* name = TypeName(type);
  switch (static_cast<Type>(type)) {
    case Type::kPublish:
      // The two QoS bits are both set only for 3, as in 0x36. The duplicate and retain bits may
      // have either value.
      if ((flags & 0x06) == 0x06) return Malformed("PUBLISH with QoS 3");
      return absl::OkStatus();
    case Type::kPubrel:
      if (flags != 0x02) return Malformed(absl::StrCat(name, " with flags 0x", absl::Hex(flags, absl::kZeroPad2)));
      return absl::OkStatus();
    case Type::kConnack:
    case Type::kPuback:
    case Type::kPubrec:
    case Type::kPubcomp:
    case Type::kPingresp:
    case Type::kSuback:
    case Type::kUnsuback:
      if (flags != 0) return Malformed(absl::StrCat(name, " with flags 0x", absl::Hex(flags, absl::kZeroPad2)));
      return absl::OkStatus();
    case Type::kConnect:
    case Type::kSubscribe:
    case Type::kUnsubscribe:
    case Type::kPingreq:
    case Type::kDisconnect:
      return Malformed(absl::StrCat(name, " from the broker: only a client sends it"));
  }
  // Types 0 and 15 match no enumerator, so they leave the switch and end here.
  return Malformed(absl::StrCat(name, " from the broker"));
}

// The remaining lengths the standard fixes, checked before the body is
// waited for.
absl::Status CheckLength(uint8_t first, size_t remaining) {
  // DecodeBody depends on this check: it reads two bytes of a CONNACK or an acknowledgement
  // without testing the size again.
  const Type type = static_cast<Type>(first >> 4);
  switch (type) {
    case Type::kConnack:
    case Type::kPuback:
    case Type::kPubrec:
    case Type::kPubrel:
    case Type::kPubcomp:
      if (remaining != 2) return Malformed(absl::StrCat(TypeName(first >> 4), " of ", ByteCount(remaining)));
      return absl::OkStatus();
    case Type::kPingresp:
      if (remaining != 0) return Malformed(absl::StrCat(TypeName(first >> 4), " of ", ByteCount(remaining)));
      return absl::OkStatus();
    default:
      return absl::OkStatus();
  }
}

// Expects a complete body whose first byte and length have passed CheckFirstByte and CheckLength.
// The result owns its strings, so it stays valid when the decoder's buffer changes.
absl::StatusOr<Packet> DecodeBody(uint8_t first, std::string_view body) {
  const Type type = static_cast<Type>(first >> 4);
  switch (type) {
    case Type::kConnack:
      return Connack{.session_present = (static_cast<uint8_t>(body[0]) & 0x01) != 0,
                     .return_code = static_cast<uint8_t>(body[1])};
    case Type::kPuback:
    case Type::kPubrec:
    case Type::kPubrel:
    case Type::kPubcomp:
      return Ack{.type = type, .packet_id = GetUint16(body, 0)};
    case Type::kPingresp:
      return Pingresp{};
    case Type::kPublish: {
      Publish publish;
      publish.dup = (first & 0x08) != 0;
      publish.qos = (first >> 1) & 0x03;
      publish.retain = (first & 0x01) != 0;
      // PUBLISH has no fixed length, so its size is tested here before the two bytes of the topic
      // length are read.
      if (body.size() < 2) return Malformed(absl::StrCat("PUBLISH of ", ByteCount(body.size()), " has no topic"));
      const size_t topic_size = GetUint16(body, 0);
      // With topic "a/b" at QoS 1 this is 2 + 3 + 2 = 7, so the payload starts at offset 7. A body
      // of exactly that size has an empty payload.
      const size_t header_size = 2 + topic_size + (publish.qos > 0 ? 2 : 0);
      if (body.size() < header_size) {
        return Malformed(absl::StrCat("PUBLISH of ", ByteCount(body.size()), " is shorter than its topic of ",
                                      ByteCount(topic_size), publish.qos > 0 ? " and packet identifier" : ""));
      }
      publish.topic.assign(body.substr(2, topic_size));
      // At QoS 0 the packet carries no identifier, and the field keeps its default of 0.
      if (publish.qos > 0) publish.packet_id = GetUint16(body, 2 + topic_size);
      publish.payload.assign(body.substr(header_size));
      return publish;
    }
    default:
      // CheckFirstByte lets only SUBACK and UNSUBACK get this far.
      return Other{.type = type, .length = body.size()};
  }
}

}  // namespace

// Must count exactly what EncodePublishHeader writes, including the cut topic, or the broker would
// look for the next packet at the wrong place. A topic of 10 bytes at QoS 1 with 100 bytes of
// payload gives 2 + 10 + 2 + 100 = 114.
size_t PublishRemainingLength(size_t topic_size, int qos, size_t payload_size) {
  return 2 + std::min(topic_size, kMaxStringLength) + (qos > 0 ? 2 : 0) + payload_size;
}

std::string Encode(const Connect& connect) {
  const bool v31 = connect.level == 3;
  const std::string_view protocol = v31 ? "MQIsdp" : "MQTT";
  const bool has_user = connect.username.has_value();
  // MQTT 3.1.1 forbids a password without a user name, so such a password is left out of both the
  // flags and the body.
  const bool has_password = has_user && connect.password.has_value();

  // A clean session with a retained QoS 1 will, a user name and a password gives 0x02 + 0x04 +
  // 0x08 + 0x20 + 0x40 + 0x80 = 0xEE.
  uint8_t flags = 0;
  if (connect.clean_session) flags |= 0x02;
  if (connect.will) {
    flags |= 0x04;
    flags |= static_cast<uint8_t>((connect.will->qos & 0x03) << 3);
    if (connect.will->retain) flags |= 0x20;
  }
  if (has_password) flags |= 0x40;
  if (has_user) flags |= 0x80;

  // The fields carry no tags: the broker finds them by their fixed order and by the flags. So the
  // conditions below must match those that set the flags.
  std::string body;
  PutString(body, protocol);
  body.push_back(static_cast<char>(connect.level));
  body.push_back(static_cast<char>(flags));
  PutUint16(body, connect.keep_alive_seconds);
  PutString(body, connect.client_id);
  if (connect.will) {
    PutString(body, connect.will->topic);
    PutString(body, connect.will->payload);
  }
  if (has_user) PutString(body, *connect.username);
  if (has_password) PutString(body, *connect.password);

  std::string out = FixedHeader(static_cast<uint8_t>(Type::kConnect) << 4, body.size());
  out += body;
  return out;
}

// For topic "a/b", QoS 1, retained, with 5 bytes of payload, the first byte is 0x33 and the
// remaining length 2 + 3 + 2 + 5 = 12. The caller must send exactly `payload_size` bytes next.
std::string EncodePublishHeader(bool dup, int qos, bool retain, std::string_view topic, uint16_t packet_id,
                                size_t payload_size) {
  uint8_t first = static_cast<uint8_t>(Type::kPublish) << 4;
  if (dup) first |= 0x08;
  first |= static_cast<uint8_t>((qos & 0x03) << 1);
  if (retain) first |= 0x01;
  std::string out = FixedHeader(first, PublishRemainingLength(topic.size(), qos, payload_size));
  PutString(out, topic);
  if (qos > 0) PutUint16(out, packet_id);
  return out;
}

std::string Encode(const Publish& publish) {
  std::string out = EncodePublishHeader(publish.dup, publish.qos, publish.retain, publish.topic, publish.packet_id,
                                        publish.payload.size());
  out += publish.payload;
  return out;
}

std::string Encode(const Ack& ack) {
  uint8_t first = static_cast<uint8_t>(ack.type) << 4;
  if (ack.type == Type::kPubrel) first |= 0x02;
  std::string out = FixedHeader(first, 2);
  PutUint16(out, ack.packet_id);
  return out;
}

// The size is passed because the text contains a zero byte, at which the constructor from a plain
// C string would stop.
std::string EncodePingreq() { return std::string("\xC0\x00", 2); }

std::string EncodeDisconnect() { return std::string("\xE0\x00", 2); }

void Decoder::Feed(std::string_view bytes) {
  if (error_) return;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ >= kCompactAfter && offset_ * 2 >= buffer_.size()) {
    // With 5,000 of 9,000 bytes consumed, the 4,000 left are moved to the front; with 5,000 of
    // 20,000 nothing is moved yet.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes.data(), bytes.size());
}

// Works on a view of the unread bytes and moves `offset_` only once a packet has been decoded. A
// nullopt therefore leaves everything in place, and the next call parses the same header again.
absl::StatusOr<std::optional<Packet>> Decoder::Next() {
  if (error_) return *error_;
  const std::string_view pending = std::string_view(buffer_).substr(offset_);
  if (pending.empty()) return std::nullopt;

  const uint8_t first = static_cast<uint8_t>(pending[0]);
  if (absl::Status status = CheckFirstByte(first); !status.ok()) {
    error_ = status;
    return *error_;
  }

  size_t remaining = 0;
  size_t header_size = 0;
  for (size_t i = 1;; ++i) {
    // Tested before asking for more bytes, so four length bytes that all announce a successor fail
    // at once, without waiting for a fifth.
    if (i > 4) {
      error_ = Malformed("malformed remaining length");
      return *error_;
    }
    if (i >= pending.size()) return std::nullopt;
    const uint8_t byte = static_cast<uint8_t>(pending[i]);
    // Reverses PutRemainingLength: 0xC1 0x02 gives 65, then 2 shifted by 7, together 321, with a
    // header of 3 bytes.
    remaining |= static_cast<size_t>(byte & 0x7F) << (7 * (i - 1));
    if ((byte & 0x80) == 0) {
      header_size = i + 1;
      break;
    }
  }

  if (absl::Status status = CheckLength(first, remaining); !status.ok()) {
    error_ = status;
    return *error_;
  }
  // Compared before the body is waited for; a packet of exactly the limit still passes.
  if (remaining > max_packet_bytes_) {
    error_ = absl::ResourceExhaustedError(
        absl::StrCat("packet of ", ByteCount(remaining), " is over the limit of ", ByteCount(max_packet_bytes_)));
    return *error_;
  }
  // The subtraction cannot wrap, because all `header_size` bytes were read from `pending` above.
  if (pending.size() - header_size < remaining) return std::nullopt;

  absl::StatusOr<Packet> packet = DecodeBody(first, pending.substr(header_size, remaining));
  if (!packet.ok()) {
    error_ = packet.status();
    return *error_;
  }
  // `pending` still points into the buffer, so the buffer may be cleared only now that DecodeBody
  // has copied what it needs.
  offset_ += header_size + remaining;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  return std::optional<Packet>(*std::move(packet));
}

}  // namespace gateway::broker::packet
