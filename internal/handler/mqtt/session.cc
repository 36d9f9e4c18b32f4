#include "internal/handler/mqtt/session.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"

namespace gateway::broker {
namespace {

// A message the broker closes the session for is sent no more after this
// many losses in a row.
constexpr int kMaxLossesInARow = 2;

constexpr size_t kReadBufferBytes = 4096;

absl::Status NetworkError(absl::string_view cause) {
  return absl::UnavailableError(absl::StrCat("network Error : ", cause));
}

}  // namespace

std::string_view ConnackErrorText(int return_code) {
  switch (return_code) {
    case 1: return "unacceptable protocol version";
    case 2: return "identifier rejected";
    case 3: return "server Unavailable";
    case 4: return "bad user name or password";
    case 5: return "not Authorized";
    default: return "";
  }
}

// One publication, from Publish until it completes or is dropped. Owned by
// waiting_ while it waits, by handed_ while the stream has it.
struct Session::Held {
  uint64_t seq = 0;  // publishing order
  Publication pub;
  uint16_t packet_id = 0;  // while handed, for QoS 1 and 2
  bool sent = false;       // its writing began on some stream
  bool on_stream = false;  // its writing began on the current stream
  // Losses of the session in a row, each after it had been sent and
  // before it was complete.
  int losses = 0;
  Done done;

  size_t bytes() const { return pub.topic.size() + (pub.payload != nullptr ? pub.payload->size() : 0); }
};

Session::Session(SessionOptions options, loop::TimeSource* time, Opener opener)
    : options_(std::move(options)),
      time_(time),
      opener_(std::move(opener)),
      attempt_timer_(time->NewTimer()),
      reconnect_timer_(time->NewTimer()),
      keepalive_timer_(time->NewTimer()),
      read_buffer_(kReadBufferBytes) {}

Session::~Session() {
  phase_ = Phase::kClosed;
  DropStream();
}

void Session::Start(Done done) {
  start_done_ = std::move(done);
  level_ = 4;
  Attempt();
}

void Session::Attempt() {
  const uint64_t attempt = ++attempt_;
  phase_ = Phase::kOpening;
  attempt_timer_->Start(kConnectTimeout, [this, attempt] { OnAttemptDeadline(attempt); });
  std::weak_ptr<Session> weak = weak_from_this();
  std::shared_ptr<Opening> opening = opener_([weak, attempt](absl::StatusOr<std::unique_ptr<Stream>> stream) {
    if (std::shared_ptr<Session> self = weak.lock()) self->OnOpened(attempt, std::move(stream));
  });
  // The opener may have answered already.
  if (attempt == attempt_ && phase_ == Phase::kOpening) opening_ = std::move(opening);
}

void Session::OnOpened(uint64_t attempt, absl::StatusOr<std::unique_ptr<Stream>> stream) {
  if (attempt != attempt_ || phase_ != Phase::kOpening) return;
  opening_.reset();
  if (!stream.ok()) {
    AttemptFailed(NetworkError(stream.status().message()), /*after_open=*/false);
    return;
  }
  stream_ = *std::move(stream);
  ++stream_id_;
  decoder_ = packet::Decoder();
  phase_ = Phase::kAwaitConnack;
  packet::Connect connect;
  connect.level = level_;
  connect.clean_session = true;
  connect.keep_alive_seconds = static_cast<uint16_t>(kKeepAlive.count());
  connect.client_id = options_.client_id;
  connect.will = options_.will;
  if (!options_.username.empty()) {
    connect.username = options_.username;
    if (!options_.password.empty()) connect.password = options_.password;
  }
  Enqueue(packet::Encode(connect), nullptr, nullptr);
  ReadMore();
}

void Session::OnAttemptDeadline(uint64_t attempt) {
  if (attempt != attempt_) return;
  if (phase_ == Phase::kOpening && opening_ != nullptr) {
    // The opening names the step it was in; its callback ends the attempt.
    std::shared_ptr<Opening> opening = opening_;
    opening->TimedOut();
    return;
  }
  if (phase_ == Phase::kAwaitConnack) {
    AttemptFailed(NetworkError("connect timeout: the broker sent no CONNACK within 5 s"), /*after_open=*/true);
  }
}

void Session::AttemptFailed(absl::Status error, bool after_open) {
  attempt_timer_->Cancel();
  DropStream();
  if (start_done_) {
    // Any failure of the exchange after the stream opened, while 3.1.1 has
    // never worked, gets one more try with 3.1.
    if (after_open && level_ == 4 && !level_worked_ && !fallback_tried_) {
      fallback_tried_ = true;
      level_ = 3;
      Attempt();
      return;
    }
    phase_ = Phase::kClosed;
    Done done = std::move(start_done_);
    start_done_ = nullptr;
    done(std::move(error));
    return;
  }
  ScheduleReconnect(failure_series_.Next(time_->Now()));
}

void Session::ScheduleReconnect(loop::Clock::duration delay) {
  phase_ = Phase::kWaiting;
  if (delay == loop::Clock::duration::zero()) {
    Attempt();
    return;
  }
  reconnect_timer_->Start(delay, [this] {
    if (phase_ == Phase::kWaiting) Attempt();
  });
}

void Session::OnUp() {
  attempt_timer_->Cancel();
  phase_ = Phase::kUp;
  level_worked_ = true;
  const loop::Clock::time_point now = time_->Now();
  up_since_ = now;
  last_received_ = now;
  ping_sent_.reset();
  up_ = true;
  Done done;
  if (start_done_) {
    open_ = true;
    done = std::move(start_done_);
    start_done_ = nullptr;
  }
  if (on_connected_) on_connected_();
  Pump();
  ArmKeepAlive();
  if (done) done(absl::OkStatus());
}

void Session::Lost() {
  if (phase_ != Phase::kUp) return;
  // Down from here on: a publication made from an outcome below waits for
  // the next connect instead of going to a stream that is gone.
  phase_ = Phase::kWaiting;
  up_ = false;
  DropStream();
  keepalive_timer_->Cancel();
  ping_sent_.reset();
  by_packet_id_.clear();
  suspect_handed_ = false;
  // What the stream had goes back to the head of the queue, in publishing
  // order, unless it keeps losing the session.
  std::vector<std::unique_ptr<Held>> back;
  std::vector<std::unique_ptr<Held>> dropped;
  for (auto& [seq, held] : handed_) {
    held->on_stream = false;
    if (held->sent && ++held->losses >= kMaxLossesInARow) {
      dropped.push_back(std::move(held));
    } else {
      back.push_back(std::move(held));
    }
  }
  handed_.clear();
  for (auto it = back.rbegin(); it != back.rend(); ++it) waiting_.push_front(std::move(*it));
  std::stable_sort(waiting_.begin(), waiting_.end(),
                   [](const std::unique_ptr<Held>& a, const std::unique_ptr<Held>& b) { return a->seq < b->seq; });
  for (auto& held : dropped) {
    const int losses = held->losses;
    const std::string topic = held->pub.topic;
    Complete(std::move(held), absl::AbortedError(absl::StrCat("publication to topic '", topic,
                                                              "' dropped: the broker session was lost ", losses,
                                                              " times in a row after it was sent")));
  }
  UpdateRoom();
  ScheduleReconnect(lost_series_.Next(time_->Now()));
}

void Session::DropStream() {
  if (opening_ != nullptr) {
    std::shared_ptr<Opening> opening = std::move(opening_);
    opening->Cancel();
  }
  if (stream_ != nullptr) {
    stream_->Close();
    stream_.reset();
  }
  ++stream_id_;
  out_.clear();
  writing_ = false;
}

void Session::ReadMore() {
  if (stream_ == nullptr) return;
  std::weak_ptr<Session> weak = weak_from_this();
  const uint64_t stream = stream_id_;
  stream_->Read(boost::asio::buffer(read_buffer_), [weak, stream](absl::Status status, size_t n) {
    if (std::shared_ptr<Session> self = weak.lock()) self->OnRead(stream, std::move(status), n);
  });
}

void Session::OnRead(uint64_t stream, absl::Status status, size_t n) {
  if (stream != stream_id_ || stream_ == nullptr) return;
  if (!status.ok()) {
    if (phase_ == Phase::kAwaitConnack) {
      AttemptFailed(NetworkError(status.message()), /*after_open=*/true);
    } else {
      Lost();
    }
    return;
  }
  last_received_ = time_->Now();
  decoder_.Feed(std::string_view(read_buffer_.data(), n));
  while (stream == stream_id_) {
    absl::StatusOr<std::optional<packet::Packet>> next = decoder_.Next();
    if (!next.ok()) {
      if (phase_ == Phase::kAwaitConnack) {
        AttemptFailed(NetworkError(next.status().message()), /*after_open=*/true);
      } else {
        Lost();
      }
      return;
    }
    if (!next->has_value()) break;
    OnPacket(**std::move(next));
  }
  if (stream == stream_id_) ReadMore();
}

void Session::OnPacket(packet::Packet p) {
  if (phase_ == Phase::kAwaitConnack) {
    const auto* connack = std::get_if<packet::Connack>(&p);
    if (connack == nullptr) {
      AttemptFailed(NetworkError("non-CONNACK first packet received"), /*after_open=*/true);
      return;
    }
    if (connack->return_code == 0) {
      OnUp();
      return;
    }
    std::string text(ConnackErrorText(connack->return_code));
    if (text.empty()) text = absl::StrCat("connection refused with return code ", connack->return_code);
    AttemptFailed(absl::UnavailableError(text), /*after_open=*/true);
    return;
  }
  if (phase_ != Phase::kUp) return;
  if (std::holds_alternative<packet::Connack>(p)) {
    Lost();  // a second CONNACK: the broker is confused
  } else if (const auto* ack = std::get_if<packet::Ack>(&p)) {
    OnAck(*ack);
  } else if (std::holds_alternative<packet::Pingresp>(p)) {
    ping_sent_.reset();
    ArmKeepAlive();  // the next check that can matter, not the ping's timeout
  }
  // PUBLISH and the rest: nothing is subscribed, nothing to do.
}

void Session::OnAck(const packet::Ack& ack) {
  if (ack.type == packet::Type::kPubrel) {
    // Only for a QoS 2 message from the broker, which never comes unasked.
    Enqueue(packet::Encode(packet::Ack{packet::Type::kPubcomp, ack.packet_id}), nullptr, nullptr);
    return;
  }
  auto it = by_packet_id_.find(ack.packet_id);
  if (it == by_packet_id_.end()) return;  // of an earlier stream, or never ours
  Held* held = it->second;
  if (!held->on_stream) return;  // not sent yet: the broker cannot mean it
  const int qos = held->pub.qos;
  bool complete = false;
  switch (ack.type) {
    case packet::Type::kPuback:
      if (qos == 2) downgrade_seen_ = true;  // the broker took it at QoS 1
      complete = true;
      break;
    case packet::Type::kPubrec:
      if (qos == 2) Enqueue(packet::Encode(packet::Ack{packet::Type::kPubrel, ack.packet_id}), nullptr, nullptr);
      break;
    case packet::Type::kPubcomp:
      complete = qos == 2;
      break;
    default:
      break;
  }
  if (!complete) return;
  by_packet_id_.erase(it);
  auto handed = handed_.find(held->seq);
  std::unique_ptr<Held> done = std::move(handed->second);
  handed_.erase(handed);
  Complete(std::move(done), absl::OkStatus());
  Pump();
}

void Session::Pump() {
  if (phase_ == Phase::kUp) {
    while (!waiting_.empty() && !suspect_handed_ &&
           handed_.size() < static_cast<size_t>(options_.limits.max_in_flight)) {
      // One that went with a lost session goes alone, so that a loss that
      // follows it again is its own.
      const bool suspect = waiting_.front()->losses > 0;
      if (suspect && !handed_.empty()) break;
      std::unique_ptr<Held> held = std::move(waiting_.front());
      waiting_.pop_front();
      suspect_handed_ = suspect;
      const Publication& pub = held->pub;
      if (pub.qos > 0) {
        held->packet_id = NextPacketId();
        by_packet_id_[held->packet_id] = held.get();
      }
      const bool dup = held->sent && pub.qos > 0;
      const size_t payload_size = pub.payload != nullptr ? pub.payload->size() : 0;
      std::string header =
          packet::EncodePublishHeader(dup, pub.qos, pub.retain, pub.topic, held->packet_id, payload_size);
      Held* raw = held.get();
      handed_.emplace(held->seq, std::move(held));
      Enqueue(std::move(header), raw->pub.payload, raw);
    }
  }
  UpdateRoom();
}

uint16_t Session::NextPacketId() {
  do {
    last_packet_id_ = static_cast<uint16_t>(last_packet_id_ == 65535 ? 1 : last_packet_id_ + 1);
  } while (by_packet_id_.count(last_packet_id_) != 0);
  return last_packet_id_;
}

void Session::Enqueue(std::string header, std::shared_ptr<const std::string> payload, Held* held) {
  out_.push_back(Out{std::move(header), std::move(payload), held != nullptr ? held->seq : UINT64_MAX});
  WriteNext();
}

void Session::WriteNext() {
  if (writing_ || out_.empty() || stream_ == nullptr) return;
  writing_ = true;
  // The write owns what it writes until it is done, also when the stream
  // is dropped meanwhile.
  auto out = std::make_shared<Out>(std::move(out_.front()));
  out_.pop_front();
  if (out->seq != UINT64_MAX) {
    if (auto it = handed_.find(out->seq); it != handed_.end()) {
      it->second->sent = true;
      it->second->on_stream = true;
    }
  }
  std::vector<boost::asio::const_buffer> buffers;
  buffers.push_back(boost::asio::buffer(out->header));
  if (out->payload != nullptr && !out->payload->empty()) buffers.push_back(boost::asio::buffer(*out->payload));
  std::weak_ptr<Session> weak = weak_from_this();
  const uint64_t stream = stream_id_;
  const uint64_t seq = out->seq;
  stream_->Write(std::move(buffers), [weak, stream, out, seq](absl::Status status) {
    std::shared_ptr<Session> self = weak.lock();
    if (self == nullptr || stream != self->stream_id_) return;
    self->writing_ = false;
    if (self->phase_ == Phase::kClosed) {
      // Closing: what was under way, then DISCONNECT, then the stream goes.
      if (status.ok() && !self->out_.empty()) return self->WriteNext();
      std::shared_ptr<Session> keep = std::move(self->closing_);
      self->DropStream();
      return;
    }
    if (!status.ok()) {
      if (self->phase_ == Phase::kAwaitConnack) {
        self->AttemptFailed(NetworkError(status.message()), /*after_open=*/true);
      } else {
        self->Lost();
      }
      return;
    }
    self->last_sent_ = self->time_->Now();
    if (seq != UINT64_MAX) {
      auto it = self->handed_.find(seq);
      if (it != self->handed_.end() && it->second->pub.qos == 0) {
        std::unique_ptr<Held> done = std::move(it->second);
        self->handed_.erase(it);
        self->Complete(std::move(done), absl::OkStatus());
        self->Pump();
      }
    }
    self->WriteNext();
  });
}

void Session::Complete(std::unique_ptr<Held> held, absl::Status status) {
  held_bytes_ -= held->bytes();
  if (handed_.empty()) suspect_handed_ = false;
  UpdateRoom();
  Done done = std::move(held->done);
  held.reset();
  if (done) done(std::move(status));
}

void Session::UpdateRoom() {
  const size_t holding = handed_.size() + waiting_.size();
  const bool full = holding >= static_cast<size_t>(options_.limits.max_in_flight);
  window_full_ = full;
  // Room for one more publication as large as the largest so far, so that
  // a batch fetched now is not refused for want of room.
  // With nothing held any publication is taken, however large.
  room_ = !full && (held_bytes_ == 0 || held_bytes_ + largest_publication_ <= options_.limits.max_held_bytes);
}

std::string Session::NotReadyReason() const {
  if (!up_.load()) return "MQTT broker not connected";
  if (window_full_.load()) {
    return absl::StrCat("MQTT broker has not yet acknowledged ", options_.limits.max_in_flight, " publications");
  }
  if (!room_.load()) {
    return absl::StrCat("publications for the MQTT broker hold ", held_bytes_.load(), " of ",
                        options_.limits.max_held_bytes, " bytes");
  }
  return "";
}

void Session::Publish(Publication publication, Done done) {
  if (!open_.load() || phase_ == Phase::kClosed) {
    done(absl::UnavailableError("not Connected"));
    return;
  }
  const size_t payload_size = publication.payload != nullptr ? publication.payload->size() : 0;
  const size_t max_payload = options_.limits.max_publication_bytes;
  if (payload_size > max_payload) {
    done(absl::ResourceExhaustedError(
        absl::StrCat("publication of ", payload_size, " bytes is over the limit of ", max_payload, " bytes")));
    return;
  }
  auto held = std::make_unique<Held>();
  held->pub = std::move(publication);
  held->done = std::move(done);
  const size_t need = held->bytes();
  largest_publication_ = std::max(largest_publication_, need);
  const size_t max_held = options_.limits.max_held_bytes;
  std::vector<std::unique_ptr<Held>> dropped;
  if (!held->pub.ahead && held_bytes_ > 0 && held_bytes_ + need > max_held) {
    size_t kept = held_bytes_;  // what stays when every waiting QoS 0 goes
    for (const auto& w : waiting_) {
      if (w->pub.qos == 0) kept -= w->bytes();
    }
    if (kept > 0 && kept + need > max_held) {
      Done refused = std::move(held->done);
      refused(absl::ResourceExhaustedError(absl::StrCat("publication to topic '", held->pub.topic, "' refused: ",
                                                        held_bytes_.load(), " bytes of publications already wait for the "
                                                        "broker (limit ",
                                                        max_held, ")")));
      return;
    }
    for (auto it = waiting_.begin(); it != waiting_.end() && held_bytes_ > 0 && held_bytes_ + need > max_held;) {
      if ((*it)->pub.qos != 0) {
        ++it;
        continue;
      }
      held_bytes_ -= (*it)->bytes();
      dropped.push_back(std::move(*it));
      it = waiting_.erase(it);
    }
  }
  held->seq = held->pub.ahead ? next_ahead_seq_++ : next_seq_++;
  held_bytes_ += need;
  const uint64_t seq = held->seq;
  waiting_.insert(std::upper_bound(waiting_.begin(), waiting_.end(), seq,
                                   [](uint64_t s, const std::unique_ptr<Held>& w) { return s < w->seq; }),
                  std::move(held));
  for (auto& d : dropped) {
    held_bytes_ += d->bytes();  // Complete takes it off again
    const std::string topic = d->pub.topic;
    Complete(std::move(d), absl::ResourceExhaustedError(absl::StrCat("publication to topic '", topic,
                                                                     "' dropped: more than ", max_held,
                                                                     " bytes of publications wait for the broker")));
  }
  Pump();
}

void Session::Close() {
  if (phase_ == Phase::kClosed) return;
  const bool was_up = phase_ == Phase::kUp;
  phase_ = Phase::kClosed;
  open_ = false;
  up_ = false;
  attempt_timer_->Cancel();
  reconnect_timer_->Cancel();
  keepalive_timer_->Cancel();
  std::vector<std::unique_ptr<Held>> failed;
  for (auto& w : waiting_) failed.push_back(std::move(w));
  waiting_.clear();
  for (auto& [seq, h] : handed_) failed.push_back(std::move(h));
  handed_.clear();
  by_packet_id_.clear();
  if (was_up && stream_ != nullptr) {
    // DISCONNECT after the write under way, if any (the stream takes one
    // at a time); the stream is dropped once it is written.
    out_.clear();
    out_.push_back(Out{packet::EncodeDisconnect(), nullptr});
    closing_ = shared_from_this();
    WriteNext();
  } else {
    DropStream();
  }
  for (auto& h : failed) Complete(std::move(h), absl::UnavailableError("not Connected"));
}

void Session::ArmKeepAlive() {
  if (phase_ != Phase::kUp) return;
  const loop::Clock::time_point now = time_->Now();
  loop::Clock::time_point due;
  if (ping_sent_.has_value()) {
    due = *ping_sent_ + kPingTimeout;
  } else {
    due = std::min(last_sent_, last_received_) + kKeepAlive;
  }
  // The checks fall every kKeepAliveCheck since the session came up; the
  // one that sees `due` is the first at or after it.
  const auto step = std::chrono::duration_cast<loop::Clock::duration>(kKeepAliveCheck);
  const loop::Clock::duration since_up = std::max(due, now) - up_since_;
  const auto ticks = (since_up + step - loop::Clock::duration(1)) / step;
  const loop::Clock::time_point check = up_since_ + ticks * step;
  keepalive_timer_->Start(check - now, [this] { OnKeepAliveCheck(); });
}

void Session::OnKeepAliveCheck() {
  if (phase_ != Phase::kUp) return;
  // The check this wake-up stands for: timers fire at or after their time,
  // and a late one must not shift the ping's timeout off the 5-s grid.
  const auto step = std::chrono::duration_cast<loop::Clock::duration>(kKeepAliveCheck);
  const loop::Clock::time_point now = up_since_ + ((time_->Now() - up_since_) / step) * step;
  if (ping_sent_.has_value()) {
    if (now - *ping_sent_ >= kPingTimeout) {
      Lost();
      return;
    }
  } else if (now - last_sent_ >= kKeepAlive || now - last_received_ >= kKeepAlive) {
    ping_sent_ = now;
    Enqueue(packet::EncodePingreq(), nullptr, nullptr);
  }
  ArmKeepAlive();
}

}  // namespace gateway::broker
