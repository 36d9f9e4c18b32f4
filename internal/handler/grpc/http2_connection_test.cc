#include "internal/handler/grpc/http2_connection.h"

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "gtest/gtest.h"

namespace gateway::buffer {
namespace {

using Clock = std::chrono::steady_clock;
using Socket = Http2Connection::Socket;

// The server end of a socket pair, on the same io_context: nghttp2's
// server session, answering each request with one message and status OK,
// and a PING of its own ahead of the answer when asked to (as a gRPC
// server probes the bandwidth). It notes every frame it receives, with the
// time and the read it came in.
class ScriptedServer {
 public:
  struct Received {
    uint8_t type;
    uint8_t flags;
    Clock::time_point at;
    int read;
  };

  // `max_streams` 0: no limit announced.
  ScriptedServer(boost::asio::io_context& context, int fd, uint32_t max_streams = 0) : socket_(context) {
    socket_.assign(boost::asio::local::stream_protocol(), fd);
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrameRecv);
    nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry limit[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, limit, max_streams > 0 ? 1 : 0);
    Flush();
    Read();
  }
  ~ScriptedServer() { nghttp2_session_del(session_); }

  int pings_before_each_answer = 0;
  // Requests are noted in `requests` and answered only by Answer.
  bool hold_answers = false;
  std::vector<int32_t> requests;

  void Answer(int32_t stream_id) {
    SubmitAnswer(session_, stream_id);
    Flush();
  }
  void SendGoaway(int32_t last_stream_id) {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last_stream_id, NGHTTP2_NO_ERROR, nullptr, 0);
    Flush();
  }
  std::vector<Received> received;
  size_t data_bytes = 0;  // of every DATA frame received

  void SendPing() {
    const uint8_t opaque[8] = {'p', 'r', 'o', 'b', 'e', 0, 0, 1};
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, opaque);
    Flush();
  }

  std::vector<Received> PingAcks() const {
    std::vector<Received> acks;
    for (const auto& r : received) {
      if (r.type == NGHTTP2_PING && (r.flags & NGHTTP2_FLAG_ACK)) acks.push_back(r);
    }
    return acks;
  }

  std::optional<Received> LastRequest() const {
    std::optional<Received> last;
    for (const auto& r : received) {
      if (r.type == NGHTTP2_HEADERS) last = r;
    }
    return last;
  }

 private:
  void Read() {
    socket_.async_read_some(boost::asio::buffer(buffer_), [this](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      ++reads_;
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer_.data()), n);
      Flush();
      Read();
    });
  }

  void Flush() {
    std::string out;
    const uint8_t* data;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!out.empty()) boost::asio::write(socket_, boost::asio::buffer(out));
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<ScriptedServer*>(user_data);
    self->received.push_back({frame->hd.type, frame->hd.flags, Clock::now(), self->reads_});
    if (frame->hd.type == NGHTTP2_DATA) self->data_bytes += frame->hd.length;
    if (frame->hd.type == NGHTTP2_DATA && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      self->requests.push_back(frame->hd.stream_id);
      if (self->hold_answers) return 0;
      for (int i = 0; i < self->pings_before_each_answer; ++i) {
        const uint8_t opaque[8] = {'b', 'd', 'p', 0, 0, 0, 0, static_cast<uint8_t>(i)};
        nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, opaque);
      }
      SubmitAnswer(session, frame->hd.stream_id);
    }
    return 0;
  }

  static void SubmitAnswer(nghttp2_session* session, int32_t stream_id) {
    const nghttp2_nv headers[] = {Header(":status", "200"), Header("content-type", "application/grpc")};
    nghttp2_data_provider body;
    body.source.ptr = nullptr;
    body.read_callback = &ReadBody;
    nghttp2_submit_response(session, stream_id, headers, std::size(headers), &body);
  }

  static ssize_t ReadBody(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source*, void*) {
    const std::string message = UnaryCall::Frame("reply");
    EXPECT_GE(length, message.size());
    std::memcpy(buf, message.data(), message.size());
    *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    const nghttp2_nv trailers[] = {Header("grpc-status", "0")};
    nghttp2_submit_trailer(session, stream_id, trailers, std::size(trailers));
    return static_cast<ssize_t>(message.size());
  }

  static nghttp2_nv Header(const char* name, const char* value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)), reinterpret_cast<uint8_t*>(const_cast<char*>(value)),
            std::strlen(name), std::strlen(value), NGHTTP2_NV_FLAG_NONE};
  }

  boost::asio::local::stream_protocol::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::array<char, 64 * 1024> buffer_;
  int reads_ = 0;
};

class Http2ConnectionTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kDelay{400};

  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_fd_ = fds[0];
    server_ = std::make_unique<ScriptedServer>(context_, fds[1], max_streams_);
    Socket client(context_);
    client.assign(Socket::protocol_type(AF_UNIX, 0), fds[0]);
    Http2Connection::Events events;
    events.ready = [this] { ready_ = true; };
    connection_ = std::make_shared<Http2Connection>(std::move(client), "localhost", kMaxReceiveMessageBytes,
                                                    events, kDelay);
    connection_->Start();
    RunUntil([this] { return ready_; });
  }

  void TearDown() override {
    connection_->Fail(absl::CancelledError("test over"));
    context_.run_for(std::chrono::milliseconds(10));
  }

  template <typename Pred>
  bool RunUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) context_.run_for(std::chrono::milliseconds(5));
    return done();
  }

  // One call, to its reply.
  void Call() {
    std::optional<absl::StatusOr<std::string>> reply;
    connection_->Submit("/routesgRPC.iotService/GetDataDb", "", [&](absl::StatusOr<std::string> r) {
      reply = std::move(r);
    });
    EXPECT_TRUE(RunUntil([&] { return reply.has_value(); }));
    EXPECT_TRUE(reply.has_value() && reply->ok() && **reply == "reply");
  }

  boost::asio::io_context context_;
  int client_fd_ = -1;  // owned by the connection
  std::unique_ptr<ScriptedServer> server_;
  std::shared_ptr<Http2Connection> connection_;
  bool ready_ = false;
  uint32_t max_streams_ = 0;  // the server's limit, set before SetUp
};

TEST_F(Http2ConnectionTest, APingDuringACallIsAnsweredWithTheNextRequestOrAfterTheDelay) {
  server_->pings_before_each_answer = 1;
  Call();
  context_.run_for(kDelay / 4);
  EXPECT_TRUE(server_->PingAcks().empty()) << "answered on its own write";

  // The next call's request carries the answer, ahead of it in one write.
  Call();
  ASSERT_EQ(server_->PingAcks().size(), 1u);
  const auto ack = server_->PingAcks()[0];
  const auto request = server_->LastRequest();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(ack.read, request->read);
  EXPECT_LE(ack.at, request->at);

  // No call follows the second one: its PING is answered after the delay.
  const auto replied = server_->received.back().at;
  ASSERT_TRUE(RunUntil([&] { return server_->PingAcks().size() == 2; }));
  const auto waited = server_->PingAcks()[1].at - replied;
  EXPECT_GE(waited, kDelay - std::chrono::milliseconds(50));
  EXPECT_LT(waited, kDelay + std::chrono::milliseconds(1500));
}

TEST_F(Http2ConnectionTest, PingsAreAnsweredAtOnceWithNoCallOpenOrBeyondEightHeld) {
  // No call open: a keep-alive probe.
  auto sent = Clock::now();
  server_->SendPing();
  ASSERT_TRUE(RunUntil([&] { return server_->PingAcks().size() == 1; }));
  EXPECT_LT(server_->PingAcks()[0].at - sent, kDelay / 2);

  // Nine during one call: no more are held than eight.
  server_->pings_before_each_answer = 9;
  sent = Clock::now();
  Call();
  ASSERT_TRUE(RunUntil([&] { return server_->PingAcks().size() == 10; }));
  EXPECT_LT(server_->PingAcks()[9].at - sent, kDelay / 2);
}

// A request the socket does not take in one write goes on from where the
// socket stopped, however many writes it takes, and arrives whole.
TEST_F(Http2ConnectionTest, ARequestBeyondTheSocketBufferArrivesWhole) {
  const int small = 4096;
  ASSERT_EQ(setsockopt(client_fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  const std::string message(300 * 1024, 'm');
  std::optional<absl::StatusOr<std::string>> reply;
  connection_->Submit("/routesgRPC.iotService/GetDataDb", message, [&](absl::StatusOr<std::string> r) {
    reply = std::move(r);
  });
  ASSERT_TRUE(RunUntil([&] { return reply.has_value(); }));
  EXPECT_TRUE(reply->ok()) << reply->status();
  EXPECT_EQ(server_->data_bytes, UnaryCall::Frame(message).size());
}

// A server that takes one stream at a time: the second call waits inside
// the HTTP/2 session for the first to end. A GOAWAY that ends the first
// with the connection fails the second, which was never sent, so that it
// neither waits forever nor holds the connection open.
class Http2ConnectionOneStreamTest : public Http2ConnectionTest {
 protected:
  Http2ConnectionOneStreamTest() { max_streams_ = 1; }
};

TEST_F(Http2ConnectionOneStreamTest, ACallQueuedBehindTheStreamLimitFailsOnGoaway) {
  server_->hold_answers = true;
  std::optional<absl::StatusOr<std::string>> first, second;
  connection_->Submit("/routesgRPC.iotService/GetDataDb", "", [&](absl::StatusOr<std::string> r) { first = std::move(r); });
  connection_->Submit("/routesgRPC.iotService/GetDataDb", "", [&](absl::StatusOr<std::string> r) { second = std::move(r); });
  ASSERT_TRUE(RunUntil([&] { return server_->requests.size() == 1; }));
  context_.run_for(std::chrono::milliseconds(50));
  ASSERT_EQ(server_->requests.size(), 1u) << "the limit of one stream was not kept";

  server_->SendGoaway(server_->requests[0]);
  server_->Answer(server_->requests[0]);
  ASSERT_TRUE(RunUntil([&] { return first.has_value(); }));
  EXPECT_TRUE(first->ok()) << first->status();
  ASSERT_TRUE(RunUntil([&] { return second.has_value(); }, std::chrono::seconds(2))) << "the queued call never ended";
  EXPECT_EQ(second->status().code(), absl::StatusCode::kUnavailable) << second->status();
  EXPECT_EQ(connection_->open_calls(), 0u);
}

}  // namespace
}  // namespace gateway::buffer
