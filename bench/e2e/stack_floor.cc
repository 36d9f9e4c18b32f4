// What the daemon's two links cost on their own, with none of the rest of
// the daemon around them: the daemon's buffer channel (its HTTP/2 client)
// and one broker session of the daemon's own, both on the event loop's
// thread, connected as the daemon connects them.
//
//   stack-floor BUFFER_ADDR BROKER_URI TOPIC AMOUNT WARMUP SECONDS [publish-qos1|publish-qos1-publisher]
//
// With AMOUNT > 0, at every whole second a timer on the loop starts one
// GetDataDb call and its callback publishes the reply's bytes unchanged at
// QoS 0; the session's report that the message is written arms the timer
// for the next second: the daemon's pull chain with none of its work. With
// "publish-qos1" it makes one call at the start and then, every second,
// only publishes that reply at QoS 1 over the session and takes its PUBACK:
// the MQTT half of a pull. "publish-qos1-publisher" does the same through
// the daemon's publisher (MqttHandler: topic check, time limit, the
// session, and the "Published" line to standard error and a log file, as
// the daemon writes it). With AMOUNT 0
// the window is one sleep of SECONDS, in which only the links' own
// threads wake, as they do in the daemon between activations. After WARMUP
// seconds it measures SECONDS seconds and prints one line:
//
//   <process CPU ms> <pulls> <wall s> <context switches> <publishing ms> <to outcome ms>
//
// CPU is the whole process (every thread), from its CPU
// clock; context switches from getrusage, voluntary and involuntary.
// <publishing ms> is the part of the loop thread's CPU (its own clock) from
// handing each publication over until its outcome has been handled, summed:
// for QoS 1 the write, the wait for the PUBACK and its handling (with the
// publisher, also its "Published" line), without the timer's wake-up that
// starts each round. <to outcome ms> is the same up to the moment the
// publisher's "Published" line is made, before it is formatted and written
// (publish-qos1-publisher only; 0 otherwise).
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <future>
#include <memory>

#include "config/config.h"
#include "internal/handler/grpc/buffer.h"
#include "internal/handler/mqtt/broker_address.h"
#include "internal/handler/mqtt/mqtt_handler.h"
#include "internal/handler/mqtt/session.h"
#include "internal/handler/mqtt/transport.h"
#include "internal/loop/loop.h"
#include "internal/utils/logger/logger.h"
#include "internal/utils/logger/rotating_writer.h"

namespace {

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}


// Notes the loop thread's CPU clock when the "Published" line comes, before
// it is formatted and written: the outcome as the publisher learns it.
class OutcomeClock : public gateway::logger::Hook {
 public:
  bool Wants(gateway::logger::Level level) const override { return level == gateway::logger::Level::kInfo; }
  absl::Status Fire(const gateway::logger::Entry& entry) override {
    if (entry.message.rfind("Published ", 0) == 0) at_ms = ThreadCpuMs();
    return absl::OkStatus();
  }
  double at_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 8 ? argv[7] : "";
  if ((argc != 7 && argc != 8) || (argc == 8 && mode != "publish-qos1" && mode != "publish-qos1-publisher")) {
    std::fprintf(stderr,
                 "usage: %s BUFFER_ADDR BROKER_URI TOPIC AMOUNT WARMUP SECONDS [publish-qos1|publish-qos1-publisher]\n",
                 argv[0]);
    return 2;
  }
  const std::string buffer_addr = argv[1];
  const std::string broker_uri = argv[2];
  const std::string topic = argv[3];
  const long amount = std::atol(argv[4]);
  const int warmup = std::atoi(argv[5]);
  const int seconds = std::atoi(argv[6]);

  absl::StatusOr<gateway::buffer::Target> target = gateway::buffer::ParseTarget(buffer_addr);
  if (!target.ok()) {
    std::fprintf(stderr, "stack-floor: %s\n", std::string(target.status().message()).c_str());
    return 2;
  }
  auto stub = gateway::buffer::NewIotServiceClient(gateway::buffer::Channel::Create(*target));

  namespace broker = gateway::broker;
  absl::StatusOr<std::optional<broker::Endpoint>> endpoint = broker::ResolveEndpoint(broker_uri);
  if (!endpoint.ok() || !endpoint->has_value()) {
    std::fprintf(stderr, "stack-floor: cannot use the broker address %s\n", broker_uri.c_str());
    return 1;
  }
  gateway::loop::Loop& loop = gateway::loop::ProcessLoop();
  std::unique_ptr<gateway::loop::TimeSource> time = gateway::loop::AsioTimeSource(loop.Context());
  broker::TransportOptions transport;
  transport.endpoint = **endpoint;
  broker::SessionOptions options;
  options.client_id = "stack-floor";
  // The session of the links alone; with the publisher, its own session
  // takes its place, so that no second one is kept up beside it.
  const bool through_publisher = mode == "publish-qos1-publisher";
  std::shared_ptr<broker::Session> session;
  if (!through_publisher) {
    session = std::make_shared<broker::Session>(options, time.get(), [&loop, transport](broker::OpenDone done) {
      return broker::OpenTransport(loop.Context(), transport, std::move(done));
    });
    std::promise<absl::Status> started;
    loop.Post([&] { session->Start([&](absl::Status s) { started.set_value(std::move(s)); }); });
    if (absl::Status s = started.get_future().get(); !s.ok()) {
      std::fprintf(stderr, "stack-floor: cannot connect to %s: %s\n", broker_uri.c_str(),
                   std::string(s.message()).c_str());
      return 1;
    }
  }

  const bool publish_only = argc == 8;
  std::shared_ptr<const std::string> first_reply;
  // The daemon's publisher, on a session of its own, logging as the daemon
  // does; only for publish-qos1-publisher.
  auto outcome_clock = std::make_shared<OutcomeClock>();
  gateway::config::MQTTConfig config;
  broker::MqttHandler publisher;
  std::string log_dir;
  if (through_publisher) {
    config.BrokerURL = broker_uri;
    config.QoS = 1;
    config.GatewayUID = "stack-floor";
    gateway::config::GlobalConfig = &config;
    char dir[] = "/tmp/stack-floor.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      std::perror("stack-floor: mkdtemp");
      return 1;
    }
    log_dir = dir;
    namespace logger = gateway::logger;
    logger::RotatingWriterOptions file;
    file.filename = log_dir + "/mqttLogs.log";
    logger::Log.SetTimeLayout(logger::TimeLayout::kRFC1123Z);
    logger::Log.SetOutput(std::make_shared<logger::MultiWriter>(std::vector<std::shared_ptr<logger::Writer>>{
                              logger::StandardErrorWriter(), std::make_shared<logger::RotatingWriter>(file)}),
                          /*terminal=*/false);
    publisher.BuildMQTTConn();
    logger::Log.AddHook(outcome_clock);
  }
  if (publish_only) {
    absl::StatusOr<gateway::buffer::SendMessage> reply = stub->GetDataDb(gateway::buffer::Amount{amount});
    if (!reply.ok()) {
      std::fprintf(stderr, "stack-floor: the first call failed\n");
      return 1;
    }
    first_reply = std::make_shared<const std::string>(std::move(reply->msg));
  }

  // Everything from here runs on the loop's thread, as the daemon's pull
  // cycle does: at every whole second a timer starts one pull, the call's
  // reply is published from its callback, and the publication's outcome
  // arms the timer for the next second. The main thread only waits.
  struct Figures {
    double cpu_ms;
    long pulls;
    double wall_s;
    long switches;
    double publishing_ms;
    double outcome_ms;
  };
  std::promise<Figures> finished;
  std::unique_ptr<gateway::loop::Timer> timer = time->NewTimer();
  int steps = 0;
  long pulls = 0;
  double publishing_ms = 0;
  double outcome_ms = 0;
  double cpu0 = 0;
  long cs0 = 0;
  std::chrono::steady_clock::time_point t0;
  std::function<void()> arm;
  const auto fail = [](const char* what) {
    std::fprintf(stderr, "stack-floor: %s\n", what);
    std::exit(1);
  };
  const auto publish = [&](std::shared_ptr<const std::string> payload, int qos) {
    broker::Publication publication;
    publication.topic = topic;
    publication.payload = std::move(payload);
    publication.qos = qos;
    const double handed = ThreadCpuMs();
    session->Publish(std::move(publication), [&, handed](absl::Status s) {
      publishing_ms += ThreadCpuMs() - handed;
      if (!s.ok()) fail("a publication failed");
      ++pulls;
      arm();
    });
  };
  const auto pull = [&] {
    if (through_publisher) {
      const double handed = ThreadCpuMs();
      publisher.PublishAsync(broker::EncodedPoints{first_reply, amount}, topic, nullptr, [&, handed] {
        publishing_ms += ThreadCpuMs() - handed;
        outcome_ms += outcome_clock->at_ms - handed;
        ++pulls;
        arm();
      });
      return;
    }
    if (publish_only) {
      publish(first_reply, 1);
      return;
    }
    stub->GetDataDbAsync(gateway::buffer::Amount{amount}, [&](absl::StatusOr<gateway::buffer::SendMessage> reply) {
      if (!reply.ok()) fail("a call failed");
      publish(std::make_shared<const std::string>(std::move(reply->msg)), 0);
    });
  };
  arm = [&] {
    if (steps == warmup) {
      pulls = 0;
      publishing_ms = 0;
      outcome_ms = 0;
      t0 = std::chrono::steady_clock::now();
      cpu0 = ProcessCpuMs();
      cs0 = ContextSwitches();
    }
    if (steps == warmup + seconds) {
      const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
      finished.set_value(
          {ProcessCpuMs() - cpu0, pulls, wall.count(), ContextSwitches() - cs0, publishing_ms, outcome_ms});
      return;
    }
    ++steps;
    const auto now = std::chrono::system_clock::now();
    const auto next = std::chrono::ceil<std::chrono::seconds>(now + std::chrono::milliseconds(1));
    timer->Start(next - now, pull);
  };

  Figures figures{};
  if (amount > 0) {
    loop.Post([&] { arm(); });
    figures = finished.get_future().get();
  } else {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = ProcessCpuMs();
    const long cs = ContextSwitches();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    figures = {ProcessCpuMs() - cpu, 0, wall.count(), ContextSwitches() - cs, 0, 0};
  }
  std::printf("%.3f %ld %.3f %ld %.3f %.3f\n", figures.cpu_ms, figures.pulls, figures.wall_s, figures.switches,
              figures.publishing_ms, figures.outcome_ms);
  std::fflush(stdout);

  if (!log_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(log_dir, ignored);
  }
  // Like the daemon, no DISCONNECT: the process ends with the session up.
  std::_Exit(0);
  return 0;
}
