// A tiny HTTP/1.1 server on a free loopback port that stands in for the
// error-reporting service in tests.
//
//   Collector collector;                              // answers 200
//   ReportOptions options{.dsn = collector.Dsn()};
//   ...
//   ASSERT_TRUE(Eventually([&] { return collector.Requests().size() == 1; }, ...));
//   nlohmann::json event = Collector::Event(collector.Requests()[0]);
//
// One connection at a time, one request per connection. kFail answers 500;
// kNeverAnswer reads the request and then holds the connection open,
// without a reply, until the collector is destroyed. The hostile answers
// go on until the client hangs up or the collector is destroyed:
// kEndlessBody announces a 2 GB body and streams it, kEndlessHeaders sends
// header lines without end, kTrickle sends one byte of a header line every
// 50 ms. A `delay` makes it a slow peer: each connection waits that long
// before its request is read.
//
// As a proxy (http_proxy pointing at it) it records the absolute target of
// each request ("http://host:port/path").
//
// Thread safety: Requests() may be called from any thread.
#ifndef GATEWAY_TESTS_LOGGER_COLLECTOR_H_
#define GATEWAY_TESTS_LOGGER_COLLECTOR_H_

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "nlohmann/json.hpp"

namespace gateway::testing {

class Collector {
 public:
  enum class Mode { kAnswer, kFail, kNeverAnswer, kEndlessBody, kEndlessHeaders, kTrickle };

  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  explicit Collector(Mode mode = Mode::kAnswer, absl::Duration delay = absl::ZeroDuration());
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  int port() const { return port_; }
  // "http://<key>@127.0.0.1:<port>/42"
  std::string Dsn(const std::string& key = "publickey") const;
  std::vector<Request> Requests();

  // The event object of an envelope (its third line); null when absent.
  static nlohmann::json Event(const Request& request);

 private:
  void Serve();
  void Handle(int fd);
  // Sends the hostile answer of mode_ until the peer hangs up.
  void Stream(int fd);

  const Mode mode_;
  const absl::Duration delay_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace gateway::testing

#endif  // GATEWAY_TESTS_LOGGER_COLLECTOR_H_
