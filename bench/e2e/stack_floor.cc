// What the daemon's two client libraries cost on their own, with none of
// the daemon's code around them: one thread of ours, the daemon's buffer
// channel (its HTTP/2 client on the event loop) to the buffer service, and
// one MQTT client connected as the daemon's sessions connect.
//
//   stack-floor BUFFER_ADDR BROKER_URI TOPIC AMOUNT WARMUP SECONDS
//
// With AMOUNT > 0, at every whole second the thread makes one blocking
// GetDataDb call and publishes the reply's bytes unchanged at QoS 0,
// waiting for the client library to report the message sent. With AMOUNT 0
// the window is one sleep of SECONDS, in which only the libraries' own
// threads wake, as they do in the daemon between activations. After WARMUP
// seconds it measures SECONDS seconds and prints one line:
//
//   <process CPU ms> <pulls> <wall s> <context switches>
//
// CPU is the whole process (every thread of both libraries), from its CPU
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

#include <MQTTAsync.h>

#include "internal/handler/grpc/buffer.h"

namespace {

struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;

  void Set(bool success) {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    ok = success;
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [this] { return done; });
    const bool result = done && ok;
    done = false;
    return result;
  }
};

void OnSuccess(void* context, MQTTAsync_successData*) { static_cast<Signal*>(context)->Set(true); }
void OnFailure(void* context, MQTTAsync_failureData*) { static_cast<Signal*>(context)->Set(false); }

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
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s BUFFER_ADDR BROKER_URI TOPIC AMOUNT WARMUP SECONDS\n", argv[0]);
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

  MQTTAsync client = nullptr;
  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
  create.sendWhileDisconnected = 0;
  create.MQTTVersion = MQTTVERSION_DEFAULT;
  if (MQTTAsync_createWithOptions(&client, broker_uri.c_str(), "stack-floor", MQTTCLIENT_PERSISTENCE_NONE,
                                  nullptr, &create) != MQTTASYNC_SUCCESS) {
    std::fprintf(stderr, "stack-floor: cannot create the MQTT client\n");
    return 1;
  }
  Signal signal;
  MQTTAsync_connectOptions connect = MQTTAsync_connectOptions_initializer;
  connect.keepAliveInterval = 60;
  connect.cleansession = 1;
  connect.connectTimeout = 5;
  connect.automaticReconnect = 1;
  connect.MQTTVersion = MQTTVERSION_3_1_1;
  connect.onSuccess = &OnSuccess;
  connect.onFailure = &OnFailure;
  connect.context = &signal;
  if (MQTTAsync_connect(client, &connect) != MQTTASYNC_SUCCESS || !signal.Wait()) {
    std::fprintf(stderr, "stack-floor: cannot connect to %s\n", broker_uri.c_str());
    return 1;
  }

  // One pull: the call, then the publication of its reply.
  auto pull = [&]() -> bool {
    absl::StatusOr<gateway::buffer::SendMessage> reply = stub->GetDataDb(gateway::buffer::Amount{amount});
    if (!reply.ok()) return false;
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    options.onSuccess = &OnSuccess;
    options.onFailure = &OnFailure;
    options.context = &signal;
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<char*>(reply->msg.data());
    message.payloadlen = static_cast<int>(reply->msg.size());
    message.qos = 0;
    if (MQTTAsync_sendMessage(client, topic.c_str(), &message, &options) != MQTTASYNC_SUCCESS) return false;
    return signal.Wait();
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

  MQTTAsync_disconnectOptions disconnect = MQTTAsync_disconnectOptions_initializer;
  disconnect.timeout = 1000;
  MQTTAsync_disconnect(client, &disconnect);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  MQTTAsync_destroy(&client);
  return 0;
}
