/*
 * Runs unary gRPC calls over one HTTP/2 connection that is opened when a call needs it. Call and
 * Close only post to the loop; the mutable state, apart from the atomic state_, is touched on the
 * loop thread alone, so there are no locks. A call that finds the channel idle starts an attempt,
 * which goes through StartAttempt, Dial and Connected to Ready or AttemptFailed, where the waiting
 * calls are submitted or failed. Handlers of timers, lookups and dials can still run after their
 * attempt is over, so they carry its number and compare it with attempt_.
 */
#include "internal/handler/grpc/channel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "absl/strings/str_cat.h"
#include "internal/handler/grpc/backoff.h"
#include "internal/handler/grpc/http2_connection.h"
#include "internal/utils/logger/quote.h"

namespace gateway::buffer {
namespace {

namespace asio = boost::asio;
using Endpoint = asio::generic::stream_protocol::endpoint;
using Socket = asio::generic::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

Clock::duration ToChrono(absl::Duration d) { return absl::ToChronoNanoseconds(d); }

// An errno text as a Go dialler words it: "connection refused".
std::string ErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  // tolower is undefined for a negative char, hence the cast. Only the first letter changes, so
  // names later in the text keep their case.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// IPv6 addresses get brackets to keep the port apart: ::1 with port 50100 is shown as [::1]:50100.
std::string ShownEndpoint(const asio::ip::tcp::endpoint& ep) {
  const std::string address = ep.address().to_string();
  return ep.address().is_v6() ? absl::StrCat("[", address, "]:", ep.port())
                              : absl::StrCat(address, ":", ep.port());
}

absl::Status DialError(const std::string& cause) {
  return absl::UnavailableError(absl::StrCat(
      "connection error: desc = ",
      logger::QuoteGo(absl::StrCat("transport: Error while dialing: ", cause))));
}

// Posted work and the handlers of timers, lookups and dials hold a shared_ptr to the channel, so
// it stays alive until they have run. Connections get weak pointers instead.
class ChannelImpl final : public Channel, public std::enable_shared_from_this<ChannelImpl> {
 public:
  ChannelImpl(Target target, ChannelOptions options, loop::Loop& loop)
      : target_(std::move(target)),
        options_(std::move(options)),
        loop_(loop),
        backoff_(options_.jitter),
        resolver_(loop.Context()),
        attempt_timer_(loop.Context()),
        dial_timer_(loop.Context()),
        backoff_timer_(loop.Context()),
        idle_timer_(loop.Context()) {}

  void Call(std::string path, std::string message, Done done) override {
    loop_.Post([self = shared_from_this(), path = std::move(path), message = std::move(message),
                done = std::move(done)]() mutable {
      self->StartCall(std::move(path), std::move(message), std::move(done));
    });
  }

  void Close() override {
    loop_.Post([self = shared_from_this()] {
      self->closed_ = true;
      self->StopAttempt();
      self->backoff_timer_.cancel();
      self->idle_timer_.cancel();
      self->FailWaiting(absl::UnavailableError("the channel was closed"));
      // Moving it out leaves connection_ null before Fail runs, so Lost no longer recognises the
      // connection as the current one.
      if (auto conn = std::move(self->connection_)) conn->Fail(absl::UnavailableError("the channel was closed"));
      // Taken out first: a connection's failure takes it off the list.
      std::vector<std::shared_ptr<Http2Connection>> draining;
      draining.swap(self->draining_);
      for (auto& old : draining) old->Fail(absl::UnavailableError("the channel was closed"));
      self->SetState(State::kIdle);
    });
  }

  State state() const override { return state_.load(); }
  const Target& target() const override { return target_; }

 private:
  struct Waiting {
    std::string path;
    std::string message;
    Done done;
  };

  // Runs on the loop thread; the field is atomic because state() may be read from any thread.
  void SetState(State s) { state_.store(s); }

  void StartCall(std::string path, std::string message, Done done) {
    if (closed_) {
      done(absl::UnavailableError("the channel was closed"));
      return;
    }
    last_call_ = Clock::now();
    ArmIdleTimer();
    ++open_calls_;
    // Wraps done so that an instant failure, a queued call and a submitted one all pass through
    // the same count. open_calls_ has to fall once per call, or the idle timer would never be
    // allowed to close the connection again.
    Done counted = [self = shared_from_this(), done = std::move(done)](absl::StatusOr<std::string> r) {
      --self->open_calls_;
      self->last_call_ = Clock::now();
      // The idle period runs from the end of the last open call.
      if (self->open_calls_ == 0) self->ArmIdleTimer();
      done(std::move(r));
    };
    switch (state_.load()) {
      case State::kReady:
        connection_->Submit(path, std::move(message), std::move(counted));
        return;
      case State::kTransientFailure:
        counted(last_error_);
        return;
      case State::kConnecting:
        waiting_.push_back({std::move(path), std::move(message), std::move(counted)});
        return;
      case State::kIdle:
        // Queued before StartAttempt, which can fail on the spot, for example on a port_error;
        // FailWaiting must find the call already there.
        waiting_.push_back({std::move(path), std::move(message), std::move(counted)});
        StartAttempt();
        return;
    }
  }

  // One connection attempt: resolve, dial each address, wait for SETTINGS.
  void StartAttempt() {
    SetState(State::kConnecting);
    ++attempt_;
    const uint64_t attempt = attempt_;
    const Clock::time_point now = Clock::now();
    const absl::Duration delay = backoff_.NextDelay();
    attempt_started_at_ = now;
    // The retry time and the attempt's limit both count from its start. With connect_timeout 20 s
    // and a delay of 1 s, an attempt may run 20 s, and if it uses them all the next one starts at
    // once. With a delay of 120 s it may run 120 s, and if it fails after 3 s the next still waits
    // until 120 s.
    next_attempt_at_ = now + ToChrono(delay);
    unreachable_ = false;
    attempt_timer_.expires_at(now + ToChrono(std::max(options_.connect_timeout, delay)));
    attempt_timer_.async_wait([self = shared_from_this(), attempt](const boost::system::error_code& ec) {
      // ec is set when the timer was cancelled. A handler already queued at that moment still
      // comes without an error, and then the number shows that it is stale.
      if (ec || attempt != self->attempt_) return;
      self->AttemptFailed(DialError(self->TimeoutCause()));
    });
    if (!target_.port_error.empty()) {
      AttemptFailed(DialError(target_.port_error));
      return;
    }
    if (target_.kind == Target::Kind::kUnix) {
      std::string path = target_.path;
      if (target_.abstract) path.insert(path.begin(), '\0');
      // sun_path has 108 bytes on Linux, so 107 is the longest path accepted. The leading NUL that
      // marks an abstract name counts towards it.
      if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        // More than a socket address holds (Asio would throw here).
        AttemptFailed(DialError(absl::StrCat("dial unix ", target_.Shown(), ": connect: invalid argument")));
        return;
      }
      endpoints_ = {Endpoint(asio::local::stream_protocol::endpoint(path))};
      shown_ = {target_.Shown()};
      Dial(attempt, 0);
      return;
    }
    // Tells TimeoutCause to blame the lookup for as long as no address is known.
    resolving_ = true;
    // With numeric_host the resolver parses an IP literal without asking a name server.
    const auto flags = target_.ip_literal ? asio::ip::resolver_base::numeric_host
                                          : asio::ip::resolver_base::flags();
    resolver_.async_resolve(
        target_.host, target_.port, flags,
        [self = shared_from_this(), attempt](const boost::system::error_code& ec,
                                             asio::ip::tcp::resolver::results_type results) {
          // Checked before resolving_ is cleared: a cancelled lookup may report while a newer
          // attempt is resolving.
          if (attempt != self->attempt_) return;
          self->resolving_ = false;
          if (ec) {
            const bool no_host = ec == asio::error::host_not_found ||
                                 ec == asio::error::host_not_found_try_again ||
                                 ec == asio::error::no_data;
            const std::string what = ec == asio::error::service_not_found
                                         ? absl::StrCat("dial tcp: lookup tcp/", self->target_.port, ": unknown port")
                                         : absl::StrCat("dial tcp: lookup ", self->target_.host, ": ",
                                                        no_host ? "no such host" : ErrorText(ec));
            self->AttemptFailed(DialError(what));
            return;
          }
          // endpoints_ and shown_ stay parallel: an index into one names the same address in the
          // other, which Dial, DialFailed and TimeoutCause rely on.
          self->endpoints_.clear();
          self->shown_.clear();
          for (const auto& entry : results) {
            self->endpoints_.emplace_back(entry.endpoint());
            self->shown_.push_back(ShownEndpoint(entry.endpoint()));
          }
          if (self->endpoints_.empty()) {
            self->AttemptFailed(DialError(absl::StrCat("dial tcp: lookup ", self->target_.host, ": no such host")));
            return;
          }
          self->Dial(attempt, 0);
        });
  }

  std::string Network() const { return target_.kind == Target::Kind::kUnix ? "unix" : "tcp"; }

  // Also words the timeout of a connection that stands but is not ready yet; dialing_ then still
  // names the address that was reached.
  std::string TimeoutCause() const {
    if (resolving_) return absl::StrCat("dial tcp: lookup ", target_.host, ": i/o timeout");
    const std::string shown = dialing_ < shown_.size() ? shown_[dialing_] : target_.Shown();
    return absl::StrCat("dial ", Network(), " ", shown, ": i/o timeout");
  }

  void Dial(uint64_t attempt, size_t index) {
    dialing_ = index;
    // emplace destroys the socket of an earlier dial, which closes it and aborts its pending
    // connect.
    socket_.emplace(loop_.Context());
    boost::system::error_code ec;
    socket_->open(endpoints_[index].protocol(), ec);
    if (ec) {
      DialFailed(attempt, index, ec);
      return;
    }
    // A redial belongs to the same attempt as the dial it replaces, so attempt_ cannot tell them
    // apart; dial_ does. Without it, the aborted connect of the old socket would count as a
    // failure of the new one.
    ++dial_;
    const uint64_t dial = dial_;
    // With dial_timeout 20 s in an attempt that still has 90 s, a silent address is dialled at 0,
    // 20, 40, 60 and 80 s. The index stays the same, since DialFailed is what moves on to the next
    // address.
    dial_timer_.expires_after(ToChrono(options_.dial_timeout));
    dial_timer_.async_wait([self = shared_from_this(), attempt, index, dial](const boost::system::error_code& ec) {
      if (ec || attempt != self->attempt_ || dial != self->dial_) return;
      // Nothing answered this dial: dial again, so that the next SYN goes
      // out now instead of after the kernel's growing retransmission gap.
      self->Dial(attempt, index);
    });
    socket_->async_connect(endpoints_[index], [self = shared_from_this(), attempt, index, dial](
                                                  const boost::system::error_code& ec) {
      if (attempt != self->attempt_ || dial != self->dial_) return;
      self->dial_timer_.cancel();
      if (ec) {
        self->DialFailed(attempt, index, ec);
        return;
      }
      self->Connected(attempt);
    });
  }

  // Tries the next address, or fails the attempt after the last one. Calls then see the text of
  // the last dial's error, not those of the earlier addresses.
  void DialFailed(uint64_t attempt, size_t index, const boost::system::error_code& ec) {
    last_dial_error_ = absl::StrCat("dial ", Network(), " ", shown_[index], ": connect: ", ErrorText(ec));
    // Stays set for the rest of the attempt, so one address without a route is enough to shorten
    // the wait in AttemptFailed, even if a later address fails in another way.
    if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) unreachable_ = true;
    if (index + 1 < endpoints_.size()) {
      Dial(attempt, index + 1);
      return;
    }
    AttemptFailed(DialError(last_dial_error_));
  }

  void Connected(uint64_t attempt) {
    if (target_.kind == Target::Kind::kTcp) {
      // Set once the connection stands: the dial has its own timer.
      const int one = 1;
      setsockopt(socket_->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      if (options_.user_timeout > absl::ZeroDuration()) {
        // The kernel takes this option in milliseconds: 30 s becomes 30000.
        const unsigned int ms = static_cast<unsigned int>(absl::ToInt64Milliseconds(options_.user_timeout));
        setsockopt(socket_->native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof(ms));
      }
    }
    // The channel owns the connection and the connection is given these callbacks, so a shared_ptr
    // captured in them would form a cycle.
    std::weak_ptr<ChannelImpl> weak = shared_from_this();
    auto conn = std::make_shared<Http2Connection>(
        std::move(*socket_), target_.authority, options_.max_receive_message_bytes,
        Http2Connection::Events{});
    socket_.reset();
    // The callbacks need the connection's address, so it is built with empty events and gets the
    // real ones below. They pass the pointer on for comparison only; it is not dereferenced.
    Http2Connection* raw = conn.get();
    Http2Connection::Events events;
    events.ready = [weak, attempt, raw] {
      if (auto self = weak.lock()) self->Ready(attempt, raw);
    };
    events.lost = [weak, attempt, raw](std::string reason) {
      if (auto self = weak.lock()) self->Lost(attempt, raw, std::move(reason));
    };
    events.draining = [weak, raw] {
      if (auto self = weak.lock()) self->Draining(raw);
    };
    conn->SetEvents(std::move(events));
    // Stored before Start, because Ready and Lost recognise a new connection by this field.
    pending_connection_ = conn;
    conn->Start();
  }

  void Ready(uint64_t attempt, Http2Connection* conn) {
    if (attempt != attempt_ || pending_connection_.get() != conn) return;
    // Moved out before StopAttempt, which would otherwise fail it along with the rest of the
    // attempt.
    connection_ = std::move(pending_connection_);
    StopAttempt();
    // Reset here and not in Connected, so a peer that accepts the dial but never becomes ready
    // does not count as a success.
    backoff_.Reset();
    SetState(State::kReady);
    std::deque<Waiting> waiting;
    waiting.swap(waiting_);
    for (Waiting& w : waiting) connection_->Submit(w.path, std::move(w.message), std::move(w.done));
  }

  // What a loss means depends on where the connection is held. A pending one fails the attempt and
  // leads to backoff, the current one leaves the channel idle so that the next call connects
  // without delay, and a draining one is just dropped.
  void Lost(uint64_t attempt, Http2Connection* conn, std::string reason) {
    if (pending_connection_.get() == conn) {
      pending_connection_.reset();
      if (attempt == attempt_) {
        AttemptFailed(absl::UnavailableError(absl::StrCat(
            "connection error: desc = ", logger::QuoteGo(absl::StrCat("error reading server preface: ", reason)))));
      }
      return;
    }
    std::erase_if(draining_, [conn](const auto& c) { return c.get() == conn; });
    if (connection_.get() == conn) {
      connection_.reset();
      SetState(State::kIdle);
    }
  }

  void Draining(Http2Connection* conn) {
    if (connection_.get() != conn) return;
    // Kept here so that its open calls can finish; Lost removes it. With connection_ empty and the
    // state idle, the next call opens a new connection beside it.
    draining_.push_back(std::move(connection_));
    SetState(State::kIdle);
  }

  // Ends what the attempt still has under way: timers, lookup, socket and pending connection.
  // Ready uses it after success too, so it leaves the state, the waiting calls and the backoff to
  // its callers.
  void StopAttempt() {
    ++attempt_;  // every handler of the attempt sees it is stale
    attempt_timer_.cancel();
    dial_timer_.cancel();
    resolver_.cancel();
    resolving_ = false;
    if (socket_) {
      boost::system::error_code ignored;
      socket_->close(ignored);
      socket_.reset();
    }
    if (pending_connection_) {
      // Taken out of the field first, so that Lost does not match it when Fail reports the loss,
      // and AttemptFailed does not run a second time.
      auto conn = std::move(pending_connection_);
      conn->Fail(absl::UnavailableError("the attempt ended"));
    }
  }

  void AttemptFailed(absl::Status error) {
    StopAttempt();
    last_error_ = std::move(error);
    // Set before the waiting calls fail, so a callback that reads state() already sees the
    // failure.
    SetState(State::kTransientFailure);
    FailWaiting(last_error_);
    if (unreachable_) {
      // min can only bring the retry forward: with unreachable_retry 40 s, a delay of 120 s
      // becomes 40 s and one of 5 s stays 5 s.
      next_attempt_at_ = std::min(next_attempt_at_, attempt_started_at_ + ToChrono(options_.unreachable_retry));
    }
    backoff_timer_.expires_at(std::max(next_attempt_at_, Clock::now()));
    backoff_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // The state is checked as well, because GoIdle may have run while this handler was already
      // queued.
      if (ec || self->state_.load() != State::kTransientFailure || self->closed_) return;
      self->StartAttempt();
    });
  }

  void FailWaiting(const absl::Status& status) {
    std::deque<Waiting> waiting;
    // Emptied before the callbacks run, so they work on a local list and no call can be finished
    // twice from here.
    waiting.swap(waiting_);
    for (Waiting& w : waiting) w.done(status);
  }

  // Fires once per idle period at most: when it comes, the channel goes
  // idle if nothing was called since, or waits for the rest of the period.
  // While calls are open it is not armed again: the end of the last one
  // arms it (re-arming at the past due time would fire at once, over and
  // over, for as long as a call waits).
  void ArmIdleTimer() {
    if (idle_armed_) return;
    idle_armed_ = true;
    idle_timer_.expires_at(last_call_ + ToChrono(options_.idle_timeout));
    idle_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->idle_armed_ = false;
      if (ec || self->closed_ || self->open_calls_ > 0) return;
      // With a period of 30 minutes, a call at minute 0 and another that ends at minute 10, the
      // timer fires at 30, finds minute 40 due and waits the remaining 10.
      const Clock::time_point due = self->last_call_ + ToChrono(self->options_.idle_timeout);
      if (Clock::now() < due) {
        self->ArmIdleTimer();
        return;
      }
      self->GoIdle();
    });
  }

  // Runs with no call open, yet an attempt may be under way, since retries start without a call.
  // Stopping it and the backoff timer ends the retries until the next call.
  void GoIdle() {
    StopAttempt();
    backoff_timer_.cancel();
    // connection_ is already null when Drain runs, so a draining event from this connection is
    // ignored by Draining.
    if (auto conn = std::move(connection_)) conn->Drain();
    SetState(State::kIdle);
  }

  const Target target_;
  const ChannelOptions options_;
  loop::Loop& loop_;
  std::atomic<State> state_{State::kIdle};
  Backoff backoff_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer attempt_timer_;
  asio::steady_timer dial_timer_;
  asio::steady_timer backoff_timer_;
  asio::steady_timer idle_timer_;
  bool idle_armed_ = false;
  bool closed_ = false;
  bool resolving_ = false;
  uint64_t attempt_ = 0;
  uint64_t dial_ = 0;
  Clock::time_point attempt_started_at_;
  Clock::time_point next_attempt_at_;
  bool unreachable_ = false;  // a dial of this attempt found no route
  Clock::time_point last_call_;
  int open_calls_ = 0;
  std::vector<Endpoint> endpoints_;
  std::vector<std::string> shown_;
  size_t dialing_ = 0;
  std::optional<Socket> socket_;
  std::string last_dial_error_;
  absl::Status last_error_;
  std::deque<Waiting> waiting_;
  std::shared_ptr<Http2Connection> pending_connection_;
  std::shared_ptr<Http2Connection> connection_;
  std::vector<std::shared_ptr<Http2Connection>> draining_;
};

}  // namespace

std::shared_ptr<Channel> Channel::Create(Target target, ChannelOptions options, loop::Loop& loop) {
  // Call and Close use shared_from_this, which works only on an object already owned by a
  // shared_ptr, hence make_shared.
  return std::make_shared<ChannelImpl>(std::move(target), std::move(options), loop);
}

}  // namespace gateway::buffer
