/*
 * Runs gRPC calls over one HTTP/2 socket by moving bytes between Asio and an nghttp2 session.
 * Submit queues a request in the session and Flush writes out what the session produced; Read
 * feeds it the server's bytes, and the static callbacks sort them into the Stream of each call.
 * nghttp2 must not be re-entered from its callbacks, so finished calls and events wait in
 * `deferred_` until RunDeferred, after the library has returned. Lose is the one place that closes
 * the socket, and `closed_` tells handlers still pending to do nothing.
 */
#include "internal/handler/grpc/http2_connection.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "absl/strings/str_cat.h"

namespace gateway::buffer {
namespace {

// A whole reply of the largest size flows without waiting for a window
// update; the connection window allows several at once.
constexpr int32_t kStreamWindow = kMaxReceiveMessageBytes + 64 * 1024;
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;
// A peer that keeps sending PINGs while a call is open gets its answers at
// once beyond this many.
constexpr size_t kMaxHeldPingAcks = 8;

// Borrows both texts. Without the no-copy flags nghttp2 copies them during the submit call, so
// they need to live only until that returns. The const_cast is there because nghttp2_nv has
// non-const pointers.
nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// An errno text as a Go dialler words it: "connection refused".
std::string ErrorText(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return "EOF";
  std::string text = ec.message();
  // The cast to unsigned char matters: tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

Http2Connection::Http2Connection(Socket socket, std::string authority, size_t max_message_bytes,
                                 Events events, std::chrono::milliseconds ping_ack_delay)
    : socket_(std::move(socket)),
      authority_(std::move(authority)),
      max_message_bytes_(max_message_bytes),
      events_(std::move(events)),
      ping_ack_delay_(ping_ack_delay),
      ping_ack_timer_(socket_.get_executor()) {
  nghttp2_session_callbacks* callbacks;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnStreamClose);
  nghttp2_option* option;
  nghttp2_option_new(&option);
  // Without this option nghttp2 would acknowledge each PING by itself, and HoldPingAck would add a
  // second answer.
  nghttp2_option_set_no_auto_ping_ack(option, 1);
  // `this` becomes the user data through which the static callbacks find the object. The session
  // keeps its own copy of callbacks and options, so both are freed right away.
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
}

Http2Connection::~Http2Connection() { nghttp2_session_del(session_); }

void Http2Connection::Start() {
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 means the connection as a whole; its window is not covered by SETTINGS and has to be
  // raised separately.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  boost::system::error_code ignored;
  // Flush calls write_some directly; on a blocking socket that would stall the loop whenever the
  // send buffer is full.
  socket_.non_blocking(true, ignored);
  Flush();
  Read();
}

// `done` may run before Submit returns, as it does here for a closing connection, so callers must
// be ready for that.
void Http2Connection::Submit(const std::string& path, std::string message, Done done) {
  if (closed_ || draining_) {
    done(absl::UnavailableError("the connection is closing"));
    return;
  }
  auto stream = std::make_unique<Stream>(max_message_bytes_);
  stream->body = UnaryCall::Frame(message);
  stream->done = std::move(done);
  const nghttp2_nv headers[] = {
      Header(":method", "POST"),
      Header(":scheme", "http"),
      Header(":path", path),
      Header(":authority", authority_),
      Header("te", "trailers"),
      Header("content-type", "application/grpc"),
      Header("grpc-accept-encoding", "identity"),
      Header("user-agent", "tarvo-gateway-mqtt"),
  };
  // Queued ahead of the request so that the held answers share its write.
  AnswerPings();
  nghttp2_data_provider body;
  body.source.ptr = stream.get();
  body.read_callback = &ReadBody;
  // The session keeps the raw Stream pointer, both as body source and as stream user data. It
  // stays valid when the unique_ptr moves into `streams_`, since the Stream itself does not move.
  const int32_t id =
      nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, stream.get());
  // nghttp2 refuses, for instance, when the connection has used up its stream ids. No later call
  // could start either, so the connection is given up.
  if (id < 0) {
    stream->done(absl::UnavailableError(absl::StrCat("cannot start a call: ", nghttp2_strerror(id))));
    Drain();
    if (events_.draining) events_.draining();
    return;
  }
  // Must precede Flush: sending can already close a stream, and OnStreamClose looks the call up
  // here.
  streams_.emplace(id, std::move(stream));
  Flush();
}

void Http2Connection::Fail(const absl::Status& status) { Lose("closed", status); }

void Http2Connection::Drain() {
  if (closed_ || draining_) return;
  draining_ = true;
  AnswerPings();
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  Flush();
}

void Http2Connection::Read() {
  socket_.async_read_some(
      boost::asio::buffer(read_buffer_.get(), kReadBufferBytes),
      [this, self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        // Lose closes the socket, which completes the pending read with an error; that one must
        // not be reported again.
        if (closed_) return;
        if (ec) {
          const std::string reason = ec == boost::asio::error::eof ? "EOF" : "read: " + ErrorText(ec);
          Lose(reason, absl::UnavailableError(absl::StrCat("error reading from server: ", reason)));
          return;
        }
        const ssize_t used = nghttp2_session_mem_recv(
            session_, reinterpret_cast<const uint8_t*>(read_buffer_.get()), n);
        // Comes before the error check, so that calls completed by these bytes get their own
        // result and not the connection's error.
        RunDeferred();
        if (closed_) return;
        if (used < 0) {
          const std::string reason = absl::StrCat("HTTP/2 error: ", nghttp2_strerror(static_cast<int>(used)));
          Lose(reason, absl::InternalError(absl::StrCat("connection error: ", reason)));
          return;
        }
        // Reading leaves frames to send, such as the SETTINGS acknowledgement, window updates and
        // PING answers.
        Flush();
        if (!closed_) Read();
      });
}

void Http2Connection::HoldPingAck(const uint8_t* opaque_data) {
  std::array<uint8_t, 8> opaque;
  // Copied because the frame is gone after the callback, while the answer has to echo the same 8
  // bytes.
  std::memcpy(opaque.data(), opaque_data, opaque.size());
  held_ping_acks_.push_back(opaque);
  // With the limit at 8, the ninth held PING sends all nine answers. Nothing is flushed here, as
  // this runs inside nghttp2; Read does it afterwards.
  if (streams_.empty() || held_ping_acks_.size() > kMaxHeldPingAcks) {
    AnswerPings();
    return;
  }
  // The timer counts from the oldest held PING, so later ones wait less than the full delay.
  if (held_ping_acks_.size() > 1) return;  // the timer runs already
  ping_ack_timer_.expires_after(ping_ack_delay_);
  ping_ack_timer_.async_wait([this, self = shared_from_this()](const boost::system::error_code& ec) {
    // Cancelling cannot recall a handler that was already queued with success, hence the checks
    // beyond `ec`.
    if (ec || closed_ || held_ping_acks_.empty()) return;
    AnswerPings();
    Flush();
  });
}

// Only queues the answers in the session; a Flush has to follow.
void Http2Connection::AnswerPings() {
  if (held_ping_acks_.empty()) return;
  for (const auto& opaque : held_ping_acks_) nghttp2_submit_ping(session_, NGHTTP2_FLAG_ACK, opaque.data());
  held_ping_acks_.clear();
  ping_ack_timer_.cancel();
}

void Http2Connection::Flush() {
  if (closed_) return;
  // Held answers go with anything else that is written anyway.
  if (!held_ping_acks_.empty() && nghttp2_session_want_write(session_)) AnswerPings();
  while (true) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      Lose(absl::StrCat("HTTP/2 error: ", nghttp2_strerror(static_cast<int>(n))),
           absl::InternalError("connection error"));
      return;
    }
    if (n == 0) break;
    // Copied because the bytes nghttp2 returns are valid only until the next call to it.
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  // Sending can close streams, and their callbacks may call Submit and so enter Flush again. The
  // state is therefore checked anew below.
  RunDeferred();
  if (closed_) return;
  // Asio still reads from `writing_`, so new bytes stay in `out_` until the completion handler
  // flushes again.
  if (writing_now_) return;
  if (out_.empty()) {
    CloseWhenDone();
    return;
  }
  writing_.swap(out_);
  out_.clear();
  // Written at once when the socket takes it all, as it nearly always
  // does: no completion to run later. The rest, or an error, goes the
  // asynchronous way, so that a failure is reported from the loop and
  // never from inside Submit.
  boost::system::error_code ec;
  const size_t written = socket_.write_some(boost::asio::buffer(writing_), ec);
  if (!ec && written == writing_.size()) {
    writing_.clear();
    // Goes round again for frames that have become ready since, and reaches CloseWhenDone when
    // there are none.
    Flush();
    return;
  }
  writing_now_ = true;
  boost::asio::async_write(
      socket_, boost::asio::buffer(writing_) + (ec ? 0 : written),
      [this, self = shared_from_this()](const boost::system::error_code& ec, size_t) {
        writing_now_ = false;
        writing_.clear();
        if (closed_) return;
        if (ec) {
          const std::string reason = "write: " + ErrorText(ec);
          Lose(reason, absl::UnavailableError(absl::StrCat("error writing to server: ", reason)));
          return;
        }
        Flush();
      });
}

void Http2Connection::RunDeferred() {
  // Everything nghttp2 reported during the last call into it, now that it
  // has returned: callbacks of ours may start calls or end the connection.
  while (!deferred_.empty()) {
    // Swapped out first, because a callback may append to `deferred_` while the batch is being
    // walked; the outer loop picks up what it added.
    std::vector<std::function<void()>> batch;
    batch.swap(deferred_);
    for (auto& fn : batch) fn();
  }
}

void Http2Connection::CloseWhenDone() {
  if (closed_ || writing_now_) return;
  // After a GOAWAY from the server the session may still want to read; with no call left in
  // `streams_` the connection ends all the same.
  if (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_)) {
    if (!draining_ || !streams_.empty()) return;
  }
  Lose("EOF", absl::UnavailableError("the connection was closed"));
}

void Http2Connection::Lose(std::string reason, const absl::Status& calls_status) {
  if (closed_) return;
  // The callbacks below may drop the owner's last reference; this one keeps the object alive until
  // the function returns.
  auto self = shared_from_this();
  // Set before any callback runs, so that a nested Lose, Flush or Submit sees a closed connection.
  closed_ = true;
  held_ping_acks_.clear();
  ping_ack_timer_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
  std::map<int32_t, std::unique_ptr<Stream>> open;
  // Emptied before the callbacks, so that open_calls() is 0 for them and nothing they do can
  // disturb the loop.
  open.swap(streams_);
  for (auto& [id, stream] : open) stream->done(calls_status);
  if (events_.lost) {
    // Moved out so that the function survives clearing `events_`, which keeps further events from
    // firing and releases what the handlers captured.
    auto lost = std::move(events_.lost);
    events_ = {};
    lost(std::move(reason));
  }
}

ssize_t Http2Connection::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                  uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* stream = static_cast<Stream*>(source->ptr);
  // If nghttp2 offers 16,384 bytes, a body of 20,000 goes out as 16,384 and then 3,616, the latter
  // with the EOF flag that ends our side of the stream.
  const size_t n = std::min(length, stream->body.size() - stream->sent);
  std::memcpy(buf, stream->body.data() + stream->sent, n);
  stream->sent += n;
  if (stream->sent == stream->body.size()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    // Frees the request while the call waits for its reply; `sent` returns to 0 to match the empty
    // body.
    std::string().swap(stream->body);
    stream->sent = 0;
  }
  return static_cast<ssize_t>(n);
}

// Called once per field, for the response headers and the trailers alike.
int Http2Connection::OnHeader(nghttp2_session* session, const nghttp2_frame* frame,
                              const uint8_t* name, size_t namelen, const uint8_t* value,
                              size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (stream == nullptr) return 0;
  stream->call.OnHeader(std::string_view(reinterpret_cast<const char*>(name), namelen),
                        std::string_view(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

int Http2Connection::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      // Only the server's own SETTINGS count, not its acknowledgement of ours, and later ones do
      // not fire `ready` again.
      if (!self->ready_ && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        self->ready_ = true;
        self->deferred_.push_back([self] {
          if (self->events_.ready) self->events_.ready();
        });
      }
      break;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) self->HoldPingAck(frame->ping.opaque_data);
      break;
    case NGHTTP2_GOAWAY:
      if (!self->draining_) {
        // Takes effect at once, so Submit refuses calls even before the deferred event has run.
        self->draining_ = true;
        self->deferred_.push_back([self] {
          if (self->events_.draining) self->events_.draining();
        });
      }
      break;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
      if (stream == nullptr) break;
      // Trailers carry another category and do not end the headers a second time. A reply made of
      // a single HEADERS frame passes both this test and the one for END_STREAM.
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
        stream->call.OnHeadersEnd();
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream->ended = true;
      break;
    }
    default:
      break;
  }
  return 0;
}

int Http2Connection::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                                 const uint8_t* data, size_t len, void*) {
  auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (stream == nullptr) return 0;
  if (!stream->call.OnData(std::string_view(reinterpret_cast<const char*>(data), len)).ok()) {
    // Data the call rejects cancels only this stream; the result is delivered through
    // OnStreamClose, and other calls go on.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  }
  return 0;
}

int Http2Connection::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                   void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  std::unique_ptr<Stream> stream = std::move(it->second);
  self->streams_.erase(it);
  std::optional<uint32_t> reset;
  // A reset code counts only if the server had not finished its side; after END_STREAM the reply
  // is complete whatever the code.
  if (!stream->ended) reset = error_code;
  // The result is computed now because the Stream dies on return; only the call to `done` is put
  // off.
  self->deferred_.push_back([done = std::move(stream->done),
                             result = stream->call.Finish(reset)]() mutable { done(std::move(result)); });
  return 0;
}

}  // namespace gateway::buffer
