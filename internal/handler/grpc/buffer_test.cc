#include "internal/handler/grpc/buffer.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include <unistd.h>

#include <cstdio>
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

// The bytes of a literal, NULs included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

TEST(DecodeSendMessageTest, ReadsEveryValidEncoding) {
  struct Case {
    const char* name;
    std::string wire;
    std::string msg, type, service_id;
  };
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
    // Whole, and a byte at a time: a field may span the slices of a reply.
    for (int block : {static_cast<int>(c.wire.size()) + 1, 1}) {
      routesgRPC::SendMessage message;
      message.set_msg("stale");
      message.Clear();
      google::protobuf::io::ArrayInputStream input(c.wire.data(), static_cast<int>(c.wire.size()),
                                                   block);
      absl::Status status = DecodeSendMessage(&input, c.wire.size(), &message);
      EXPECT_TRUE(status.ok()) << c.name << ": " << status;
      EXPECT_EQ(message.msg(), c.msg) << c.name;
      EXPECT_EQ(message.type(), c.type) << c.name;
      EXPECT_EQ(message.serviceid(), c.service_id) << c.name;
    }
  }
}

TEST(DecodeSendMessageTest, RejectsWhatProto3Rejects) {
  struct Case {
    const char* name;
    std::string wire;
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
    routesgRPC::SendMessage message;
    absl::Status status = DecodeSendMessage(c.wire, &message);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << c.name;
    EXPECT_EQ(std::string(status.message()), c.reason) << c.name;
  }
}

TEST(DecodeSendMessageTest, MatchesTheGeneratedParserOnValidReplies) {
  routesgRPC::SendMessage sent;
  sent.set_msg(std::string(100000, 'm'));
  sent.set_type("data");
  sent.set_serviceid("buffer");
  const std::string wire = sent.SerializeAsString();
  google::protobuf::io::ArrayInputStream input(wire.data(), static_cast<int>(wire.size()), 4096);
  routesgRPC::SendMessage decoded;
  ASSERT_TRUE(DecodeSendMessage(&input, wire.size(), &decoded).ok());
  EXPECT_EQ(decoded.SerializeAsString(), wire);
}

TEST(DialErrorStatusTest, ConnectFailuresReadAsADiallerWordsThem) {
  struct Case {
    std::string library;
    std::string want;  // the description after "connection error: desc = "
  };
  const Case cases[] = {
      {"failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:29999: Failed to "
       "connect to remote host: Connection refused",
       R"("transport: Error while dialing: dial tcp 127.0.0.1:29999: connect: connection refused")"},
      {"failed to connect to all addresses; last error: UNKNOWN: ipv6:%5B::1%5D:29999: Failed to "
       "connect to remote host: Connection refused",
       R"("transport: Error while dialing: dial tcp [::1]:29999: connect: connection refused")"},
      {"failed to connect to all addresses; last error: UNKNOWN: ipv4:10.255.255.1:50100: Network "
       "is unreachable",
       R"("transport: Error while dialing: dial tcp 10.255.255.1:50100: connect: network is unreachable")"},
      {"failed to connect to all addresses; last error: UNKNOWN: ipv4:10.1.2.3:50100: No route to host",
       R"("transport: Error while dialing: dial tcp 10.1.2.3:50100: connect: no route to host")"},
      {"failed to connect to all addresses; last error: UNKNOWN: ipv4:10.1.2.3:50100: tcp handshaker "
       "shutdown",
       R"("transport: Error while dialing: dial tcp 10.1.2.3:50100: i/o timeout")"},
      {"failed to connect to all addresses; last error: UNKNOWN: ipv4:10.1.2.3:50100: Failed to "
       "connect to remote host: Timeout occurred",
       R"("transport: Error while dialing: dial tcp 10.1.2.3:50100: i/o timeout")"},
      {"failed to connect to all addresses; last error: UNKNOWN: unix:/run/b.sock: No such file or "
       "directory",
       R"("transport: Error while dialing: dial unix /run/b.sock: connect: no such file or directory")"},
      {"failed to connect to all addresses; last error: UNKNOWN: unix:/run/b.sock: Connection refused",
       R"("transport: Error while dialing: dial unix /run/b.sock: connect: connection refused")"},
      {"failed to connect to all addresses; last error: UNKNOWN: unix-abstract:buf: Connection refused",
       R"("transport: Error while dialing: dial unix @buf: connect: connection refused")"},
      {"DNS resolution failed for nosuchhost.invalid:50100: C-ares status is not ARES_SUCCESS "
       "qtype=AAAA name=nosuchhost.invalid is_balancer=0: Domain name not found",
       R"("transport: Error while dialing: dial tcp: lookup nosuchhost.invalid: no such host")"},
      {"DNS resolution failed for [fe80::1%25eth0]:1: C-ares status is not ARES_SUCCESS: Domain name "
       "not found",
       R"("transport: Error while dialing: dial tcp: lookup fe80::1%25eth0: no such host")"},
      // Other causes keep the library's text inside the same wrapper.
      {"failed to connect to all addresses; last error: UNKNOWN: ipv4:10.1.2.3:1: Failed to connect "
       "to remote host: Permission denied",
       R"("transport: Error while dialing: failed to connect to all addresses; last error: UNKNOWN: )"
       R"(ipv4:10.1.2.3:1: Failed to connect to remote host: Permission denied")"},
      {"DNS resolution failed for buffer:1: C-ares status is not ARES_SUCCESS qtype=A name=buffer "
       "is_balancer=0: Could not contact DNS servers",
       R"("transport: Error while dialing: DNS resolution failed for buffer:1: C-ares status is not )"
       R"(ARES_SUCCESS qtype=A name=buffer is_balancer=0: Could not contact DNS servers")"},
  };
  for (const Case& c : cases) {
    const ::grpc::Status status =
        DialErrorStatus(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, c.library));
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "connection error: desc = " + c.want) << c.library;
  }
}

TEST(DialErrorStatusTest, OtherFailuresAreUnchanged) {
  const ::grpc::Status cases[] = {
      // The service's own status, and failures after the connection stood.
      {::grpc::StatusCode::UNAVAILABLE, "simulated Unavailable"},
      {::grpc::StatusCode::UNAVAILABLE, "Socket closed"},
      {::grpc::StatusCode::INTERNAL, "failed to connect to all addresses"},
      {::grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max"},
  };
  for (const ::grpc::Status& c : cases) {
    const ::grpc::Status status = DialErrorStatus(c);
    EXPECT_EQ(status.error_code(), c.error_code());
    EXPECT_EQ(status.error_message(), c.error_message());
  }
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

TEST(RouteLibraryDiagnosticsTest, LibraryLinesGoToTheLoggerAtDebugLevel) {
  grpc_init();  // reads the library's verbosity; until then it logs nothing
  RouteLibraryDiagnostics();
  auto capture = std::make_shared<CaptureWriter>();
  logger::Log.SetOutput(capture, false);
  // Standard error goes to a file meanwhile, to see that nothing reaches it.
  std::FILE* err_file = std::tmpfile();
  ASSERT_NE(err_file, nullptr);
  std::fflush(stderr);
  const int saved_stderr = dup(2);
  dup2(fileno(err_file), 2);

  gpr_log(__FILE__, __LINE__, GPR_LOG_SEVERITY_ERROR, "hidden at info");
  GOOGLE_LOG(ERROR) << "also hidden at info";
  EXPECT_EQ(capture->text, "");

  logger::Log.SetLevel(logger::Level::kDebug);
  gpr_log(__FILE__, __LINE__, GPR_LOG_SEVERITY_ERROR, "channel %d trouble", 7);
  GOOGLE_LOG(ERROR) << "String field contains invalid UTF-8";
  logger::Log.SetLevel(logger::Level::kInfo);
  logger::Log.SetOutput(std::make_shared<logger::FdWriter>(2), false);
  grpc_shutdown();
  std::fflush(stderr);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  std::rewind(err_file);
  char first;
  EXPECT_EQ(std::fread(&first, 1, 1, err_file), 0u) << "the libraries wrote to standard error";
  std::fclose(err_file);

  EXPECT_THAT(capture->text, HasSubstr("level=debug msg=\"grpc: channel 7 trouble\""));
  EXPECT_THAT(capture->text,
              HasSubstr("level=debug msg=\"protobuf: String field contains invalid UTF-8\""));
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
