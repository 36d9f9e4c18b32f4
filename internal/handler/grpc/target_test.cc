/*
 * Checks how dial targets are read, with tables of address texts run through ParseTarget and
 * ValidateTarget. The first test pins what an accepted address becomes: its shown form, whether it
 * is an IP literal, and its authority. The second covers ports that parse but cannot be dialled,
 * and the third covers texts that are refused outright. Together they hold the line between an
 * error reported at parse time and one kept in the target for each later dial.
 */
#include "internal/handler/grpc/target.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/utils/logger/quote.h"

namespace gateway::buffer {
namespace {

using ::testing::HasSubstr;

TEST(ParseTargetTest, EveryFormDialsAsDocumented) {
  struct Case {
    std::string addr;
    std::string shown;  // how dial errors name it
    bool ip_literal;
    std::string authority;
  };
  const Case cases[] = {
      {"localhost:50100", "localhost:50100", false, "localhost:50100"},
      {"localhost", "localhost:443", false, "localhost:443"},
      {"127.0.0.1:50100", "127.0.0.1:50100", true, "127.0.0.1:50100"},
      {"127.0.0.1", "127.0.0.1:443", true, "127.0.0.1:443"},
      {"[::1]:50100", "[::1]:50100", true, "[::1]:50100"},
      {"[::1]", "[::1]:443", true, "[::1]:443"},
      {"::1", "[::1]:443", true, "[::1]:443"},
      {":50100", "localhost:50100", false, "localhost:50100"},
      {"host:", "host:443", false, "host:443"},
      {"dns:///buffer:1", "buffer:1", false, "buffer:1"},
      {"DNS:///buffer:1", "buffer:1", false, "buffer:1"},
      {"dns:///:50100", "localhost:50100", false, "localhost:50100"},
      {"dns:///[::1]:7", "[::1]:7", true, "[::1]:7"},
      {"dns:///[::1]", "[::1]:443", true, "[::1]:443"},
      {"dns://127.0.0.53/buffer:1", "buffer:1", false, "buffer:1"},
      {"dns:buffer:1", "buffer:1", false, "buffer:1"},
      {"host%41:1", "hostA:1", false, "hostA:1"},
      {"passthrough:///10.1.2.3:50100", "10.1.2.3:50100", true, "10.1.2.3:50100"},
      {"passthrough:10.1.2.3:50100", "10.1.2.3:50100", true, "10.1.2.3:50100"},
      // Not a scheme of ours: a host name to look up.
      {"ipv4:127.0.0.1:50100", "[ipv4:127.0.0.1:50100]:443", false, ""},
      {"unix:/run/b.sock", "/run/b.sock", false, "localhost"},
      {"unix:///run/b.sock", "/run/b.sock", false, "localhost"},
      {"unix:relative.sock", "relative.sock", false, "localhost"},
      {"unix-abstract:buf", "@buf", false, "localhost"},
  };
  // ASSERT_TRUE leaves the test at the first address that fails to parse, because reading through
  // a failed StatusOr would abort the program. The EXPECT lines let the remaining rows run.
  for (const Case& c : cases) {
    absl::StatusOr<Target> t = ParseTarget(c.addr);
    ASSERT_TRUE(t.ok()) << c.addr << ": " << t.status();
    EXPECT_EQ(t->Shown(), c.shown) << c.addr;
    EXPECT_EQ(t->ip_literal, c.ip_literal) << c.addr;
    // A row with an empty authority makes no claim about that field, so it is not compared.
    if (!c.authority.empty()) {
      EXPECT_EQ(t->authority, c.authority) << c.addr;
    }
    EXPECT_TRUE(t->port_error.empty()) << c.addr;
  }
}

// The ports are chosen to expose a cut to 16 bits: 115636 - 65536 is 50100, a valid port that
// would then be dialled silently. Parsing still succeeds, and the port as written appears in
// port_error.
TEST(ParseTargetTest, APortOutOfRangeFailsEveryDialAndNeverWraps) {
  // Only the first element names std::pair; it fixes the element type for the bare braces after
  // it.
  for (const auto& [addr, port] : {std::pair{"127.0.0.1:99999", "99999"}, {"127.0.0.1:115636", "115636"},
                                   {"[::1]:65536", "65536"}, {"dns:///[::1]:70000", "70000"}}) {
    absl::StatusOr<Target> t = ParseTarget(addr);
    ASSERT_TRUE(t.ok()) << addr;
    EXPECT_EQ(t->port_error, std::string("dial tcp: address ") + port + ": invalid port") << addr;
  }
  // Both ends of the accepted range, 65535 and 0, must leave port_error empty.
  EXPECT_TRUE(ParseTarget("127.0.0.1:65535")->port_error.empty());
  EXPECT_TRUE(ParseTarget("127.0.0.1:0")->port_error.empty());
}

TEST(ParseTargetTest, RefusesTargetsThatCannotBeRead) {
  struct Case {
    std::string addr;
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
      {"", "no address to dial"},
      {"dns:///", R"(target "dns:///": no host to look up)"},
      {"passthrough:", R"(target "passthrough:": no address to dial)"},
      {"passthrough:///", "no address to dial"},
      {"unix://host/path", R"(target "unix://host/path": a unix socket path has no authority)"},
      {"unix:", "no socket path"},
      {"[::1:50100", "missing ']'"},
  };
  for (const Case& c : cases) {
    absl::Status status = ValidateTarget(c.addr);
    // The address is quoted in failure output so that control characters stay readable.
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << logger::QuoteGo(c.addr);
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.message)) << logger::QuoteGo(c.addr);
  }
}

}  // namespace
}  // namespace gateway::buffer
