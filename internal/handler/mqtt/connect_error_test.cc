#include "internal/handler/mqtt/connect_error.h"

#include "absl/strings/match.h"
#include "gtest/gtest.h"

namespace gateway::broker {
namespace {

TEST(OpenSslReasonTest, KeepsOnlyTheReason) {
  struct Case {
    std::string text, reason;
  } cases[] = {
      {"C0F6992D5D7F0000:error:0A000086:SSL routines:tls_post_process_server_certificate:"
       "certificate verify failed:../ssl/statem/statem_clnt.c:1889:",
       "certificate verify failed"},
      {"40E7D1B5F47F0000:error:0A00010B:SSL routines:ssl3_get_record:wrong version number:"
       "../ssl/record/ssl3_record.c:354:\n",
       "wrong version number"},
      // Several lines; a line with extra data keeps it.
      {"1:error:0A000126:SSL routines::unexpected eof while reading:../ssl/record/rec_layer_s3.c:317:\n"
       "2:error:0A000418:SSL routines:ssl3_read_bytes:tlsv1 alert unknown ca:../ssl/record/rec_layer_s3.c:1584:"
       "SSL alert number 48\n",
       "unexpected eof while reading; tlsv1 alert unknown ca (SSL alert number 48)"},
      // Not OpenSSL's form: kept as it is.
      {"connection refused", "connection refused"},
      {"a:b:c", "a:b:c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OpenSslReason(c.text), c.reason) << c.text;
  }
}

// A proxy whose port does not read as a number is dialled at port 0 and
// named so, not at whatever the failed conversion left behind.
TEST(DiagnoseConnectFailureTest, ProxyPortThatIsNoNumberCountsAsZero) {
  Endpoint endpoint;
  endpoint.transport = Transport::kWebSocket;
  endpoint.paho_uri = "ws://127.0.0.1:9/";
  Route route;
  route.http_proxy = "127.0.0.1:http";
  const std::string cause = DiagnoseConnectFailure(endpoint, route, absl::Seconds(1));
  EXPECT_TRUE(absl::StartsWith(cause, "proxy 127.0.0.1:0: ")) << cause;
}

}  // namespace
}  // namespace gateway::broker
