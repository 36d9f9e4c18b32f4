// Cost of logging on the calling thread:
//   BM_InfoToStandardErrorAndFile   a line to standard error (/dev/null here)
//                                   and to the rotating log file
//   BM_DebugBelowThreshold          a formatted debug call at threshold info
//   BM_Warning/reports:0|1          a warning with no reports, and with a
//                                   report service that accepts connections
//                                   and never answers (the queue fills, the
//                                   rest is dropped)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/utils/logger/error_report.h"
#include "internal/utils/logger/logger.h"
#include "internal/utils/logger/rotating_writer.h"

namespace gateway::logger {
namespace {

std::string MakeTempDir() {
  std::string pattern = std::filesystem::temp_directory_path() / "logger_bench.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::shared_ptr<Writer> DevNull() {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  return std::make_shared<FdWriter>(fd);
}

void BM_InfoToStandardErrorAndFile(benchmark::State& state) {
  const std::string dir = MakeTempDir();
  {
    Logger log;
    log.SetTimeLayout(TimeLayout::kRFC1123Z);
    RotatingWriterOptions options;
    options.filename = dir + "/mqttLogs.log";
    log.SetOutput(std::make_shared<MultiWriter>(std::vector<std::shared_ptr<Writer>>{
                      DevNull(), std::make_shared<RotatingWriter>(options)}),
                  false);
    for (auto _ : state) log.Infof("Published %d messages to %s", 500, "plant/data");
    state.SetItemsProcessed(state.iterations());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InfoToStandardErrorAndFile);

void BM_DebugBelowThreshold(benchmark::State& state) {
  Logger log;
  log.SetOutput(DevNull(), false);
  const std::string payload(2000, 'x');
  for (auto _ : state) log.Debugf("Sample message: %s", payload);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugBelowThreshold);

// A listening socket that is never accepted: connections complete in the
// kernel and then hear nothing.
int SilentListener(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

void BM_Warning(benchmark::State& state) {
  const bool reports = state.range(0) != 0;
  int port = 0;
  const int listener = reports ? SilentListener(&port) : -1;
  {
    ReportOptions options;
    if (reports) options.dsn = "http://key@127.0.0.1:" + std::to_string(port) + "/1";
    auto client = ReportClient::Create(options);
    if (!client.ok()) std::abort();
    Logger log;
    log.SetOutput(DevNull(), false);
    log.AddHook(std::make_shared<ReportHook>(*client));
    for (auto _ : state) log.Warn("Error publishing data to MQTT: timeout");
    state.SetItemsProcessed(state.iterations());
  }
  if (listener >= 0) ::close(listener);
}
BENCHMARK(BM_Warning)->ArgName("reports")->Arg(0)->Arg(1);

}  // namespace
}  // namespace gateway::logger

BENCHMARK_MAIN();
