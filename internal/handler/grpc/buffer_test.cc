/*
 * Tests the parts of the buffer link that need no running service: the choice of address, the
 * wording of errors, and how a channel is set up or a call refused. The ConnectToBuffer tests
 * steer it through the process-wide config::GlobalConfig, which they point at a config on their
 * own stack. It has to be null again before that config goes out of scope, or later code would
 * read a dangling pointer.
 */
#include "internal/handler/grpc/buffer.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/utils/logger/logger.h"

namespace gateway::buffer {
namespace {

using ::testing::HasSubstr;

TEST(BufferAddressTest, FirstNonEmptyEntryOrDefault) {
  struct Case {
    std::vector<std::string> urls;
    std::string want;
  };
  // The third case shows that an empty first entry selects the default even when a later entry is
  // filled.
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

TEST(RpcErrorTextTest, NamesEveryCode) {
  const char* names[] = {"OK",       "Canceled",  "Unknown",           "InvalidArgument",
                         "DeadlineExceeded", "NotFound", "AlreadyExists", "PermissionDenied",
                         "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
                         "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  for (int code = 0; code <= 16; ++code) EXPECT_EQ(StatusCodeName(code), names[code]);
  EXPECT_EQ(StatusCodeName(42), "Code(42)");
  EXPECT_EQ(RpcErrorText(absl::ResourceExhaustedError("Received message larger than max (5000010 vs. 4194304)")),
            "rpc error: code = ResourceExhausted desc = Received message larger than max "
            "(5000010 vs. 4194304)");
  EXPECT_EQ(RpcErrorText(absl::UnavailableError("")), "rpc error: code = Unavailable desc = ");
  // 42 is no named StatusCode; the cast builds a status whose raw number has to survive into the
  // text.
  EXPECT_EQ(RpcErrorText(absl::Status(static_cast<absl::StatusCode>(42), "odd")),
            "rpc error: code = Code(42) desc = odd");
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

  std::shared_ptr<Channel> channel = ConnectToBuffer();

  // Output and config are restored ahead of the ASSERT, which leaves the test at once when it
  // fails and would skip them.
  logger::Log.SetOutput(std::make_shared<logger::FdWriter>(2), false);
  config::GlobalConfig = nullptr;
  ASSERT_NE(channel, nullptr);
  EXPECT_THAT(capture->text, HasSubstr("level=info msg=\"Buffer connected: localhost:50100\""));
  // Creating the channel does no network I/O.
  EXPECT_EQ(channel->state(), Channel::State::kIdle);
  EXPECT_EQ(channel->target().Shown(), "localhost:50100");
}

TEST(ConnectToBufferTest, ABlockingCallOnTheLoopThreadIsRefused) {
  std::shared_ptr<Channel> channel = Channel::Create(*ParseTarget("127.0.0.1:1"));
  // A default StatusOr holds Unknown, so the Internal expected below must come from
  // BlockingUnaryCall.
  absl::StatusOr<std::string> result;
  loop::ProcessLoop().RunAndWait([&] { result = BlockingUnaryCall(*channel, kGetDataDbPath, ""); });
  EXPECT_EQ(result.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(channel->state(), Channel::State::kIdle);
}

TEST(ConnectToBufferDeathTest, UnusableTargetsAreFatal) {
  // The threadsafe style runs the death test in a re-executed test binary instead of continuing in
  // a bare fork, which matters once other threads, such as the loop's, exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string addr;
    std::string pattern;  // after "err: "
  };
  // The escape \x01 ends at the h of host because h is no hex digit; a letter from a to f there
  // would be swallowed into it.
  const Case cases[] = {
      {std::string("local\x01host:50100"), "parse .*invalid control character in URL "},
      {"dns:///", "target .*dns:///.*: no host to look up "},
      {"passthrough:", "target .*passthrough:.*: no address to dial "},
      {"unix://host/path", "target .*unix://host/path.*: a unix socket path has no authority.* "},
  };
  for (const Case& c : cases) {
    config::MQTTConfig cfg;
    cfg.GrpcUrls = {c.addr};
    config::GlobalConfig = &cfg;
    // The message ends in one blank before the closing quote of msg.
    EXPECT_EXIT(ConnectToBuffer(), ::testing::ExitedWithCode(1),
                "level=fatal msg=\"Error connecting to Buffer-Service: adress: .* err: " + c.pattern + "\"")
        << c.addr;
    // cfg dies with this iteration, so the global must not keep pointing at it.
    config::GlobalConfig = nullptr;
  }
}

}  // namespace
}  // namespace gateway::buffer
