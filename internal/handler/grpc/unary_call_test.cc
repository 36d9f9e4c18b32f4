/*
 * Plays scripted replies through UnaryCall and compares the resulting message or status. Reply
 * describes one stream with defaults for a good call, and Play feeds it in wire order: headers,
 * end of headers, data, trailers, close. Tests override only the fields that matter to them. The
 * last test drives a call by hand, because it has to look at the state between two pieces of data.
 */
#include "internal/handler/grpc/unary_call.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Replies are written with designated initializers that leave fields at
// their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace gateway::buffer {
namespace {

TEST(UnaryCallTest, FramesTheRequestWithItsFiveBytePrefix) {
  // Lengths are passed explicitly because the zero bytes would end a plain literal early.
  EXPECT_EQ(UnaryCall::Frame(std::string("\x08\xF4\x03", 3)),
            std::string("\x00\x00\x00\x00\x03\x08\xF4\x03", 8));
  // The three low length bytes differ, so a swapped byte order would show.
  EXPECT_EQ(UnaryCall::Frame(std::string(0x010203, 'x')).substr(0, 5), std::string("\x00\x00\x01\x02\x03", 5));
}

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kOkHeaders = {{":status", "200"}, {"content-type", "application/grpc"}};
const Headers kOkTrailers = {{"grpc-status", "0"}};

// The defaults carry no data, so a Reply left untouched is an OK without a message, not a success.
// Designated initializers must name the fields in the order declared here.
struct Reply {
  Headers headers = kOkHeaders;
  std::vector<std::string> data;  // DATA frames
  Headers trailers = kOkTrailers;
  std::optional<uint32_t> reset;
};

// The default limit of 100 bytes keeps the oversized case small. After a data failure the trailers
// are skipped, as for a caller that resets the stream, and Finish must give the stored failure
// even though it is told of no reset.
absl::StatusOr<std::string> Play(const Reply& reply, size_t max = 100) {
  UnaryCall call(max);
  for (const auto& [name, value] : reply.headers) call.OnHeader(name, value);
  call.OnHeadersEnd();
  for (const std::string& d : reply.data) {
    if (!call.OnData(d).ok()) return call.Finish(std::nullopt);
  }
  for (const auto& [name, value] : reply.trailers) call.OnHeader(name, value);
  return call.Finish(reply.reset);
}

std::string Message(std::string_view body) { return UnaryCall::Frame(body); }

TEST(UnaryCallTest, OneMessageAndOkGiveTheMessage) {
  const std::string framed = Message("hello");
  // Whole, and cut at every byte: prefix and message may span frames.
  EXPECT_EQ(*Play({.data = {framed}}), "hello");
  // The framed text is 5 + 5 = 10 bytes, so cuts run from 1 to 9. Cuts 1 to 4 split the prefix, 5
  // falls exactly between prefix and message, and 6 to 9 split the message.
  for (size_t cut = 1; cut < framed.size(); ++cut) {
    EXPECT_EQ(*Play({.data = {framed.substr(0, cut), framed.substr(cut)}}), "hello") << cut;
  }
  // A zero-length message is a valid reply and must differ from no message at all.
  EXPECT_EQ(*Play({.data = {Message("")}}), "");
  EXPECT_EQ(*Play({.headers = {{":status", "200"}, {"content-type", "application/grpc+proto"}},
                  .data = {Message("x")}}),
            "x");
}

TEST(UnaryCallTest, TheServicesStatusIsPassedOnUntouched) {
  // Codes 1 to 16 are the gRPC errors. The message mixes valid escapes with "%zz", which must come
  // through unchanged.
  for (int code = 1; code <= 16; ++code) {
    absl::StatusOr<std::string> r =
        Play({.data = {}, .trailers = {{"grpc-status", std::to_string(code)}, {"grpc-message", "why%20not%3F %zz"}}});
    ASSERT_FALSE(r.ok()) << code;
    // raw_code gives the number as stored, without mapping unfamiliar values to Unknown as code()
    // does.
    EXPECT_EQ(r.status().raw_code(), code);
    EXPECT_EQ(r.status().message(), "why not? %zz");
  }
  // Trailers-only: status in the one header block.
  absl::StatusOr<std::string> only = Play({.headers = {{":status", "200"}, {"content-type", "application/grpc"},
                                                     {"grpc-status", "14"}, {"grpc-message", "simulated Unavailable"}},
                                          .trailers = {}});
  EXPECT_EQ(only.status(), absl::UnavailableError("simulated Unavailable"));
  // An error status wins over a message sent before it.
  EXPECT_EQ(Play({.data = {Message("x")}, .trailers = {{"grpc-status", "13"}}}).status().code(),
            absl::StatusCode::kInternal);
}

TEST(UnaryCallTest, RepliesThatBreakTheUnaryRulesAreInternalWithAReason) {
  struct Case {
    const char* name;
    Reply reply;
    absl::StatusCode code;
    std::string message;
  };
  // Framed "abc" is 8 bytes: 3 of them stop inside the prefix, and 6 leave one byte of the
  // message. The oversized row sends only a prefix, 0x65 = 101 against the limit of 100. The
  // "refused" row has neither headers nor status, so it also pins that a reset is reported before
  // missing headers.
  const Case cases[] = {
      {"OK without a message", {.data = {}}, absl::StatusCode::kInternal,
       "grpc: the service ended the call with OK but without a reply message"},
      {"two messages", {.data = {Message("a") + Message("b")}}, absl::StatusCode::kInternal,
       "grpc: the service sent a second message on a unary call"},
      {"cut in the prefix", {.data = {Message("abc").substr(0, 3)}}, absl::StatusCode::kInternal,
       "grpc: the reply ended in the middle of a message"},
      {"cut in the message", {.data = {Message("abc").substr(0, 6)}}, absl::StatusCode::kInternal,
       "grpc: the reply ended in the middle of a message"},
      {"no grpc-status", {.data = {Message("a")}, .trailers = {}}, absl::StatusCode::kInternal,
       "grpc: the reply ended without a grpc-status"},
      {"compressed", {.headers = {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-encoding", "gzip"}},
                      .data = {std::string("\x01\x00\x00\x00\x01x", 6)}},
       absl::StatusCode::kInternal,
       "grpc: failed to unmarshal the received message: the message is compressed (grpc-encoding "
       "\"gzip\") and the connection has no decompressor"},
      {"too large", {.data = {std::string("\x00\x00\x00\x00\x65", 5)}}, absl::StatusCode::kResourceExhausted,
       "Received message larger than max (101 vs. 100)"},
      {"HTTP 404", {.headers = {{":status", "404"}}, .trailers = {}}, absl::StatusCode::kUnimplemented,
       "unexpected HTTP status code received from server: 404"},
      {"HTTP 503", {.headers = {{":status", "503"}}, .trailers = {}}, absl::StatusCode::kUnavailable,
       "unexpected HTTP status code received from server: 503"},
      {"not gRPC", {.headers = {{":status", "200"}, {"content-type", "text/html"}}, .data = {Message("a")}},
       absl::StatusCode::kInternal, "grpc: the reply's content-type is \"text/html\", not application/grpc"},
      {"reset", {.data = {Message("a")}, .trailers = {}, .reset = 2}, absl::StatusCode::kInternal,
       "stream terminated by RST_STREAM with error code: 2"},
      {"refused", {.headers = {}, .trailers = {}, .reset = 7}, absl::StatusCode::kUnavailable,
       "stream terminated by RST_STREAM with error code: 7"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> r = Play(c.reply);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().code(), c.code) << c.name;
    // The whole text is compared, because several rows share the code Internal and only the reason
    // tells which check fired.
    EXPECT_EQ(r.status().message(), c.message) << c.name;
  }
}

TEST(UnaryCallTest, TheLimitIsKnownFromThePrefixAlone) {
  UnaryCall call(kMaxReceiveMessageBytes);
  call.OnHeader(":status", "200");
  call.OnHeadersEnd();
  // Four of the five prefix bytes do not yet give a length, so no verdict is possible and the call
  // goes on.
  EXPECT_TRUE(call.OnData(std::string("\x00\x00\x40\x00", 4)).ok());
  // The fifth byte completes 0x00400001 = 4194305, one above the limit.
  const absl::Status s = call.OnData(std::string("\x01", 1));  // 4 MiB + 1
  EXPECT_EQ(s.code(), absl::StatusCode::kResourceExhausted);
  // Nothing of the message was stored; the prefix does not count as held.
  EXPECT_EQ(call.held(), 0u);
  // Reset code 8 alone would give Cancelled. The earlier failure must win, since the reset is
  // merely its consequence.
  EXPECT_EQ(call.Finish(8).status().message(), "Received message larger than max (4194305 vs. 4194304)");
}

}  // namespace
}  // namespace gateway::buffer
