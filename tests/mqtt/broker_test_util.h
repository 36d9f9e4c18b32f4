// Helpers shared by the broker integration tests: a capture of the
// application log, a mosquitto_sub subscriber, and the client identifier of
// a connect line.
#ifndef GATEWAY_TESTS_MQTT_BROKER_TEST_UTIL_H_
#define GATEWAY_TESTS_MQTT_BROKER_TEST_UTIL_H_

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "internal/utils/logger/logger.h"
#include "tests/testing/testing.h"

namespace gateway::broker {

// Keeps every message of logger::Log, with its level.
class Capture : public logger::Hook {
 public:
  bool Wants(logger::Level) const override { return true; }
  absl::Status Fire(const logger::Entry& entry) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::string(logger::LevelName(entry.level)) + ": " + entry.message);
    return absl::OkStatus();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::string Text() { return absl::StrJoin(Lines(), "\n"); }
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& line : Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A subscriber to "#" at QoS 2 that prints "<qos> <retain> <topic> <payload>".
class Subscriber {
 public:
  Subscriber(int port, const std::string& id, bool persistent = false) {
    std::vector<std::string> argv = {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                                     std::to_string(port), "-t", "#", "-q", "2", "-i", id,
                                     "-F", "%q %r %t %p"};
    if (persistent) argv.push_back("-c");
    process_ = std::make_unique<testing::Subprocess>(argv);
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (auto line : absl::StrSplit(process_->Stdout(), '\n', absl::SkipEmpty())) {
      out.emplace_back(line);
    }
    return out;
  }
  bool WaitFor(const std::string& line, absl::Duration timeout = absl::Seconds(10)) {
    return testing::Eventually(
        [&] {
          for (const auto& m : Messages()) {
            if (m == line) return true;
          }
          return false;
        },
        timeout);
  }

 private:
  std::unique_ptr<testing::Subprocess> process_;
};

// The client identifier of the last "MQTT connected" line.
inline std::string ClientIdOf(const std::string& log) {
  std::smatch m;
  static const std::regex re("MQTT connected to .* with client ID: (tarvo-gateway-mqtt-[a-z0-9]{8})");
  std::string last;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    last = (*it)[1];
  }
  return last;
}

}  // namespace gateway::broker

#endif  // GATEWAY_TESTS_MQTT_BROKER_TEST_UTIL_H_
