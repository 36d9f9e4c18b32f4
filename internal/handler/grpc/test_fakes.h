// Fakes shared by the tests of routing and the pull cycle.
//
//   auto log = std::make_shared<LogCapture>();
//   logger::Log.SetOutput(log, false);
//   CapturingPublisher publisher;
//   sendDataByCategory(publisher, records);
//   EXPECT_THAT(publisher.Published(), ...);
//
// Both may be used from several threads at once.
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_TEST_FAKES_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_TEST_FAKES_H_

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "simdjson.h"
#include "internal/handler/grpc/routing.h"
#include "internal/utils/logger/logger.h"

namespace gateway::buffer {

// A buffer client whose GetDataDb is `reply`, called on the caller's thread.
class FakeBufferClient : public IotServiceClient {
 public:
  std::function<absl::StatusOr<SendMessage>(const Amount&)> reply;
  absl::StatusOr<SendMessage> GetDataDb(const Amount& request) override { return reply(request); }
};

// Keeps every line written to a logger.
class LogCapture : public logger::Writer {
 public:
  absl::Status Write(std::string_view bytes) override {
    absl::MutexLock lock(&mu_);
    lines_.emplace_back(bytes);
    return absl::OkStatus();
  }
  std::vector<std::string> Lines() {
    absl::MutexLock lock(&mu_);
    return lines_;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

// Keeps each publication as (topic, data point paths in order).
class CapturingPublisher : public Publisher {
 public:
  using Publication = std::pair<std::string, std::vector<std::string>>;

  void Publish(std::vector<config::InfluxDataFormat> points, std::string topic,
               std::shared_ptr<logger::LineBudget> /*budget*/) override {
    std::vector<std::string> paths;
    for (const auto& p : points) paths.push_back(p.Tags.Datapoint);
    absl::MutexLock lock(&mu_);
    published_.emplace_back(std::move(topic), std::move(paths));
  }
  void PublishJson(std::string json, int64_t count, std::string topic,
                   std::shared_ptr<logger::LineBudget> /*budget*/) override {
    std::vector<std::string> paths;
    simdjson::dom::parser parser;
    for (simdjson::dom::element point : parser.parse(json).get_array()) {
      paths.emplace_back(std::string_view(point["tags"]["datapoint"].get_string()));
    }
    if (static_cast<int64_t>(paths.size()) != count) std::abort();  // the count must be the points'
    absl::MutexLock lock(&mu_);
    published_.emplace_back(std::move(topic), std::move(paths));
    json_.push_back(std::move(json));
  }
  std::vector<Publication> Published() {
    absl::MutexLock lock(&mu_);
    return published_;
  }
  // The texts of the batches that came written.
  std::vector<std::string> PublishedJson() {
    absl::MutexLock lock(&mu_);
    return json_;
  }
  bool Connected() const override { return connected; }

  std::atomic<bool> connected{true};

 private:
  absl::Mutex mu_;
  std::vector<Publication> published_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> json_ ABSL_GUARDED_BY(mu_);
};

}  // namespace gateway::buffer

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_TEST_FAKES_H_
