/*
 * Checks the packet encoder against byte layouts written by hand, and the decoder against streams
 * as a broker might send them. Bytes() turns the layout notation into raw bytes, and Hex() makes
 * both sides of a comparison readable. Decoder tests work in one order: Feed() some bytes, then
 * call Next() until it gives an empty optional, which asks for more bytes, or an error, which is
 * final. DecodeAll() does this for streams that must decode completely; tests of pieces, limits
 * and failures drive a Decoder of their own.
 */
#include "internal/handler/mqtt/packet.h"

#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace gateway::broker::packet {
namespace {

using ::testing::HasSubstr;

// Bytes written as hex with spaces, "10 0c 00 04", with 'quoted' text
// allowed between them: "00 04 'MQTT' 04".
std::string Bytes(std::string_view layout) {
  // Each step moves i on: by one for a space, past the closing quote for text, by two for a hex
  // pair. So "10 'a'" gives the bytes 0x10 and 0x61.
  std::string out;
  size_t i = 0;
  while (i < layout.size()) {
    if (layout[i] == ' ') {
      ++i;
    } else if (layout[i] == '\'') {
      // A layout must close each quote it opens, since the scan goes on from one past the closing
      // quote. Spaces and digits inside stay text.
      const size_t end = layout.find('\'', i + 1);
      out.append(layout.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      out += absl::HexStringToBytes(std::string(layout.substr(i, 2)));
      i += 2;
    }
  }
  return out;
}

std::string Hex(const std::string& bytes) { return absl::BytesToHexString(bytes); }

// All packets the bytes hold, fed in one piece; fails the test on an error.
std::vector<Packet> DecodeAll(const std::string& bytes) {
  Decoder decoder;
  decoder.Feed(bytes);
  std::vector<Packet> packets;
  while (true) {
    absl::StatusOr<std::optional<Packet>> next = decoder.Next();
    EXPECT_TRUE(next.ok()) << next.status();
    // EXPECT_TRUE records a failure but does not stop, so this break also ends the loop on an
    // error, before next is dereferenced.
    if (!next.ok() || !next->has_value()) break;
    packets.push_back(**next);
  }
  // A stream cut short inside its last packet gives no error from Next(); the bytes left in the
  // buffer are what reveals it.
  EXPECT_EQ(decoder.Buffered(), 0u);
  return packets;
}

// The byte after the protocol level holds the connect flags: user name 0x80, password 0x40, will
// retain 0x20, will QoS times 8, will 0x04, clean session 0x02. A retained will at QoS 1 with a
// clean session is therefore 0x20 + 0x08 + 0x04 + 0x02 = 0x2e.
TEST(EncodeConnect, ByteLayouts) {
  struct Case {
    const char* name;
    Connect connect;
    const char* bytes;
  };
  // The second byte counts all that follows it: in the first row, 10 bytes of variable header and
  // 2 + 4 of client id make 16, 0x10.
  const Case cases[] = {
      {"3.1.1, keep-alive 60", Connect{.client_id = "gw-1"}, "10 10 00 04 'MQTT' 04 02 00 3c 00 04 'gw-1'"},
      {"3.1 falls back to MQIsdp level 3", Connect{.level = 3, .client_id = "gw-1"},
       "10 12 00 06 'MQIsdp' 03 02 00 3c 00 04 'gw-1'"},
      {"no clean session, keep-alive 300", Connect{.clean_session = false, .keep_alive_seconds = 300, .client_id = "c"},
       "10 0d 00 04 'MQTT' 04 00 01 2c 00 01 'c'"},
      {"user name and password", Connect{.client_id = "gw-1", .username = "u", .password = "pw"},
       "10 17 00 04 'MQTT' 04 c2 00 3c 00 04 'gw-1' 00 01 'u' 00 02 'pw'"},
      {"user name alone", Connect{.client_id = "gw-1", .username = "u"},
       "10 13 00 04 'MQTT' 04 82 00 3c 00 04 'gw-1' 00 01 'u'"},
      {"empty user name is still sent", Connect{.client_id = "gw-1", .username = ""},
       "10 12 00 04 'MQTT' 04 82 00 3c 00 04 'gw-1' 00 00"},
      {"password without user name is not sent", Connect{.client_id = "gw-1", .password = "pw"},
       "10 10 00 04 'MQTT' 04 02 00 3c 00 04 'gw-1'"},
      {"will QoS 1 retained",
       Connect{.client_id = "gw-1", .will = Will{.topic = "w/t", .payload = "bye", .qos = 1, .retain = true}},
       "10 1a 00 04 'MQTT' 04 2e 00 3c 00 04 'gw-1' 00 03 'w/t' 00 03 'bye'"},
      {"will QoS 2 with user and password",
       Connect{
           .client_id = "gw-1", .will = Will{.topic = "w", .payload = "", .qos = 2}, .username = "u", .password = "p"},
       "10 1b 00 04 'MQTT' 04 d6 00 3c 00 04 'gw-1' 00 01 'w' 00 00 00 01 'u' 00 01 'p'"},
      {"empty client id", Connect{.client_id = ""}, "10 0c 00 04 'MQTT' 04 02 00 3c 00 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Encode(c.connect)), Hex(Bytes(c.bytes))) << c.name;
  }
}

TEST(EncodeConnect, LongStringsAreCutToTheLongestField) {
  const std::string bytes = Encode(Connect{.client_id = std::string(70'000, 'x')});
  // 4 bytes of fixed header, 10 of variable header, 2 + 65,535 of id.
  EXPECT_EQ(bytes.size(), 4u + 10 + 2 + kMaxStringLength);
  // Offset 14 is the length prefix of the client id, after 4 + 10 header bytes. It must state the
  // cut length, as 70,000 does not fit in two bytes.
  EXPECT_EQ(Hex(bytes.substr(14, 2)), "ffff");
}

// The low half of a PUBLISH's first byte is dup 8, QoS times 2 and retain 1, so dup at QoS 1 is
// 0x30 + 8 + 2 = 0x3a. The header-only row announces a payload it does not hold: 2 + 3 + 2 + 1000
// = 1007 = 7 * 128 + 111, written low group first as ef 07.
TEST(EncodePackets, ByteLayouts) {
  struct Case {
    const char* name;
    std::string encoded;
    const char* bytes;
  };
  const Case cases[] = {
      {"PUBLISH QoS 0", Encode(Publish{.topic = "a/b", .payload = "hi"}), "30 07 00 03 'a/b' 'hi'"},
      {"PUBLISH QoS 0 ignores the packet id", Encode(Publish{.topic = "a/b", .packet_id = 9, .payload = "hi"}),
       "30 07 00 03 'a/b' 'hi'"},
      {"PUBLISH QoS 1 dup", Encode(Publish{.dup = true, .qos = 1, .topic = "a/b", .packet_id = 10, .payload = "hi"}),
       "3a 09 00 03 'a/b' 00 0a 'hi'"},
      {"PUBLISH QoS 2 retained",
       Encode(Publish{.qos = 2, .retain = true, .topic = "a/b", .packet_id = 0x1234, .payload = "hi"}),
       "35 09 00 03 'a/b' 12 34 'hi'"},
      {"PUBLISH QoS 2 dup, empty payload", Encode(Publish{.dup = true, .qos = 2, .topic = "t", .packet_id = 65535}),
       "3c 05 00 01 't' ff ff"},
      {"PUBLISH header only", EncodePublishHeader(false, 1, false, "a/b", 7, 1000), "32 ef 07 00 03 'a/b' 00 07"},
      {"PUBACK", Encode(Ack{.type = Type::kPuback, .packet_id = 7}), "40 02 00 07"},
      {"PUBREC", Encode(Ack{.type = Type::kPubrec, .packet_id = 0x0102}), "50 02 01 02"},
      {"PUBREL", Encode(Ack{.type = Type::kPubrel, .packet_id = 0xffff}), "62 02 ff ff"},
      {"PUBCOMP", Encode(Ack{.type = Type::kPubcomp, .packet_id = 1}), "70 02 00 01"},
      {"PINGREQ", EncodePingreq(), "c0 00"},
      {"DISCONNECT", EncodeDisconnect(), "e0 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.encoded), Hex(Bytes(c.bytes))) << c.name;
  }
}

// The variable-length remaining length at each boundary of its 1 to 4
// bytes: encoded through a PUBLISH header (2 bytes of empty topic and a
// payload of the rest), and decoded back as the length a decoder with a
// small limit reports.
TEST(RemainingLength, Boundaries) {
  struct Case {
    size_t length;
    const char* bytes;
  };
  // Each length byte carries 7 bits, lowest group first, with 0x80 set while more follow: 128 is
  // 80 01, and 16,383 = 127 + 127 * 128 is ff 7f.
  const Case cases[] = {
      {2, "02"},
      {127, "7f"},
      {128, "80 01"},
      {16'383, "ff 7f"},
      {16'384, "80 80 01"},
      {2'097'151, "ff ff 7f"},
      {2'097'152, "80 80 80 01"},
      {268'435'455, "ff ff ff 7f"},
  };
  for (const Case& c : cases) {
    // The empty topic still takes 2 bytes for its length, hence the subtraction. Building just the
    // header spares the largest row its 256 MB payload.
    const std::string header = EncodePublishHeader(false, 0, false, "", 0, c.length - 2);
    EXPECT_EQ(Hex(header), Hex("\x30" + Bytes(c.bytes) + std::string(2, '\0'))) << c.length;
    EXPECT_EQ(PublishRemainingLength(0, 0, c.length - 2), c.length);

    // All lengths in the table are over 1, so Next() fails once it has read the length, and its
    // message shows the decoded number without a body being fed.
    Decoder decoder(/*max_packet_bytes=*/1);
    decoder.Feed(header);
    absl::StatusOr<std::optional<Packet>> next = decoder.Next();
    ASSERT_FALSE(next.ok()) << c.length;
    EXPECT_EQ(next.status().message(), "packet of " + std::to_string(c.length) + " bytes is over the limit of 1 byte");
  }
  EXPECT_EQ(Hex(EncodePingreq().substr(1)), "00");  // length 0
}

TEST(RemainingLength, PacketsAtBoundariesDecodeWhole) {
  for (size_t length : {127u, 128u, 16'383u, 16'384u}) {
    // Topic length, topic and packet id take 2 + 1 + 2 = 5 bytes, so the remaining length comes
    // out as exactly the loop's value, on either side of each step in header size.
    const Publish publish{.qos = 1, .topic = "t", .packet_id = 3, .payload = std::string(length - 5, 'p')};
    const std::string bytes = Encode(publish);
    ASSERT_EQ(bytes.size(), 1 + (length < 128 ? 1 : length < 16'384 ? 2 : 3) + length);
    EXPECT_EQ(DecodeAll(bytes), std::vector<Packet>{publish}) << length;
  }
}

// SUBACK and UNSUBACK come out as Other, with a type and a length but no content. A CONNACK return
// code that is not known is passed on, not refused.
TEST(Decoder, PacketsFromTheBroker) {
  struct Case {
    const char* name;
    const char* bytes;
    Packet packet;
  };
  const Case cases[] = {
      {"CONNACK accepted", "20 02 00 00", Connack{}},
      {"CONNACK session present", "20 02 01 00", Connack{.session_present = true}},
      {"CONNACK refused, not authorized", "20 02 00 05", Connack{.return_code = 5}},
      {"CONNACK with an unknown return code", "20 02 00 80", Connack{.return_code = 0x80}},
      {"PUBACK", "40 02 00 07", Ack{.type = Type::kPuback, .packet_id = 7}},
      {"PUBREC", "50 02 12 34", Ack{.type = Type::kPubrec, .packet_id = 0x1234}},
      {"PUBREL", "62 02 00 01", Ack{.type = Type::kPubrel, .packet_id = 1}},
      {"PUBCOMP", "70 02 ff ff", Ack{.type = Type::kPubcomp, .packet_id = 0xffff}},
      {"PINGRESP", "d0 00", Pingresp{}},
      {"SUBACK", "90 03 00 01 00", Other{.type = Type::kSuback, .length = 3}},
      {"UNSUBACK", "b0 02 00 01", Other{.type = Type::kUnsuback, .length = 2}},
      {"PUBLISH QoS 0", "30 07 00 03 'a/b' 'hi'", Publish{.topic = "a/b", .payload = "hi"}},
      {"PUBLISH QoS 1 dup retained", "3b 09 00 03 'a/b' 00 0a 'hi'",
       Publish{.dup = true, .qos = 1, .retain = true, .topic = "a/b", .packet_id = 10, .payload = "hi"}},
      {"PUBLISH QoS 2, empty topic and payload", "34 04 00 00 00 02", Publish{.qos = 2, .packet_id = 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeAll(Bytes(c.bytes)), std::vector<Packet>{c.packet}) << c.name;
  }
}

TEST(Decoder, StreamInPiecesGivesTheSamePackets) {
  // Eight packets. With the big PUBLISH between two copies the total is 8 + 1 + 8 = 17, and the
  // second copy shows the decoder still in step.
  const std::string stream = Bytes(
      "20 02 00 00  40 02 00 01  50 02 00 02  62 02 00 02  70 02 00 02  d0 00"
      "  90 03 00 01 00  30 07 00 03 'a/b' 'hi'");
  const std::string big = Encode(Publish{.qos = 1, .topic = "t", .packet_id = 9, .payload = std::string(20'000, 'x')});
  const std::string all = stream + big + stream;
  const std::vector<Packet> whole = DecodeAll(all);
  ASSERT_EQ(whole.size(), 17u);

  // Single bytes split every field, while the first 4096 bytes hold several small packets at once
  // and yet just a part of the 20,000-byte payload.
  for (size_t piece : {1u, 2u, 3u, 7u, 4096u}) {
    Decoder decoder;
    std::vector<Packet> packets;
    for (size_t at = 0; at < all.size(); at += piece) {
      decoder.Feed(std::string_view(all).substr(at, piece));
      // One piece can complete several packets, so Next() is drained before the next Feed();
      // otherwise packets would be left over at the end.
      while (true) {
        absl::StatusOr<std::optional<Packet>> next = decoder.Next();
        ASSERT_TRUE(next.ok()) << next.status();
        if (!next->has_value()) break;
        packets.push_back(**next);
      }
    }
    EXPECT_EQ(packets, whole) << "pieces of " << piece;
    EXPECT_EQ(decoder.Buffered(), 0u);
  }
}

TEST(Decoder, IncompletePacketWaitsAndKeepsItsBytes) {
  Decoder decoder;
  decoder.Feed(Bytes("40 02 00"));
  absl::StatusOr<std::optional<Packet>> next = decoder.Next();
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->has_value());
  EXPECT_EQ(decoder.Buffered(), 3u);
  // 05 completes the PUBACK and d0 begins a PINGRESP, so one byte must stay buffered after the
  // packet is taken.
  decoder.Feed(Bytes("05 d0"));
  next = decoder.Next();
  ASSERT_TRUE(next.ok() && next->has_value());
  EXPECT_EQ(**next, Packet(Ack{.type = Type::kPuback, .packet_id = 5}));
  EXPECT_EQ(decoder.Buffered(), 1u);
}

TEST(Decoder, MalformedOrUnexpectedPacketsFail) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* error;
  };
  // Some rows are incomplete on purpose: "10" must fail on its type before any length is in, and
  // "30 80 80 80 80" as soon as the fourth length byte announces a fifth.
  const Case cases[] = {
      {"remaining length of 5 bytes", "30 ff ff ff ff 01", "malformed remaining length"},
      {"fifth length byte not yet in", "30 80 80 80 80", "malformed remaining length"},
      {"CONNACK of 3 bytes", "20 03 00 00 00", "CONNACK of 3 bytes"},
      {"CONNACK of 1 byte", "20 01 00", "CONNACK of 1 byte"},
      {"CONNACK with flags", "21 02 00 00", "CONNACK with flags 0x01"},
      {"PUBLISH QoS 3", "36 05 00 01 't' 00 01", "PUBLISH with QoS 3"},
      {"PUBLISH without topic length", "30 01 00", "PUBLISH of 1 byte has no topic"},
      {"PUBLISH shorter than its topic", "30 03 00 05 'a'", "PUBLISH of 3 bytes is shorter than its topic of 5 bytes"},
      {"PUBLISH QoS 1 without packet id", "32 03 00 01 'a'",
       "PUBLISH of 3 bytes is shorter than its topic of 1 byte and packet identifier"},
      {"PUBACK of 3 bytes", "40 03 00 01 00", "PUBACK of 3 bytes"},
      {"PUBACK with flags", "42 02 00 01", "PUBACK with flags 0x02"},
      {"PUBREC with flags", "52 02 00 01", "PUBREC with flags 0x02"},
      {"PUBREL without its flags", "60 02 00 01", "PUBREL with flags 0x00"},
      {"PUBCOMP of 0 bytes", "70 00", "PUBCOMP of 0 bytes"},
      {"PINGRESP of 1 byte", "d0 01 00", "PINGRESP of 1 byte"},
      {"SUBACK with flags", "92 03 00 01 00", "SUBACK with flags 0x02"},
      {"CONNECT", "10", "CONNECT from the broker: only a client sends it"},
      {"SUBSCRIBE", "82", "SUBSCRIBE from the broker: only a client sends it"},
      {"UNSUBSCRIBE", "a2", "UNSUBSCRIBE from the broker: only a client sends it"},
      {"PINGREQ", "c0 00", "PINGREQ from the broker: only a client sends it"},
      {"DISCONNECT", "e0 00", "DISCONNECT from the broker: only a client sends it"},
      {"type 0", "00 00", "reserved packet type 0 from the broker"},
      {"type 15", "f0 00", "reserved packet type 15 from the broker"},
  };
  for (const Case& c : cases) {
    Decoder decoder;
    // A good packet first: the failure comes with the bad one.
    decoder.Feed(Bytes("d0 00"));
    decoder.Feed(Bytes(c.bytes));
    absl::StatusOr<std::optional<Packet>> first = decoder.Next();
    ASSERT_TRUE(first.ok() && first->has_value()) << c.name;
    absl::StatusOr<std::optional<Packet>> next = decoder.Next();
    ASSERT_FALSE(next.ok()) << c.name;
    EXPECT_EQ(next.status().code(), absl::StatusCode::kInvalidArgument) << c.name;
    EXPECT_EQ(next.status().message(), c.error) << c.name;
    // Stays failed, also when good bytes follow.
    decoder.Feed(Bytes("d0 00"));
    EXPECT_EQ(decoder.Next().status(), next.status()) << c.name;
  }
}

TEST(Decoder, OversizedPacketFailsBeforeItsBody) {
  // The limit applies to the remaining length, not to the whole packet: 2 + 1 + 97 = 100 passes,
  // though 102 bytes are fed.
  Decoder decoder(/*max_packet_bytes=*/100);
  decoder.Feed(Encode(Publish{.topic = "t", .payload = std::string(97, 'x')}));  // exactly 100
  absl::StatusOr<std::optional<Packet>> next = decoder.Next();
  ASSERT_TRUE(next.ok() && next->has_value());

  // The remaining length is 2 + 1 + 98 = 101. The header alone must bring the failure, so that an
  // oversized body is not waited for.
  decoder.Feed(EncodePublishHeader(false, 0, false, "t", 0, 98));  // 101, no payload yet
  next = decoder.Next();
  ASSERT_FALSE(next.ok());
  // This code sets a packet over the limit apart from a malformed one, which gives
  // kInvalidArgument.
  EXPECT_EQ(next.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(next.status().message(), HasSubstr("packet of 101 bytes is over the limit of 100 bytes"));
  decoder.Feed(std::string(98, 'x'));
  EXPECT_EQ(decoder.Next().status(), next.status());
}

}  // namespace
}  // namespace gateway::broker::packet
