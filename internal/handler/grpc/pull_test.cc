/*
 * Drives the pull cycle against fakes: a mocked buffer client supplies replies or errors, a
 * capturing publisher records what would go out, and a captured log shows which lines a run
 * writes. The fixture points config::GlobalConfig and the process-wide logger at its own members
 * before each test and detaches them afterwards, so two tests cannot run at once in one process.
 * Pausing, skipping, probing and offloading are tested through PullJob; sendDbDataToMQTT is used
 * where only the content of one reply matters. Checks made right after Run rely on the client
 * finishing its call before Run returns.
 */
#include "internal/handler/grpc/pull.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/handler/grpc/test_fakes.h"
#include "internal/utils/logger/logger.h"
#include "tests/testing/testing.h"

namespace gateway::buffer {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Only the blocking call is mocked. PullJob::Run goes through GetDataDbAsync, so the expectations
// on PullJob hold only while that call ends up in GetDataDb.
class MockClient : public IotServiceClient {
 public:
  MOCK_METHOD(absl::StatusOr<SendMessage>, GetDataDb, (const Amount&), (override));
};

// A reply whose msg is `payload`.
auto Reply(std::string payload) {
  // The payload is captured by value and copied into each reply, so one action can serve repeated
  // calls although PublishReply moves the text out of its reply.
  return [payload](const Amount&) -> absl::StatusOr<SendMessage> { return SendMessage{payload, "", ""}; };
}

// YAML rather than compact JSON, so these records go through DecodePayload and not the direct JSON
// batches. The second one has no category, which the routing test depends on.
constexpr char kThreeRecords[] =
    "- path: /a\n  value: 1\n  category: temp\n"
    "- path: /b\n  value: 2\n"
    "- path: /c\n  value: 3\n  category: temp\n";

class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.DataTopic = "plant/data";
    config_.Plant = "P1";
    // PublishReply reads the configuration through this pointer during a run, so a test may still
    // change config_ after SetUp, as the template tests do.
    config::GlobalConfig = &config_;
    log_ = std::make_shared<LogCapture>();
    logger::Log.SetOutput(log_, false);
    // Debug level is needed to see the "Pull data" line; TearDown returns to info.
    logger::Log.SetLevel(logger::Level::kDebug);
  }
  void TearDown() override {
    // The fixture and its config_ are destroyed after this, so the global pointer must not keep
    // pointing at them.
    config::GlobalConfig = nullptr;
    logger::Log.SetOutput(std::make_shared<logger::FdWriter>(2), false);
    logger::Log.SetLevel(logger::Level::kInfo);
  }

  config::MQTTConfig config_;
  std::shared_ptr<LogCapture> log_;
  std::shared_ptr<CapturingPublisher> publisher_ = std::make_shared<CapturingPublisher>();
  std::shared_ptr<MockClient> stub_ = std::make_shared<MockClient>();
};

TEST_F(PullTest, AsksForOneBatchWithoutDeadlineAndPublishesItOnDataTopic) {
  EXPECT_CALL(*stub_, GetDataDb(_)).WillOnce([](const Amount& request) -> absl::StatusOr<SendMessage> {
    EXPECT_EQ(request.amount, 500);
    return SendMessage{kThreeRecords, "", ""};
  });
  PullJob job(publisher_, stub_);
  job.Run();
  // Without a template the records form one batch, in the order of the reply and whatever their
  // categories.
  EXPECT_THAT(publisher_->Published(), ElementsAre(Pair("plant/data", ElementsAre("/a", "/b", "/c"))));
  const std::vector<std::string> lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], AllOf(HasSubstr("level=debug"), HasSubstr("msg=\"Pull data\"")));
}

// The record without a category goes out under "default", and records of one category stay
// together in reply order: /a and /c share a topic. The order of the topics themselves is not part
// of the check.
TEST_F(PullTest, TemplateRoutesByCategory) {
  config_.DataTopicTemplate = "plants/{plant}/{category}";
  EXPECT_CALL(*stub_, GetDataDb(_)).WillOnce(Reply(kThreeRecords));
  sendDbDataToMQTT(*publisher_, kPullAmount, *stub_);
  EXPECT_THAT(publisher_->Published(),
              UnorderedElementsAre(Pair("plants/P1/temp", ElementsAre("/a", "/c")),
                                   Pair("plants/P1/default", ElementsAre("/b"))));
}

TEST_F(PullTest, NothingToPublish) {
  // In turn: no text, an empty list, broken YAML, a map where a list is expected, and bytes that
  // are not UTF-8. Each gives no records, and each round adds a new expectation that takes
  // precedence over the used-up one before it.
  for (const char* payload : {"", "[]", "- [unclosed", "key: value", "\xff\xfe"}) {
    EXPECT_CALL(*stub_, GetDataDb(_)).WillOnce(Reply(payload));
    sendDbDataToMQTT(*publisher_, kPullAmount, *stub_);
    EXPECT_THAT(publisher_->Published(), IsEmpty()) << payload;
  }
  config_.DataTopicTemplate = "plants/{category}";
  EXPECT_CALL(*stub_, GetDataDb(_)).WillOnce(Reply(""));
  sendDbDataToMQTT(*publisher_, kPullAmount, *stub_);
  EXPECT_THAT(publisher_->Published(), IsEmpty());
  // Shows that decoding problems are silent here, malformed payloads included. An exact check is
  // possible because sendDbDataToMQTT does not write the "Pull data" line that Run does.
  EXPECT_THAT(log_->Lines(), IsEmpty());
}

TEST_F(PullTest, CallErrorIsLoggedAndNothingPublished) {
  EXPECT_CALL(*stub_, GetDataDb(_))
      .WillOnce(::testing::Return(absl::UnavailableError("connection refused")));
  sendDbDataToMQTT(*publisher_, kPullAmount, *stub_);
  EXPECT_THAT(publisher_->Published(), IsEmpty());
  const std::vector<std::string> lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], AllOf(HasSubstr("level=error"),
                              HasSubstr("msg=\"Error getting data: rpc error: code = Unavailable "
                                        "desc = connection refused\"")));
}

// Keeps the order of the log. It is a plain substring search, so a message that itself contained
// "level=..." would match too.
std::vector<std::string> LinesAt(const std::vector<std::string>& lines, const std::string& level) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.find("level=" + level) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST_F(PullTest, ActivationsBeyondTheWaitingBoundStartNoRunButForAnOccasionalProbe) {
  // Calls block until released, like a service that accepts and never
  // answers, or a connection whose peer vanished.
  absl::Mutex mu;
  bool release = false;
  int calls = 0;
  EXPECT_CALL(*stub_, GetDataDb(_))
      .WillRepeatedly([&](const Amount&) -> absl::StatusOr<SendMessage> {
        absl::MutexLock lock(&mu);
        ++calls;
        // Await gives up the mutex while it waits, so further calls can enter and be counted.
        // Setting release under the same mutex wakes them all without a signal.
        mu.Await(absl::Condition(&release));
        return SendMessage{};
      });
  const auto calls_are = [&](int n) {
    return gateway::testing::Eventually(
        [&] {
          absl::MutexLock lock(&mu);
          return calls == n;
        },
        absl::Seconds(10));
  };
  // With these bounds two runs wait, and after the first skipped activation every third one tries
  // to probe.
  auto job = std::make_shared<PullJob>(publisher_, stub_, /*max_waiting_runs=*/2, /*probe_every=*/3);
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i) runs.emplace_back([job] { job->Run(); });
  ASSERT_TRUE(calls_are(2));
  // The first activation beyond the bound warns; the third after it probes.
  job->Run();
  // These activations run on the test's own thread: if one wrongly made a call, it would block
  // here for good. The skip counter goes 0, 1, 2, still below probe_every.
  job->Run();
  job->Run();
  ASSERT_TRUE(calls_are(2));
  // The counter reaches 3, so this one probes. It needs its own thread because its call blocks
  // like the others.
  runs.emplace_back([job] { job->Run(); });
  ASSERT_TRUE(calls_are(3));
  // A probe that waits too does not hold up the next one, three
  // activations later; probes wait at most max_waiting_runs at once.
  for (int i = 0; i < 2; ++i) job->Run();
  ASSERT_TRUE(calls_are(3));
  runs.emplace_back([job] { job->Run(); });
  ASSERT_TRUE(calls_are(4));
  // The third, sixth and ninth of these are due to probe, but two probes already wait, so each
  // gives its place back and returns without a call.
  for (int i = 0; i < 9; ++i) job->Run();
  ASSERT_TRUE(calls_are(4));
  {
    absl::MutexLock lock(&mu);
    release = true;
  }
  for (auto& t : runs) t.join();
  // All counters are back at zero, so this run takes the normal path, clears the skipping state
  // and logs the resumption.
  job->Run();  // the bound frees up once the waiting runs end
  ASSERT_TRUE(calls_are(5));
  const std::vector<std::string> lines = log_->Lines();
  EXPECT_THAT(LinesAt(lines, "warning"),
              ElementsAre(HasSubstr("Skipping pull: 2 earlier pulls are still waiting for the buffer service")));
  EXPECT_THAT(LinesAt(lines, "info"), ElementsAre(HasSubstr("Pulls resumed: the buffer service answers again")));
}

TEST_F(PullTest, AReplyBeyondTheDecodeBoundIsDroppedWithOneErrorLine) {
  // 200,000 null records in 600 KB: far beyond what their records may take.
  std::string payload;
  // Three bytes a record give 600,000 bytes, counted as 2,400,000 in the decoding budget, well
  // within its 32 MiB. The refusal therefore comes from the decoder's own bound of 16 MiB, which
  // leaves under 84 bytes for each of 200,000 records.
  for (int i = 0; i < 200000; ++i) payload += "- \n";
  EXPECT_CALL(*stub_, GetDataDb(_)).WillOnce(Reply(payload));
  sendDbDataToMQTT(*publisher_, kPullAmount, *stub_);
  EXPECT_THAT(publisher_->Published(), IsEmpty());
  EXPECT_THAT(LinesAt(log_->Lines(), "error"),
              ElementsAre(HasSubstr("msg=\"Error decoding data: the reply's 200000 records would take "
                                    "more than 16777216 bytes once decoded; nothing of it is published\"")));
}

TEST_F(PullTest, NothingIsFetchedWhileTheBrokerIsDown) {
  std::vector<std::string> states;
  auto job = std::make_shared<PullJob>(publisher_, stub_);
  job->OnStateChange("pulling normally", [&states](const std::string& s) { states.push_back(s); });
  publisher_->connected = false;
  EXPECT_CALL(*stub_, GetDataDb(_)).Times(0);
  // Three activations but one warning and one state change, since only the first finds paused_
  // still false. The expectation of no calls is then verified and cleared, so that it does not mix
  // with the next one.
  for (int i = 0; i < 3; ++i) job->Run();
  ::testing::Mock::VerifyAndClearExpectations(stub_.get());

  publisher_->connected = true;
  EXPECT_CALL(*stub_, GetDataDb(_)).Times(2).WillRepeatedly(Reply(kThreeRecords));
  job->Run();
  job->Run();
  EXPECT_EQ(publisher_->Published().size(), 2u);
  const std::vector<std::string> lines = log_->Lines();
  EXPECT_THAT(LinesAt(lines, "warning"), ElementsAre(HasSubstr("Pulling paused: MQTT broker not connected")));
  EXPECT_THAT(LinesAt(lines, "info"), ElementsAre(HasSubstr("Pulling resumed: MQTT broker connected")));
  // The listener gets a shortened text for a lost connection, not the wording of the log line, and
  // on resuming exactly the text given to OnStateChange.
  EXPECT_THAT(states, ElementsAre("pulling paused: broker not connected", "pulling normally"));
}

// With a worker to hand large replies to, the thread the reply arrives on
// (the loop's, in the daemon) decodes only small ones; a large one is
// decoded by the worker, and its run waits (counts against the bound) until
// then.
TEST_F(PullTest, LargeRepliesAreDecodedOffTheReplyThread) {
  // Grows in records of 24 bytes to 262,152 bytes, the first such size above kDecodeInPlaceBytes
  // (262,144). A reply of exactly that limit would still be decoded in place.
  std::string large;
  while (large.size() <= kDecodeInPlaceBytes) large += "- path: /big\n  value: 1\n";
  std::vector<std::function<void()>> offloaded;
  // One waiting run is enough to cause a skip, and the high probe interval keeps a probe from
  // using up one of the three expected calls.
  auto job = std::make_shared<PullJob>(publisher_, stub_, /*max_waiting_runs=*/1, /*probe_every=*/1000);
  job->OffloadTo([&offloaded](std::function<void()> task) { offloaded.push_back(std::move(task)); });

  EXPECT_CALL(*stub_, GetDataDb(_)).WillOnce(Reply(kThreeRecords)).WillOnce(Reply(large)).WillOnce(Reply(kThreeRecords));
  job->Run();
  EXPECT_TRUE(offloaded.empty());
  ASSERT_EQ(publisher_->Published().size(), 1u);

  job->Run();
  ASSERT_EQ(offloaded.size(), 1u);
  EXPECT_EQ(publisher_->Published().size(), 1u);
  job->Run();  // the large one still waits: skipped
  EXPECT_THAT(LinesAt(log_->Lines(), "warning"), ElementsAre(HasSubstr("Skipping pull: 1 earlier pulls")));

  // Running the task publishes the batch and then drops its RunEnd, which frees the run's place
  // even though the task object stays in the vector.
  offloaded[0]();
  ASSERT_EQ(publisher_->Published().size(), 2u);
  EXPECT_EQ(publisher_->Published()[1].first, "plant/data");
  job->Run();
  EXPECT_EQ(publisher_->Published().size(), 3u);
}

}  // namespace
}  // namespace gateway::buffer
