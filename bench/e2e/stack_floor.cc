// What the daemon's two links cost on their own, with none of the rest of
// the daemon around them: one thread of ours, the daemon's buffer channel
// (its HTTP/2 client) and one broker session of the daemon's own, both on
// the event loop's thread, connected as the daemon connects them.
//
//   stack-floor BUFFER_ADDR BROKER_URI TOPIC AMOUNT WARMUP SECONDS [publish-qos1]
//
// With AMOUNT > 0, at every whole second the thread makes one blocking
// GetDataDb call and publishes the reply's bytes unchanged at QoS 0,
// waiting for the session to report the message written. With
// "publish-qos1" it makes one call at the start and then, every second,
// only publishes that reply at QoS 1 and waits for its PUBACK: the MQTT
// half of a pull. With AMOUNT 0
// the window is one sleep of SECONDS, in which only the links' own
// threads wake, as they do in the daemon between activations. After WARMUP
// seconds it measures SECONDS seconds and prints one line:
//
//   <process CPU ms> <pulls> <wall s> <context switches>
//
// CPU is the whole process (every thread), from its CPU
// clock; context switches from getrusage, voluntary and involuntary.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <future>
#include <memory>

#include "internal/handler/grpc/buffer.h"
#include "internal/handler/mqtt/broker_address.h"
#include "internal/handler/mqtt/session.h"
#include "internal/handler/mqtt/transport.h"
#include "internal/loop/loop.h"

namespace {

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

void SleepToNextSecond() {
  const auto now = std::chrono::system_clock::now();
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now + std::chrono::milliseconds(1)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && !(argc == 8 && std::string(argv[7]) == "publish-qos1")) {
    std::fprintf(stderr, "usage: %s BUFFER_ADDR BROKER_URI TOPIC AMOUNT WARMUP SECONDS [publish-qos1]\n", argv[0]);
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
  auto session = std::make_shared<broker::Session>(options, time.get(), [&loop, transport](broker::OpenDone done) {
    return broker::OpenTransport(loop.Context(), transport, std::move(done));
  });
  std::promise<absl::Status> started;
  loop.Post([&] { session->Start([&](absl::Status s) { started.set_value(std::move(s)); }); });
  if (absl::Status s = started.get_future().get(); !s.ok()) {
    std::fprintf(stderr, "stack-floor: cannot connect to %s: %s\n", broker_uri.c_str(), std::string(s.message()).c_str());
    return 1;
  }

  const bool publish_only = argc == 8;
  std::shared_ptr<const std::string> first_reply;
  if (publish_only) {
    absl::StatusOr<gateway::buffer::SendMessage> reply = stub->GetDataDb(gateway::buffer::Amount{amount});
    if (!reply.ok()) {
      std::fprintf(stderr, "stack-floor: the first call failed\n");
      return 1;
    }
    first_reply = std::make_shared<const std::string>(std::move(reply->msg));
  }

  // One pull: the call, then the publication of its reply.
  auto pull = [&]() -> bool {
    broker::Publication publication;
    publication.topic = topic;
    if (publish_only) {
      publication.payload = first_reply;
      publication.qos = 1;
    } else {
      absl::StatusOr<gateway::buffer::SendMessage> reply = stub->GetDataDb(gateway::buffer::Amount{amount});
      if (!reply.ok()) return false;
      publication.payload = std::make_shared<const std::string>(std::move(reply->msg));
    }
    std::promise<absl::Status> published;
    loop.Post([&, publication = std::move(publication)]() mutable {
      session->Publish(std::move(publication), [&](absl::Status s) { published.set_value(std::move(s)); });
    });
    return published.get_future().get().ok();
  };

  long pulls = 0;
  auto step = [&]() {
    SleepToNextSecond();
    if (amount > 0) {
      if (!pull()) {
        std::fprintf(stderr, "stack-floor: a pull failed\n");
        std::exit(1);
      }
      ++pulls;
    }
  };
  for (int i = 0; i < warmup; ++i) step();

  pulls = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = ProcessCpuMs();
  const long cs0 = ContextSwitches();
  if (amount > 0) {
    for (int i = 0; i < seconds; ++i) step();
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  const double cpu1 = ProcessCpuMs();
  const long cs1 = ContextSwitches();
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
  std::printf("%.3f %ld %.3f %ld\n", cpu1 - cpu0, pulls, wall.count(), cs1 - cs0);
  std::fflush(stdout);

  // Like the daemon, no DISCONNECT: the process ends with the session up.
  std::_Exit(0);
  return 0;
}
