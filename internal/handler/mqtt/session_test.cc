// The session's state machine, driven by hand: a fake stream whose bytes
// the test reads and answers, and fake time.
#include "internal/handler/mqtt/session.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/handler/mqtt/packet.h"
#include "internal/loop/fake_time_source.h"

namespace gateway::broker {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A client packet as the test reads it off the fake stream.
struct Sent {
  int type = 0;
  int flags = 0;
  std::string body;

  // PUBLISH
  bool dup() const { return (flags & 8) != 0; }
  int qos() const { return (flags >> 1) & 3; }
  std::string topic() const { return body.substr(2, Len(0)); }
  int packet_id() const {
    const size_t at = 2 + Len(0);
    return (static_cast<uint8_t>(body[at]) << 8) | static_cast<uint8_t>(body[at + 1]);
  }
  // CONNECT
  std::string protocol() const { return body.substr(2, Len(0)); }
  int level() const { return static_cast<uint8_t>(body[2 + Len(0)]); }

  size_t Len(size_t at) const { return (static_cast<uint8_t>(body[at]) << 8) | static_cast<uint8_t>(body[at + 1]); }
};

std::vector<Sent> ParseClientBytes(const std::string& bytes) {
  std::vector<Sent> out;
  size_t i = 0;
  while (i < bytes.size()) {
    Sent s;
    s.type = static_cast<uint8_t>(bytes[i]) >> 4;
    s.flags = static_cast<uint8_t>(bytes[i]) & 15;
    size_t length = 0;
    int shift = 0;
    ++i;
    while (true) {
      const uint8_t b = static_cast<uint8_t>(bytes[i++]);
      length |= size_t{b & 127u} << shift;
      shift += 7;
      if ((b & 128) == 0) break;
    }
    s.body = bytes.substr(i, length);
    i += length;
    out.push_back(std::move(s));
  }
  return out;
}

class FakeStream : public Stream {
 public:
  struct State {
    std::string written;
    std::function<void(absl::Status, size_t)> read_done;
    boost::asio::mutable_buffer read_into;
    bool closed = false;
    bool fail_writes = false;
    // When set, writes complete only when the test calls FinishWrite, as
    // on a real socket; a second Write before that breaks the one-write
    // rule and is counted.
    bool hold_writes = false;
    std::deque<std::function<void(absl::Status)>> pending_writes;
    int overlapping_writes = 0;
  };
  explicit FakeStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~FakeStream() override { state_->closed = true; }

  void Write(std::vector<boost::asio::const_buffer> buffers, std::function<void(absl::Status)> done) override {
    for (const auto& b : buffers) state_->written.append(static_cast<const char*>(b.data()), b.size());
    if (state_->hold_writes) {
      if (!state_->pending_writes.empty()) ++state_->overlapping_writes;
      state_->pending_writes.push_back(std::move(done));
      return;
    }
    done(state_->fail_writes ? absl::UnavailableError("broken pipe") : absl::OkStatus());
  }
  void Read(boost::asio::mutable_buffer buffer, std::function<void(absl::Status, size_t)> done) override {
    state_->read_into = buffer;
    state_->read_done = std::move(done);
  }
  void Close() override { state_->closed = true; }

 private:
  std::shared_ptr<State> state_;
};

class FakeOpening : public Opening {
 public:
  void TimedOut() override {
    timed_out = true;
    if (done) {
      OpenDone d = std::move(done);
      done = nullptr;
      d(absl::UnavailableError("dial tcp 127.0.0.1:1883: i/o timeout"));
    }
  }
  void Cancel() override { done = nullptr; }
  OpenDone done;
  bool timed_out = false;
};

class SessionTest : public ::testing::Test {
 protected:
  void MakeSession(SessionLimits limits = {}) {
    SessionOptions options;
    options.client_id = "tarvo-gateway-mqtt-abcd1234";
    options.limits = limits;
    session_ = std::make_shared<Session>(options, &time_, [this](OpenDone done) {
      auto opening = std::make_shared<FakeOpening>();
      opening->done = std::move(done);
      openings_.push_back({opening, time_.Now()});
      return opening;
    });
  }

  void Start() {
    session_->Start([this](absl::Status s) { start_result_ = std::move(s); });
  }

  // Answers the latest opening with a fresh stream.
  std::shared_ptr<FakeStream::State> Open() {
    auto state = std::make_shared<FakeStream::State>();
    OpenDone done = std::move(openings_.back().opening->done);
    done(std::unique_ptr<Stream>(new FakeStream(state)));
    stream_ = state;
    return state;
  }
  void FailOpen(const std::string& cause) {
    OpenDone done = std::move(openings_.back().opening->done);
    done(absl::UnavailableError(cause));
  }

  // Bytes from the broker on the current stream.
  void Receive(const std::string& bytes) {
    ASSERT_TRUE(stream_->read_done);
    auto done = std::move(stream_->read_done);
    stream_->read_done = nullptr;
    std::memcpy(stream_->read_into.data(), bytes.data(), bytes.size());
    done(absl::OkStatus(), bytes.size());
  }
  void Drop() {
    auto done = std::move(stream_->read_done);
    stream_->read_done = nullptr;
    done(absl::UnavailableError("EOF"), 0);
  }

  static std::string Connack(int code) { return std::string("\x20\x02\x00", 3) + static_cast<char>(code); }
  static std::string Ack(int type, int id) {
    std::string b = {static_cast<char>(type << 4), 2, static_cast<char>(id >> 8), static_cast<char>(id & 255)};
    return b;
  }

  std::vector<Sent> Packets() const { return ParseClientBytes(stream_->written); }

  // Completes the oldest write held by the current stream.
  void FinishWrite() {
    ASSERT_FALSE(stream_->pending_writes.empty());
    auto done = std::move(stream_->pending_writes.front());
    stream_->pending_writes.pop_front();
    done(absl::OkStatus());
  }

  // Connected with a first stream, at fake time 0.
  void Up() {
    MakeSession();
    Start();
    Open();
    Receive(Connack(0));
    ASSERT_TRUE(start_result_.has_value() && start_result_->ok());
  }

  void PublishQoS(int qos, std::string topic = "plant/data") {
    Publication p;
    p.topic = std::move(topic);
    p.payload = std::make_shared<const std::string>("[1]");
    p.qos = qos;
    const size_t index = results_.size();
    results_.emplace_back();
    session_->Publish(std::move(p), [this, index](absl::Status s) { results_[index] = std::move(s); });
  }

  loop::FakeTimeSource time_;
  struct Opened {
    std::shared_ptr<FakeOpening> opening;
    loop::Clock::time_point at;
  };
  std::vector<Opened> openings_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<FakeStream::State> stream_;
  std::optional<absl::Status> start_result_;
  std::deque<std::optional<absl::Status>> results_;
};

seconds Since0(loop::Clock::time_point t) { return std::chrono::duration_cast<seconds>(t.time_since_epoch()); }

TEST_F(SessionTest, RefusedLevel4FallsBackToLevel3AndReportsTheSecondRefusal) {
  const struct {
    int code;
    std::string text;
  } cases[] = {{1, "unacceptable protocol version"},
               {2, "identifier rejected"},
               {3, "server Unavailable"},
               {4, "bad user name or password"},
               {5, "not Authorized"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    openings_.clear();
    start_result_.reset();
    MakeSession();
    Start();
    Open();
    std::vector<Sent> first = Packets();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].type, 1);
    EXPECT_EQ(first[0].protocol(), "MQTT");
    EXPECT_EQ(first[0].level(), 4);
    Receive(Connack(1));
    ASSERT_EQ(openings_.size(), 2u);  // a new stream for 3.1
    Open();
    std::vector<Sent> second = Packets();
    EXPECT_EQ(second[0].protocol(), "MQIsdp");
    EXPECT_EQ(second[0].level(), 3);
    Receive(Connack(c.code));
    ASSERT_TRUE(start_result_.has_value());
    EXPECT_EQ(start_result_->message(), c.text);
    EXPECT_FALSE(session_->CountsAsConnected());
  }
}

TEST_F(SessionTest, SilentBrokerFailsEachExchangeFiveSecondsAfterItsAttemptBegan) {
  MakeSession();
  Start();
  Open();
  time_.Advance(milliseconds(4999));
  EXPECT_EQ(openings_.size(), 1u);
  time_.Advance(milliseconds(1));
  ASSERT_EQ(openings_.size(), 2u);
  EXPECT_EQ(Since0(openings_[1].at), seconds(5));
  Open();
  EXPECT_EQ(Packets()[0].level(), 3);
  time_.Advance(seconds(5));
  ASSERT_TRUE(start_result_.has_value());
  EXPECT_EQ(start_result_->message(), "network Error : connect timeout: the broker sent no CONNACK within 5 s");
  EXPECT_EQ(openings_.size(), 2u);
}

TEST_F(SessionTest, DialFailuresEndTheFirstConnectWithoutFallback) {
  MakeSession();
  Start();
  FailOpen("dial tcp 127.0.0.1:1: connect: connection refused");
  ASSERT_TRUE(start_result_.has_value());
  EXPECT_EQ(start_result_->message(), "network Error : dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(openings_.size(), 1u);

  // A dial that hangs is ended by the attempt's deadline, in its own words.
  openings_.clear();
  start_result_.reset();
  MakeSession();
  Start();
  time_.Advance(seconds(5));
  EXPECT_TRUE(openings_[0].opening->timed_out);
  ASSERT_TRUE(start_result_.has_value());
  EXPECT_EQ(start_result_->message(), "network Error : dial tcp 127.0.0.1:1883: i/o timeout");
}

TEST_F(SessionTest, FirstPacketThatIsNoConnackFailsAtOnce) {
  MakeSession();
  Start();
  Open();
  Receive(std::string("\xd0\x00", 2));  // PINGRESP
  ASSERT_EQ(openings_.size(), 2u);
  Open();
  Receive(Ack(4, 1));  // PUBACK
  ASSERT_TRUE(start_result_.has_value());
  EXPECT_EQ(start_result_->message(), "network Error : non-CONNACK first packet received");
  EXPECT_EQ(Since0(time_.Now()), seconds(0));
}

TEST_F(SessionTest, PingAfterSixtySecondsOfSilenceAndLossTenSecondsLater) {
  Up();
  loop::Clock::time_point due;
  // Nothing wakes the session before the keep-alive falls due.
  ASSERT_TRUE(time_.NextDue(&due));
  EXPECT_EQ(Since0(due), seconds(60));
  time_.Advance(seconds(60));
  std::vector<Sent> sent = Packets();
  ASSERT_EQ(sent.back().type, 12);  // PINGREQ
  Receive(std::string("\xd0\x00", 2));
  ASSERT_TRUE(time_.NextDue(&due));
  EXPECT_EQ(Since0(due), seconds(120));

  time_.Advance(seconds(60));
  EXPECT_EQ(Packets().back().type, 12);
  EXPECT_TRUE(session_->IsConnected());
  time_.Advance(milliseconds(9999));
  EXPECT_TRUE(session_->IsConnected());
  time_.Advance(milliseconds(1));
  EXPECT_FALSE(session_->IsConnected());
  EXPECT_TRUE(session_->CountsAsConnected());
  EXPECT_TRUE(stream_->closed);
  // The first reconnection follows the loss at once.
  ASSERT_EQ(openings_.size(), 2u);
  EXPECT_EQ(Since0(openings_[1].at), seconds(130));
}

TEST_F(SessionTest, ActivityPostponesThePing) {
  Up();
  time_.Advance(seconds(30));
  PublishQoS(1);
  Receive(Ack(4, Packets().back().packet_id()));
  time_.Advance(seconds(59));  // t = 89: 59 s since the last packet
  EXPECT_EQ(Packets().back().type, 3);
  time_.Advance(seconds(1));  // t = 90: 60 s, on a check (every 5 s)
  EXPECT_EQ(Packets().back().type, 12);
}

TEST_F(SessionTest, ReconnectionDelaysFollowTheTwoSeries) {
  Up();
  Drop();  // lost at 0: attempt at once
  ASSERT_EQ(openings_.size(), 2u);
  EXPECT_EQ(Since0(openings_[1].at), seconds(0));
  // Failures then wait 1, 2, 4, 8 s.
  std::vector<seconds> gaps;
  for (int i = 0; i < 4; ++i) {
    FailOpen("dial tcp 127.0.0.1:1883: connect: connection refused");
    const size_t before = openings_.size();
    while (openings_.size() == before) time_.Advance(milliseconds(100));
    gaps.push_back(std::chrono::duration_cast<seconds>(openings_.back().at - openings_[before - 1].at));
  }
  EXPECT_THAT(gaps, ::testing::ElementsAre(seconds(1), seconds(2), seconds(4), seconds(8)));

  // Back up at 15 s and lost at once: a first loss for the lost series
  // (its previous use lies 15 s back), so the attempt follows at once.
  Open();
  Receive(Connack(0));
  EXPECT_TRUE(session_->IsConnected());
  Drop();
  ASSERT_EQ(openings_.size(), 7u);
  EXPECT_EQ(openings_.back().at, time_.Now());
  // Up again, and lost again 2 s later: this time it waits 1 s.
  Open();
  Receive(Connack(0));
  time_.Advance(seconds(2));
  Drop();
  EXPECT_EQ(openings_.size(), 7u);
  time_.Advance(seconds(1));
  EXPECT_EQ(openings_.size(), 8u);
}

TEST(ReconnectSeriesTest, DoublesUpToTenMinutes) {
  ReconnectSeries failures = ReconnectSeries::ReconnectFailure();
  loop::Clock::time_point t{};
  std::vector<int64_t> delays;
  for (int i = 0; i < 12; ++i) {
    const auto d = failures.Next(t);
    delays.push_back(std::chrono::duration_cast<seconds>(d).count());
    t += d + seconds(5);  // the attempt takes its whole timeout
  }
  EXPECT_THAT(delays, ::testing::ElementsAre(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600));

  // A failure more than the previous delay plus 10 s after the previous
  // one starts the series again; one just within it does not.
  ReconnectSeries again = ReconnectSeries::ReconnectFailure();
  EXPECT_EQ(again.Next(t), seconds(1));
  EXPECT_EQ(again.Next(t + seconds(11)), seconds(2));
  EXPECT_EQ(again.Next(t + seconds(11) + seconds(12) + milliseconds(1)), seconds(1));

  // The lost series: none, then 1 s, 2 s for losses in a row.
  ReconnectSeries lost = ReconnectSeries::ConnectionLost();
  EXPECT_EQ(lost.Next(t), seconds(0));
  EXPECT_EQ(lost.Next(t + seconds(6)), seconds(1));
  EXPECT_EQ(lost.Next(t + seconds(13)), seconds(2));
  EXPECT_EQ(lost.Next(t + seconds(30)), seconds(0));
}

TEST_F(SessionTest, UnacknowledgedPublicationsGoAgainWithTheDuplicateFlag) {
  Up();
  PublishQoS(1, "a");
  PublishQoS(2, "b");
  std::vector<Sent> sent = Packets();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[1].dup());
  EXPECT_FALSE(sent[2].dup());
  Drop();
  Open();
  Receive(Connack(0));
  // Each goes again alone, so that one the broker drops the session for
  // is told from the others.
  sent = Packets();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].topic(), "a");
  EXPECT_TRUE(sent[1].dup());
  EXPECT_EQ(sent[1].qos(), 1);
  EXPECT_FALSE(results_[0].has_value());
  Receive(Ack(4, sent[1].packet_id()));
  ASSERT_TRUE(results_[0].has_value());
  EXPECT_TRUE(results_[0]->ok());
  sent = Packets();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].topic(), "b");
  EXPECT_TRUE(sent[2].dup());
  EXPECT_EQ(sent[2].qos(), 2);
}

TEST_F(SessionTest, QoS2CompletesOnPubcompOrOnAPubackFromABrokerWithoutQoS2) {
  Up();
  PublishQoS(2, "normal");
  const int id = Packets().back().packet_id();
  Receive(Ack(5, id));  // PUBREC
  EXPECT_EQ(Packets().back().type, 6);  // PUBREL
  EXPECT_EQ(Packets().back().flags, 2);
  EXPECT_FALSE(results_[0].has_value());
  Receive(Ack(7, id));  // PUBCOMP
  ASSERT_TRUE(results_[0].has_value() && results_[0]->ok());
  EXPECT_FALSE(session_->TakeQoS2Downgrade());

  PublishQoS(2, "downgraded");
  Receive(Ack(4, Packets().back().packet_id()));  // PUBACK
  ASSERT_TRUE(results_[1].has_value() && results_[1]->ok());
  EXPECT_TRUE(session_->TakeQoS2Downgrade());
  EXPECT_FALSE(session_->TakeQoS2Downgrade());  // once per session
  // Its slot is free: ten more go out at once.
  for (int i = 0; i < 10; ++i) PublishQoS(2, "more");
  EXPECT_EQ(Packets().size(), 14u);
}

TEST_F(SessionTest, WindowOfTenAndTheBatchGate) {
  Up();
  for (int i = 0; i < 9; ++i) PublishQoS(1);
  EXPECT_TRUE(session_->CanTakeBatch());
  PublishQoS(1);
  EXPECT_FALSE(session_->CanTakeBatch());
  EXPECT_EQ(session_->NotReadyReason(), "MQTT broker has not yet acknowledged 10 publications");
  PublishQoS(1);
  std::vector<Sent> sent = Packets();
  EXPECT_EQ(sent.size(), 11u);  // CONNECT and ten
  Receive(Ack(4, sent[1].packet_id()));
  EXPECT_EQ(Packets().size(), 12u);  // the eleventh went
  EXPECT_FALSE(session_->CanTakeBatch());
  Receive(Ack(4, sent[2].packet_id()));
  EXPECT_TRUE(session_->CanTakeBatch());
  Drop();
  EXPECT_FALSE(session_->CanTakeBatch());
  EXPECT_EQ(session_->NotReadyReason(), "MQTT broker not connected");
}

TEST_F(SessionTest, HeldBytesAreBounded) {
  SessionLimits limits;
  limits.max_held_bytes = 100;
  limits.max_publication_bytes = 60;
  MakeSession(limits);
  Start();
  Open();
  Receive(Connack(0));
  auto publish = [&](size_t bytes, int qos) {
    Publication p;
    p.topic = "t";
    p.payload = std::make_shared<const std::string>(bytes, 'x');
    p.qos = qos;
    const size_t index = results_.size();
    results_.emplace_back();
    session_->Publish(std::move(p), [this, index](absl::Status s) { results_[index] = std::move(s); });
    return index;
  };
  const size_t too_big = publish(61, 1);
  EXPECT_EQ(results_[too_big]->code(), absl::StatusCode::kResourceExhausted);
  publish(59, 1);  // 60 held
  EXPECT_FALSE(results_[1].has_value());
  // Another as large would not fit: no batch is to be fetched for now.
  EXPECT_FALSE(session_->CanTakeBatch());
  EXPECT_EQ(session_->NotReadyReason(), "publications for the MQTT broker hold 60 of 100 bytes");
  const size_t refused = publish(59, 1);
  ASSERT_TRUE(results_[refused].has_value());
  EXPECT_THAT(results_[refused]->message(), ::testing::HasSubstr("refused"));
  Receive(Ack(4, Packets().back().packet_id()));
  EXPECT_TRUE(results_[1]->ok());
  EXPECT_TRUE(session_->CanTakeBatch());
}

TEST_F(SessionTest, APublicationThatKeepsLosingTheSessionIsDroppedAndTheRestGoOn) {
  Up();
  PublishQoS(1, "poison");
  Drop();  // first loss after it was sent
  Open();
  Receive(Connack(0));
  PublishQoS(1, "after");
  // The suspect goes alone: "after" waits until it is done.
  std::vector<Sent> sent = Packets();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].topic(), "poison");
  Drop();  // second loss in a row
  ASSERT_TRUE(results_[0].has_value());
  EXPECT_EQ(results_[0]->message(),
            "publication to topic 'poison' dropped: the broker session was lost 2 times in a row after it was sent");
  time_.Advance(seconds(1));  // the second loss in a row waits 1 s
  Open();
  Receive(Connack(0));
  sent = Packets();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].topic(), "after");
}

TEST_F(SessionTest, PublicationsWaitWhileDownAndGoOutOnceBack) {
  Up();
  Drop();
  PublishQoS(0, "zero");
  PublishQoS(1, "one");
  EXPECT_FALSE(results_[0].has_value());
  Open();
  Receive(Connack(0));
  std::vector<Sent> sent = Packets();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].topic(), "zero");
  EXPECT_FALSE(sent[2].dup());  // never sent before
  ASSERT_TRUE(results_[0].has_value());  // QoS 0: done once written
  EXPECT_TRUE(results_[0]->ok());
}

// A publication marked `ahead` (the online status after a connect) goes
// before the backlog that waited through an outage, and is not refused
// when the backlog fills the held bytes.
TEST_F(SessionTest, APublicationAheadGoesBeforeWhatWaitsAndFindsRoom) {
  SessionLimits limits;
  limits.max_held_bytes = 100;
  MakeSession(limits);
  Start();
  Open();
  Receive(Connack(0));
  Drop();
  auto publish = [&](const std::string& topic, size_t bytes, bool ahead) {
    Publication p;
    p.topic = topic;
    p.payload = std::make_shared<const std::string>(bytes, 'x');
    p.qos = 1;
    p.ahead = ahead;
    const size_t index = results_.size();
    results_.emplace_back();
    session_->Publish(std::move(p), [this, index](absl::Status s) { results_[index] = std::move(s); });
    return index;
  };
  publish("backlog/1", 40, false);
  publish("backlog/2", 40, false);  // 98 of 100 bytes held
  const size_t first_status = publish("status", 20, true);
  const size_t second_status = publish("status", 20, true);
  EXPECT_FALSE(results_[first_status].has_value());
  EXPECT_FALSE(results_[second_status].has_value());
  Open();
  Receive(Connack(0));
  std::vector<std::string> topics;
  for (const Sent& s : Packets()) {
    if (s.type == 3) topics.push_back(s.topic());
  }
  // Among themselves, those ahead keep their order: the newest status is
  // the broker's last word.
  EXPECT_THAT(topics, ::testing::ElementsAre("status", "status", "backlog/1", "backlog/2"));
}

// A broker that acknowledges a packet identifier whose PUBLISH has not
// gone out yet (it waits behind another write) cannot have received it:
// the acknowledgement is no delivery, and the publication still goes out
// and waits for its own.
TEST_F(SessionTest, AnAcknowledgementBeforeThePublicationWasWrittenIsIgnored) {
  Up();
  stream_->hold_writes = true;
  PublishQoS(1, "first");
  PublishQoS(1, "second");  // waits behind the write of "first"
  ASSERT_EQ(Packets().size(), 2u);
  const int first_id = Packets().back().packet_id();
  const int second_id = first_id == 65535 ? 1 : first_id + 1;
  Receive(Ack(4, second_id));
  EXPECT_FALSE(results_[1].has_value());
  FinishWrite();  // "first" written; "second" goes now
  std::vector<Sent> sent = Packets();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].topic(), "second");
  EXPECT_EQ(sent[2].packet_id(), second_id);
  FinishWrite();
  EXPECT_FALSE(results_[1].has_value());
  Receive(Ack(4, second_id));
  ASSERT_TRUE(results_[1].has_value());
  EXPECT_TRUE(results_[1]->ok());
}

// Close while a PUBLISH is being written: the stream takes one write at a
// time, so DISCONNECT follows once that write is done.
TEST_F(SessionTest, CloseDuringAWriteSendsDisconnectAfterIt) {
  Up();
  stream_->hold_writes = true;
  PublishQoS(0, "under-way");
  ASSERT_EQ(stream_->pending_writes.size(), 1u);
  session_->Close();
  EXPECT_EQ(stream_->overlapping_writes, 0);
  ASSERT_TRUE(results_[0].has_value());
  EXPECT_EQ(results_[0]->message(), "not Connected");
  while (!stream_->pending_writes.empty()) FinishWrite();
  std::vector<Sent> sent = Packets();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].type, 3);
  EXPECT_EQ(sent[2].type, 14);  // DISCONNECT
  EXPECT_TRUE(stream_->closed);
  EXPECT_EQ(stream_->overlapping_writes, 0);
}

// A publication made from the outcome of another, when that outcome comes
// with a loss of the session, waits for the next connect: CONNECT is the
// first packet of every stream.
TEST_F(SessionTest, APublicationFromAnOutcomeDuringALossWaitsForTheNextConnect) {
  Up();
  Publication poison;
  poison.topic = "poison";
  poison.payload = std::make_shared<const std::string>("[1]");
  poison.qos = 1;
  results_.emplace_back();
  session_->Publish(std::move(poison), [this](absl::Status s) {
    results_[0] = std::move(s);
    PublishQoS(1, "from-the-outcome");
  });
  Drop();
  Open();
  Receive(Connack(0));
  Drop();  // the second loss in a row after "poison" was sent drops it
  ASSERT_TRUE(results_[0].has_value());
  EXPECT_FALSE(results_[0]->ok());
  time_.Advance(seconds(1));
  ASSERT_EQ(openings_.size(), 3u);
  Open();
  std::vector<Sent> sent = Packets();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 1);  // CONNECT, and nothing before it
  Receive(Connack(0));
  sent = Packets();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].topic(), "from-the-outcome");
  EXPECT_FALSE(sent[1].dup());
}

// A publication as large as the cap itself (topic and payload) is taken
// when nothing else is held; once it is acknowledged, nothing is held and
// the next batch is welcome again.
TEST_F(SessionTest, AfterAPublicationAsLargeAsTheCapTheGateOpensAgain) {
  SessionLimits limits;
  limits.max_held_bytes = 100;
  limits.max_publication_bytes = 100;
  MakeSession(limits);
  Start();
  Open();
  Receive(Connack(0));
  Publication p;
  p.topic = "t";
  p.payload = std::make_shared<const std::string>(100, 'x');
  p.qos = 1;
  results_.emplace_back();
  session_->Publish(std::move(p), [this](absl::Status s) { results_[0] = std::move(s); });
  Receive(Ack(4, Packets().back().packet_id()));
  ASSERT_TRUE(results_[0].has_value());
  EXPECT_TRUE(results_[0]->ok());
  EXPECT_TRUE(session_->CanTakeBatch()) << session_->NotReadyReason();
}

// Packet identifiers run 1..65535 and start again at 1, never 0, and skip
// one that an unacknowledged publication still holds.
TEST_F(SessionTest, PacketIdentifiersWrapPast65535AndSkipThoseInUse) {
  Up();
  PublishQoS(1, "held");  // never acknowledged: keeps its identifier
  const int held_id = Packets().back().packet_id();
  ASSERT_NE(held_id, 0);
  std::vector<int> ids;
  for (int i = 0; i < 65536; ++i) {
    stream_->written.clear();
    PublishQoS(1, "t");
    const std::vector<Sent> sent = Packets();
    ASSERT_EQ(sent.size(), 1u);
    const int id = sent[0].packet_id();
    ASSERT_NE(id, 0);
    ASSERT_NE(id, held_id);
    ids.push_back(id);
    Receive(Ack(4, id));
    ASSERT_TRUE(results_.back().has_value() && results_.back()->ok()) << i;
  }
  // 65534 identifiers are free; the 65535th publication takes the first
  // of them again.
  EXPECT_EQ(ids[65533], held_id == 1 ? 65535 : held_id - 1);
  EXPECT_EQ(ids[65534], ids[0]);
  EXPECT_FALSE(results_[0].has_value());
}

// What a publication holds is given back once on every way it ends:
// acknowledged, written (QoS 0), dropped for room, dropped after losing
// the session twice. With a cap of one byte the gate is open exactly when
// nothing is held, and the reason names what is.
TEST_F(SessionTest, HeldBytesAreGivenBackOnEveryEnd) {
  SessionLimits limits;
  limits.max_held_bytes = 1;
  MakeSession(limits);
  Start();
  Open();
  Receive(Connack(0));
  EXPECT_TRUE(session_->CanTakeBatch());

  PublishQoS(1, "acked");  // topic and "[1]": 8 bytes
  EXPECT_EQ(session_->NotReadyReason(), "publications for the MQTT broker hold 8 of 1 bytes");
  Receive(Ack(4, Packets().back().packet_id()));
  EXPECT_TRUE(session_->CanTakeBatch()) << session_->NotReadyReason();

  PublishQoS(0, "written");
  ASSERT_TRUE(results_[1].has_value() && results_[1]->ok());
  EXPECT_TRUE(session_->CanTakeBatch()) << session_->NotReadyReason();

  Drop();
  PublishQoS(0, "dropped");
  PublishQoS(0, "kept");  // takes the room of "dropped"
  ASSERT_TRUE(results_[2].has_value());
  EXPECT_EQ(results_[2]->code(), absl::StatusCode::kResourceExhausted);
  Open();
  Receive(Connack(0));
  ASSERT_TRUE(results_[3].has_value() && results_[3]->ok());
  EXPECT_TRUE(session_->CanTakeBatch()) << session_->NotReadyReason();

  PublishQoS(1, "poison");
  Drop();
  time_.Advance(seconds(1));
  Open();
  Receive(Connack(0));
  Drop();
  ASSERT_TRUE(results_[4].has_value());
  EXPECT_EQ(results_[4]->code(), absl::StatusCode::kAborted);
  time_.Advance(seconds(10));
  Open();
  Receive(Connack(0));
  EXPECT_TRUE(session_->CanTakeBatch()) << session_->NotReadyReason();
}

}  // namespace
}  // namespace gateway::broker
