/*
 * Checks the hand-written encoder and decoder against the bindings generated from routes.proto, so
 * that both sides agree on the same bytes. The encoding tests compare output with the generated
 * serializer or feed it to the generated parser. The decoding tests run tables of literal wire
 * bytes through both overloads of DecodeSendMessage and then through the generated parser, which
 * has to accept or refuse the same input. The table of refused input also pins the exact error
 * texts. One test looks at the generated messages alone, for their JSON names.
 */
#include "internal/handler/grpc/routes_wire.h"

#include <google/protobuf/util/json_util.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/router/routes.pb.h"

namespace gateway::buffer {
namespace {

TEST(RoutesWireTest, AmountIsEncodedAsTheGeneratedCodeEncodesIt) {
  EXPECT_EQ(EncodeAmount(Amount{500}), std::string("\x08\xF4\x03", 3));
  // The values sit on the edges of the varint form: 0 is left out, 127 is the last to fit one byte
  // and 128 the first to need two. INT64_MAX takes nine bytes, and the negative ones take ten
  // because the sign bit is the 64th.
  for (int64_t amount : {int64_t{0}, int64_t{1}, int64_t{127}, int64_t{128}, int64_t{500},
                         int64_t{-1}, INT64_MIN, INT64_MAX}) {
    routesgRPC::Amount generated;
    generated.set_amount(amount);
    EXPECT_EQ(EncodeAmount(Amount{amount}), generated.SerializeAsString()) << amount;
  }
}

TEST(RoutesWireTest, SendMessageRoundTripsThroughTheGeneratedCode) {
  // A msg of 100000 bytes needs a three-byte length prefix, so lengths beyond a single byte are
  // covered too.
  SendMessage sent{std::string(100000, 'm'), "data", "buffer"};
  routesgRPC::SendMessage generated;
  // Each direction is paired with the generated code instead of with our own other half. A mistake
  // made the same way in encoder and decoder would cancel out in a plain round trip.
  ASSERT_TRUE(generated.ParseFromString(EncodeSendMessage(sent)));
  EXPECT_EQ(generated.msg(), sent.msg);
  EXPECT_EQ(generated.type(), "data");
  EXPECT_EQ(generated.serviceid(), "buffer");
  SendMessage decoded;
  ASSERT_TRUE(DecodeSendMessage(generated.SerializeAsString(), &decoded).ok());
  EXPECT_EQ(decoded.msg, sent.msg);
  EXPECT_EQ(decoded.GetType(), "data");
  EXPECT_EQ(decoded.GetServiceId(), "buffer");
}

// The generated C++ accessors are lower case for both messages, so set_serviceid hides that one
// field is spelled ServiceId and the other serviceId. Only the JSON output shows the difference.
TEST(RoutesWireTest, JsonNamesKeepTheirCase) {
  routesgRPC::Channel channel;
  channel.set_serviceid("a");
  routesgRPC::SendMessage message;
  message.set_serviceid("b");
  std::string channel_json, message_json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(channel, &channel_json).ok());
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(message, &message_json).ok());
  EXPECT_EQ(channel_json, R"({"ServiceId":"a"})");
  EXPECT_EQ(message_json, R"({"serviceId":"b"})");
}

// The bytes of a literal, NULs included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  // N counts the terminating NUL of the literal, so N - 1 drops just that one. NULs written inside
  // survive, where construction from a plain char pointer would stop: "\x0a\x00" gives two bytes.
  return std::string(text, N - 1);
}

TEST(DecodeSendMessageTest, ReadsEveryValidEncoding) {
  struct Case {
    const char* name;
    std::string wire;
    std::string msg, type, service_id;
  };
  // A tag byte is the field number times 8 plus the wire type, so 0x0a, 0x12 and 0x1a open fields
  // 1, 2 and 3 with wire type 2 (length-delimited). Literals are split, as in "\x01" "a", where
  // the next letter is a hex digit that the escape would otherwise swallow.
  const Case cases[] = {
      {"empty reply", "", "", "", ""},
      {"declaration order (3, 2, 1)", Bytes("\x1a\x02id\x12\x04yaml\x0a\x02[]"), "[]", "yaml", "id"},
      {"number order (1, 2, 3)", Bytes("\x0a\x02[]\x12\x04yaml\x1a\x02id"), "[]", "yaml", "id"},
      {"msg twice: the last one wins", Bytes("\x0a\x01" "a" "\x12\x01t\x0a\x02" "bc"), "bc", "t", ""},
      {"type twice: the last one wins", Bytes("\x12\x01x\x12\x01y"), "", "y", ""},
      {"empty msg after a full one", Bytes("\x0a\x01" "a" "\x0a\x00"), "", "", ""},
      {"unknown fields of every wire type",
       Bytes("\x20\x96\x01"                      // 4: varint
             "\x29\x01\x02\x03\x04\x05\x06\x07\x08"  // 5: fixed64
             "\x32\x03zzz"                        // 6: bytes
             "\x3b\x08\x01\x3c"                    // 7: group holding a varint
             "\x45\x01\x02\x03\x04"                // 8: fixed32
             "\xf8\xff\xff\xff\x0f\x01"             // 536870911: highest number
             "\x0a\x01m"),
       "m", "", ""},
      {"known number with another wire type is skipped", Bytes("\x08\x05\x15\x01\x02\x03\x04\x0a\x01m"),
       "m", "", ""},
      {"msg is bytes: any byte goes", Bytes("\x0a\x03\xff\xfe\x00"), Bytes("\xff\xfe\x00"), "", ""},
      {"UTF-8 in type and serviceId", Bytes("\x12\x03\xc3\xa4\x61\x1a\x04\xf0\x9f\x98\x80"), "",
       "\xc3\xa4\x61", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SendMessage message;
    absl::Status status = DecodeSendMessage(c.wire, &message);
    EXPECT_TRUE(status.ok()) << c.name << ": " << status;
    EXPECT_EQ(message.msg, c.msg) << c.name;
    EXPECT_EQ(message.type, c.type) << c.name;
    EXPECT_EQ(message.serviceId, c.service_id) << c.name;
    // Taking the bytes over reads the same.
    SendMessage taken;
    // The temporary copy selects the overload that takes an rvalue and leaves c.wire whole for the
    // generated parser below.
    EXPECT_TRUE(DecodeSendMessage(std::string(c.wire), &taken).ok()) << c.name;
    EXPECT_EQ(std::tie(taken.msg, taken.type, taken.serviceId), std::tie(c.msg, c.type, c.service_id)) << c.name;
    // The generated parser reads the same.
    routesgRPC::SendMessage generated;
    EXPECT_TRUE(generated.ParseFromString(c.wire)) << c.name;
    EXPECT_EQ(generated.msg(), c.msg) << c.name;
  }
}

TEST(DecodeSendMessageTest, RejectsWhatProto3Rejects) {
  struct Case {
    const char* name;
    std::string wire;
    // Compared with the whole status message. The byte in it is where the tag of the failing field
    // starts, not where the data ends: in "msg cut short" the type field fills bytes 0 to 2, so
    // the text names byte 3.
    std::string reason;
  };
  const Case cases[] = {
      {"garbage", Bytes("\xff\xff\xff"), "invalid wire-format data at byte 0"},
      {"msg cut short", Bytes("\x12\x01t\x0a\x05" "abc"), "field msg at byte 3 runs past the end of the message"},
      {"length cut short", Bytes("\x0a"), "field msg at byte 0 runs past the end of the message"},
      {"tag cut short", Bytes("\x0a\x00\x80"), "invalid wire-format data at byte 2"},
      {"field number 0", Bytes("\x00"), "invalid wire-format data at byte 0"},
      {"wire type 6", Bytes("\x0e\x01"), "invalid wire-format data at byte 0"},
      {"wire type 7", Bytes("\x0f\x01"), "invalid wire-format data at byte 0"},
      {"end of a group never opened", Bytes("\x0a\x00\x3c"), "invalid wire-format data at byte 2"},
      {"group never closed", Bytes("\x3b\x08\x01"), "invalid wire-format data at byte 0"},
      {"unknown field cut short", Bytes("\x32\x05zz"), "invalid wire-format data at byte 0"},
      {"varint over ten bytes", Bytes("\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"),
       "invalid wire-format data at byte 0"},
      {"invalid UTF-8 in type", Bytes("\x12\x02\xff\x61"),
       "field routesgRPC.SendMessage.type contains invalid UTF-8"},
      {"invalid UTF-8 in serviceId", Bytes("\x0a\x00\x1a\x02\xc3\x28"),
       "field routesgRPC.SendMessage.serviceId contains invalid UTF-8"},
      {"overlong encoding", Bytes("\x12\x02\xc0\xaf"),
       "field routesgRPC.SendMessage.type contains invalid UTF-8"},
      {"UTF-16 surrogate", Bytes("\x1a\x03\xed\xa0\x80"),
       "field routesgRPC.SendMessage.serviceId contains invalid UTF-8"},
      {"UTF-8 cut short at the end", Bytes("\x12\x02\x61\xe2"),
       "field routesgRPC.SendMessage.type contains invalid UTF-8"},
  };
  for (const Case& c : cases) {
    SendMessage message;
    absl::Status status = DecodeSendMessage(c.wire, &message);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << c.name;
    EXPECT_EQ(std::string(status.message()), c.reason) << c.name;
    SendMessage taken;
    // Status equality covers code and message, so both overloads must fail with the same text.
    EXPECT_EQ(DecodeSendMessage(std::string(c.wire), &taken), status) << c.name;
    // Fields read before the failure stay in the message, such as type in "msg cut short", and
    // both overloads must leave the same ones behind.
    EXPECT_EQ(std::tie(taken.msg, taken.type, taken.serviceId),
              std::tie(message.msg, message.type, message.serviceId))
        << c.name;
    routesgRPC::SendMessage generated;
    EXPECT_FALSE(generated.ParseFromString(c.wire)) << c.name;
  }
}

}  // namespace
}  // namespace gateway::buffer
