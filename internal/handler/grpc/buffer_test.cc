#include "internal/handler/grpc/buffer.h"

#include <google/protobuf/util/json_util.h>

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
// Included so the build breaks when the client mocks stop being generated.
#include "internal/router/routes_mock.grpc.pb.h"
#include "internal/utils/logger/logger.h"
#include "internal/utils/logger/quote.h"

namespace gateway::buffer {
namespace {

using ::testing::HasSubstr;

TEST(BufferAddressTest, FirstNonEmptyEntryOrDefault) {
  struct Case {
    std::vector<std::string> urls;
    std::string want;
  };
  const Case cases[] = {
      {{}, "localhost:50100"},
      {{""}, "localhost:50100"},
      {{"", "10.0.0.2:50100"}, "localhost:50100"},
      {{"buffer:6000"}, "buffer:6000"},
      {{"10.0.0.1:1", "10.0.0.2:2"}, "10.0.0.1:1"},
  };
  for (const Case& c : cases) {
    config::MQTTConfig cfg;
    cfg.GrpcUrls = c.urls;
    EXPECT_EQ(BufferAddress(&cfg), c.want) << ::testing::PrintToString(c.urls);
  }
  EXPECT_EQ(BufferAddress(nullptr), "localhost:50100");
}

TEST(ValidateTargetTest, AcceptsTheTargetForms) {
  for (const char* target : {
           "localhost:50100", "localhost", "buffer.plant.local:50100", "127.0.0.1:50100",
           "[::1]:50100", ":50100", "dns:///localhost:50100", "dns://127.0.0.53/buffer:1",
           "dns:localhost:50100", "unix:/run/buffer.sock", "unix:///run/buffer.sock",
           "unix:relative.sock", "unix-abstract:buffer", "passthrough:///10.1.2.3:50100",
           "localhost:50100?x=%zz",    // a query is not decoded
           "host%41:1", "",            // well-formed escape; empty text
       }) {
    EXPECT_TRUE(ValidateTarget(target).ok()) << target << ": " << ValidateTarget(target);
  }
}

TEST(ValidateTargetTest, RejectsUnreadableTargets) {
  struct Case {
    std::string target;
    std::string message;
  };
  const Case cases[] = {
      {std::string("local\x01host:50100"),
       R"(parse "dns:///local\x01host:50100": invalid control character in URL)"},
      {"localhost:50100\n", "invalid control character in URL"},
      {"local\thost:50100", "invalid control character in URL"},
      {"localhost:50100\x7f", "invalid control character in URL"},
      {std::string("local\0host", 10), "invalid control character in URL"},
      {"host%zz:50100", R"(invalid URL escape "%zz")"},
      {"host:5010%", R"(invalid URL escape "%")"},
      {"host:50100#%4", R"(invalid URL escape "%4")"},
      {"unix://%zz/x", R"(invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    absl::Status status = ValidateTarget(c.target);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << logger::QuoteGo(c.target);
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.message));
  }
}

TEST(ChannelTargetTest, EveryFormResolvesAsDocumented) {
  struct Case {
    std::string addr;
    std::string want;
  };
  const Case cases[] = {
      {"localhost:50100", "dns:///localhost:50100"},
      {"localhost", "dns:///localhost"},  // the resolver's default port is 443
      {"127.0.0.1:50100", "dns:///127.0.0.1:50100"},
      {"[::1]:50100", "dns:///[::1]:50100"},
      {":50100", "dns:///localhost:50100"},
      {"dns:///buffer:1", "dns:///buffer:1"},
      {"DNS:///buffer:1", "dns:///buffer:1"},
      {"dns:///:50100", "dns:///localhost:50100"},
      {"dns://127.0.0.53/buffer:1", "dns://127.0.0.53/buffer:1"},
      {"dns:buffer:1", "dns:///buffer:1"},
      {"unix:/run/b.sock", "unix:/run/b.sock"},
      {"unix:///run/b.sock", "unix:///run/b.sock"},
      {"unix-abstract:b", "unix-abstract:b"},
      {"passthrough:///10.1.2.3:50100", "dns:///10.1.2.3:50100"},
      {"passthrough:10.1.2.3:50100", "dns:///10.1.2.3:50100"},
      // Schemes the gateway does not know are host names to look up.
      {"ipv4:127.0.0.1:50100", "dns:///ipv4:127.0.0.1:50100"},
      {"xds:///buffer", "dns:///xds:///buffer"},
  };
  for (const Case& c : cases) EXPECT_EQ(ChannelTarget(c.addr), c.want) << c.addr;
}

TEST(RpcErrorTextTest, NamesEveryCode) {
  const char* names[] = {"OK",
                         "Canceled",
                         "Unknown",
                         "InvalidArgument",
                         "DeadlineExceeded",
                         "NotFound",
                         "AlreadyExists",
                         "PermissionDenied",
                         "ResourceExhausted",
                         "FailedPrecondition",
                         "Aborted",
                         "OutOfRange",
                         "Unimplemented",
                         "Internal",
                         "Unavailable",
                         "DataLoss",
                         "Unauthenticated"};
  for (int code = 0; code <= 16; ++code) {
    EXPECT_EQ(StatusCodeName(static_cast<::grpc::StatusCode>(code)), names[code]);
  }
  EXPECT_EQ(StatusCodeName(static_cast<::grpc::StatusCode>(42)), "Code(42)");
  EXPECT_EQ(RpcErrorText(::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                                        "Received message larger than max (5000010 vs. 4194304)")),
            "rpc error: code = ResourceExhausted desc = Received message larger than max "
            "(5000010 vs. 4194304)");
  EXPECT_EQ(RpcErrorText(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "")),
            "rpc error: code = Unavailable desc = ");
}

TEST(RoutesWireTest, AmountOf500IsThreeBytes) {
  routesgRPC::Amount amount;
  amount.set_amount(500);
  EXPECT_EQ(amount.SerializeAsString(), std::string("\x08\xF4\x03", 3));
}

TEST(RoutesWireTest, SendMessageFieldNumbersAndUnknownFields) {
  // msg (1), type (2), serviceId (3), written in descending order, with an
  // unknown field 4 (string) and 9 (varint) that must be skipped.
  static constexpr char kWire[] = "\x1a\x02id" "\x12\x04yaml" "\x22\x03zzz" "\x48\x07" "\x0a\x02[]";
  const std::string wire(kWire, sizeof(kWire) - 1);
  routesgRPC::SendMessage message;
  ASSERT_TRUE(message.ParseFromString(wire));
  EXPECT_EQ(message.msg(), "[]");
  EXPECT_EQ(message.type(), "yaml");
  EXPECT_EQ(message.serviceid(), "id");

  routesgRPC::SendMessage only_meta;
  ASSERT_TRUE(only_meta.ParseFromString(std::string("\x12\x01t\x1a\x01s", 6)));
  EXPECT_TRUE(only_meta.msg().empty());
}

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

class CaptureWriter : public logger::Writer {
 public:
  absl::Status Write(std::string_view bytes) override {
    text.append(bytes);
    return absl::OkStatus();
  }
  std::string text;
};

TEST(ConnectToBufferTest, LogsTheAddressAndStaysIdle) {
  config::MQTTConfig cfg;
  cfg.GrpcUrls = {"", "127.0.0.1:1"};
  config::GlobalConfig = &cfg;
  auto capture = std::make_shared<CaptureWriter>();
  logger::Log.SetOutput(capture, false);

  std::shared_ptr<::grpc::Channel> channel = ConnectToBuffer();

  logger::Log.SetOutput(std::make_shared<logger::FdWriter>(2), false);
  config::GlobalConfig = nullptr;
  ASSERT_NE(channel, nullptr);
  EXPECT_THAT(capture->text, HasSubstr("level=info msg=\"Buffer connected: localhost:50100\""));
  // Creating the channel does no network I/O.
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_IDLE);
}

TEST(ConnectToBufferDeathTest, UnreadableTargetIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  config::MQTTConfig cfg;
  cfg.GrpcUrls = {std::string("local\x01host:50100")};
  config::GlobalConfig = &cfg;
  // The message ends in one blank before the closing quote of msg.
  EXPECT_EXIT(ConnectToBuffer(), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Error connecting to Buffer-Service: adress: local.x01host:50100 "
              "err: parse .*invalid control character in URL \"");
  config::GlobalConfig = nullptr;
}

}  // namespace
}  // namespace gateway::buffer
